// JSON read as it arrives: the elements of an array under a key of the
// root handed on one by one with the rest of the tree kept, each bounded
// apart; and a file's bytes read in pieces, UTF-8 and token lengths checked
// across the pieces' edges.
#include "common/json_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "tests/support/temp_dir.h"

namespace common {
namespace {

struct Seen {
  std::vector<std::string> elements;
  JsonElementSink sink() {
    return [this](size_t index, nlohmann::json element) -> common::Result<void> {
      elements.push_back(std::to_string(index) + ":" + element.dump());
      return common::Ok{};
    };
  }
};

TEST(JsonStreamTest, TheArrayUnderAKeyIsHandedOnAndTheRestKept) {
  Seen seen;
  auto rest = parse_json_streaming(R"({"a": 1, "plans": [{"x": 1}, 2, []], "b": "z"})",
                                   JsonStreamedArray{"plans"}, seen.sink());
  ASSERT_TRUE(rest.ok()) << rest.error().what();
  EXPECT_EQ(rest->dump(), R"({"a":1,"b":"z","plans":[]})");
  EXPECT_EQ(seen.elements, (std::vector<std::string>{"0:{\"x\":1}", "1:2", "2:[]"}));

  // Only the root's own member is streamed; anything else under the key
  // stays in the tree for the reader to refuse.
  Seen nested;
  rest = parse_json_streaming(R"({"x": {"plans": [1]}, "plans": 5})", JsonStreamedArray{"plans"}, nested.sink());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->dump(), R"({"plans":5,"x":{"plans":[1]}})");
  EXPECT_TRUE(nested.elements.empty());
  rest = parse_json_streaming("[1, 2]", JsonStreamedArray{"plans"}, nested.sink());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->dump(), "[1,2]");
  EXPECT_TRUE(nested.elements.empty());

  struct Case {
    const char* text;
    const char* error;
  };
  const Case refused[] = {
      {R"({"plans": [], "plans": []})", "duplicate field `plans`"},
      {R"({"plans": [{}, {"k": 1, "k": 2}]})", "duplicate field `k` at plans[1]"},
      {R"({"plans": [1, 2]} x)",
       "parse error at line 1, column 19: syntax error while parsing value - invalid literal; last read: '2]} x'; "
       "expected end of input"},
  };
  for (const Case& c : refused) {
    Seen ignored;
    auto r = parse_json_streaming(c.text, JsonStreamedArray{"plans"}, ignored.sink());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().what(), c.error) << c.text;
  }
}

// Each element is bounded by itself and the rest of the tree by its own
// bound: neither counts the other.
TEST(JsonStreamTest, ElementsAndTheRestAreBoundedApart) {
  std::string many = R"({"name": "x", "plans": [{})";
  for (int i = 0; i < 10'000; ++i) many += ",{}";
  many += "]}";
  // The rest: the root object, its two members and the string.
  const size_t rest_bytes = 16 + 64 + 96 + 48 + 96 + 40;
  Seen seen;
  EXPECT_TRUE(parse_json_streaming(many, JsonStreamedArray{"plans", 48 + 64}, seen.sink(), rest_bytes).ok());
  EXPECT_EQ(seen.elements.size(), 10'001u);

  auto element = parse_json_streaming(R"({"plans": [{}, [0, 0]]})", JsonStreamedArray{"plans", 48 + 64},
                                      seen.sink(), rest_bytes);
  ASSERT_FALSE(element.ok());
  EXPECT_EQ(element.error().what(), "too large: more than 112 bytes as a tree in memory");
  auto rest = parse_json_streaming(many, JsonStreamedArray{"plans", 48 + 64}, seen.sink(), rest_bytes - 1);
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().what(), "too large: more than " + std::to_string(rest_bytes - 1) + " bytes as a tree in memory");
}

// What a file gives through JsonFileInput: the stream parses as its text
// does, and each failure is kept and ends it.
TEST(JsonStreamTest, AFileIsReadInPiecesAndChecked) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("f.json");
  auto parse_file = [&](const std::string& text, size_t max_bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    JsonFileInput input(fd.get(), max_bytes);
    Seen seen;
    common::Result<nlohmann::json> root = parse_json_streaming(input.stream(), JsonStreamedArray{}, seen.sink());
    struct Got {
      bool parsed;
      std::optional<common::Error> failure;
      size_t elements;
    };
    return Got{root.ok(), input.failure(), seen.elements.size()};
  };

  // Multi-byte characters cut by the 64 KiB pieces' edges, at every offset.
  std::string text = "[";
  size_t strings = 0;
  for (; text.size() < 200'000; ++strings) text += "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x97\",";
  text += "\"x\"]";
  auto whole = parse_file(text, text.size());
  EXPECT_TRUE(whole.parsed);
  EXPECT_FALSE(whole.failure.has_value()) << whole.failure->what();
  EXPECT_EQ(whole.elements, strings + 1);

  struct Case {
    const char* name;
    std::string text;
    size_t max_bytes;
    std::string failure;
  };
  const std::string long_string = "[\"" + std::string(max_json_token_bytes + 1, 'x') + "\"]";
  const std::string long_number = "[" + std::string(max_json_token_bytes + 1, '1') + "]";
  const std::string escapes = [] {
    std::string s = "[\"";
    while (s.size() < max_json_token_bytes + 8) s += "\\\"\\\\";
    return s + "\"]";
  }();
  const Case cases[] = {
      {"not UTF-8", std::string(70'000, ' ') + "[\"\xff\"]", SIZE_MAX, "stream did not contain valid UTF-8"},
      {"cut at the end", "[\"\xe2\x82", SIZE_MAX, "stream did not contain valid UTF-8"},
      {"longer than its bound", "[1, 2]", 5, "file is larger than 5 bytes"},
      {"a string past the token bound", long_string, SIZE_MAX,
       "too large: a token of more than " + std::to_string(max_json_token_bytes) + " bytes"},
      {"a number past the token bound", long_number, SIZE_MAX,
       "too large: a token of more than " + std::to_string(max_json_token_bytes) + " bytes"},
      {"escaped quotes stay in the string", escapes, SIZE_MAX,
       "too large: a token of more than " + std::to_string(max_json_token_bytes) + " bytes"},
  };
  for (const Case& c : cases) {
    auto got = parse_file(c.text, c.max_bytes);
    EXPECT_FALSE(got.parsed) << c.name;
    ASSERT_TRUE(got.failure.has_value()) << c.name;
    EXPECT_EQ(got.failure->what(), c.failure) << c.name;
    EXPECT_EQ(got.failure->kind(), ErrorKind::internal) << c.name;
  }
  // A token just within the bound, and many short ones, pass.
  auto at_bound = parse_file("[\"" + std::string(max_json_token_bytes, 'x') + "\", 1]", SIZE_MAX);
  EXPECT_TRUE(at_bound.parsed && !at_bound.failure);

  // A read that fails may pass: its kind says so.
  FileDescriptor directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  JsonFileInput input(directory.get(), SIZE_MAX);
  Seen seen;
  EXPECT_FALSE(parse_json_streaming(input.stream(), JsonStreamedArray{}, seen.sink()).ok());
  ASSERT_TRUE(input.failure().has_value());
  EXPECT_EQ(input.failure()->what(), "Is a directory (os error 21)");
  EXPECT_EQ(input.failure()->kind(), ErrorKind::unavailable);
}

}  // namespace
}  // namespace common
