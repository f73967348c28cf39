// The strict JSON rules shared by the routing-data readers: duplicate keys,
// integer and number fields, nesting, trailing input, streamed arrays and
// the read step (regular files, UTF-8).
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "common/json_stream.h"
#include "tests/support/temp_dir.h"

namespace common {
namespace {

// A small record with one field of each kind.
struct Sample {
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  double f64 = 0;
  // The one field that keeps absence: u16 and u64 fall back to 0 when their key is missing.
  std::optional<float> f32;
};

// Runs two stages: the strict parse refuses syntax errors and duplicate keys anywhere in the text,
// then JsonFields checks presence, type and range of the keys asked for. Its errors are held in f,
// so the reads need no check between them, but f.ok() must be tested before s is used.
common::Result<Sample> read_sample(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return std::move(value).error();
  // The name given here appears in the message for a top level that is not an object: "expected
  // struct Sample".
  JsonFields f(*value, "Sample", "");
  Sample s;
  s.u32 = f.required<uint32_t>("u32");
  s.i64 = f.required<int64_t>("i64");
  s.u16 = f.optional<uint16_t>("u16").value_or(0);
  s.u64 = f.optional<uint64_t>("u64").value_or(0);
  s.f64 = f.required<double>("f64");
  s.f32 = f.optional<float>("f32");
  if (!f.ok()) return f.take_error();
  return s;
}

TEST(JsonReaderTest, RefusedTextsNameTheProblemAndWhere) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the error text, or "" when accepted
  };
  // The largest u32 is 4294967295, so 4294967296 is refused. 1.0 and 1e3 are refused as integers
  // although their values are whole. A duplicate inside x is an error even though x itself is
  // ignored. Lines and columns count from 1: the stray x follows 30 characters of object and a
  // space, hence column 32.
  const Case cases[] = {
      {"minimal", R"({"u32": 1, "i64": -5, "f64": 2})", ""},
      {"unknown keys ignored", R"({"u32": 1, "i64": 0, "f64": 2, "x": [1, {"y": null}]})", ""},
      {"duplicate key", R"({"u32": 1, "i64": 0, "u32": 2, "f64": 1})", "duplicate field `u32`"},
      {"duplicate key inside an ignored key", R"({"u32": 1, "i64": 0, "f64": 1, "x": {"a": 1, "a": 2}})",
       "duplicate field `a` at x"},
      {"duplicate key in an array element", R"({"u32": 1, "i64": 0, "f64": 1, "x": [{}, {"a": 1, "a": 2}]})",
       "duplicate field `a` at x[1]"},
      {"missing key", R"({"u32": 1, "f64": 1})", "missing field `i64`"},
      {"fraction in an integer", R"({"u32": 1.0, "i64": 0, "f64": 1})",
       "invalid type: floating point number, expected an integer from 0 to 4294967295 at u32"},
      {"exponent in an integer", R"({"u32": 1e3, "i64": 0, "f64": 1})",
       "invalid type: floating point number, expected an integer from 0 to 4294967295 at u32"},
      {"negative unsigned", R"({"u32": -1, "i64": 0, "f64": 1})",
       "invalid value: integer out of range, expected an integer from 0 to 4294967295 at u32"},
      {"u32 one past its range", R"({"u32": 4294967296, "i64": 0, "f64": 1})",
       "invalid value: integer out of range, expected an integer from 0 to 4294967295 at u32"},
      {"u16 past its range", R"({"u32": 1, "i64": 0, "f64": 1, "u16": 65536})",
       "invalid value: integer out of range, expected an integer from 0 to 65535 at u16"},
      {"i64 past its range", R"({"u32": 1, "i64": 9223372036854775808, "f64": 1})",
       "invalid value: integer out of range, expected an integer from -9223372036854775808 to "
       "9223372036854775807 at i64"},
      {"u64 largest", R"({"u32": 1, "i64": 0, "f64": 1, "u64": 18446744073709551615})", ""},
      {"string for a number", R"({"u32": 1, "i64": 0, "f64": "1"})",
       "invalid type: string, expected a number at f64"},
      {"null for a required key", R"({"u32": null, "i64": 0, "f64": 1})",
       "invalid type: null, expected an integer from 0 to 4294967295 at u32"},
      {"top level not an object", R"([1, 2])", "invalid type: sequence, expected struct Sample"},
      {"trailing input", R"({"u32": 1, "i64": 0, "f64": 1} x)",
       "parse error at line 1, column 32: syntax error while parsing value - invalid literal; last read: '1} x'; "
       "expected end of input"},
      {"syntax error", "{\"u32\": 1,\n \"i64\" 0}",
       "parse error at line 2, column 8: syntax error while parsing object separator - unexpected number "
       "literal; expected ':'"},
      {"empty text", "", "parse error at line 1, column 1: syntax error while parsing value - unexpected "
                         "end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_sample(c.text);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r.ok()) << (r ? "" : r.error().what());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().what(), c.want);
    }
  }
}

// 1e39 is beyond the largest float, about 3.4e38, but fits a double, so it parses and then narrows
// to infinity. 1e400 does not fit a double either and fails in the parse. -3.4028235e38 rounds to
// -FLT_MAX and stays finite. A whole number such as 47 is accepted for a double.
TEST(JsonReaderTest, NumbersWidenAndFloatsSaturateToInfinity) {
  auto r = read_sample(R"({"u32": 4294967295, "i64": -9223372036854775808, "f64": 47, "f32": 1e39})");
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->u32, 4294967295u);
  EXPECT_EQ(r->i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r->f64, 47.0);
  EXPECT_EQ(r->f32, std::numeric_limits<float>::infinity());

  r = read_sample(R"({"u32": 0, "i64": 0, "f64": 0, "f32": -3.4028235e38})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->f32, -FLT_MAX);
  // For this optional key null reads as none, while null for a required key is an error.
  r = read_sample(R"({"u32": 0, "i64": 0, "f64": 0, "f32": null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->f32, std::nullopt);
  // Beyond a double: the parser refuses it.
  EXPECT_FALSE(read_sample(R"({"u32": 0, "i64": 0, "f64": 1e400})").ok());
}

TEST(JsonReaderTest, DeepNestingIsRefused) {
  // This makes 200 nested arrays. 100 levels must still parse, so the deepest accepted nesting
  // lies from 100 to 199; the test does not pin it closer.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto r = parse_json_strict(deep);
  ASSERT_FALSE(r.ok());
  // A match at position 0 tests the prefix only; the rest of the message is left open.
  EXPECT_EQ(r.error().what().rfind("recursion limit exceeded at ", 0), 0u);
  EXPECT_TRUE(parse_json_strict(std::string(100, '[') + std::string(100, ']')).ok());
}

// The tree's memory as the header counts it: a text passes a bound of
// exactly its tree's bytes and fails one byte below, as soon as the tree
// passes it; a streamed array bounds each element, not the whole.
TEST(JsonReaderTest, ATreeLargerThanItsBoundIsRefusedAsItIsBuilt) {
  struct Case {
    const char* text;
    size_t tree_bytes;
  };
  // Named variables, not temporaries, because the table keeps only their c_str() pointers.
  const std::string long_text = "\"" + std::string(16, 'x') + "\"";
  const std::string long_key = "{\"" + std::string(16, 'k') + "\": 1}";
  // The sums follow the text: [0, 0] is 16 for the root, 40 for the array and 48 for each element,
  // 152 in all, so a bound of 152 passes and 151 fails. One-letter keys and strings add nothing
  // for their text, while those of 16 characters add 16 + 17.
  const Case cases[] = {
      {"0", 16},
      {"[0, 0]", 16 + 40 + 2 * 48},
      {"[{}]", 16 + 40 + 48 + 64},
      {R"({"a": "x"})", 16 + 64 + 96 + 48},
      {long_text.c_str(), 16 + 48 + 16 + 17},
      {long_key.c_str(), 16 + 64 + 96 + 16 + 17},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parse_json_strict(c.text, c.tree_bytes).ok()) << c.text;
    auto over = parse_json_strict(c.text, c.tree_bytes - 1);
    ASSERT_FALSE(over.ok()) << c.text;
    EXPECT_EQ(over.error().what(), "too large: more than " + std::to_string(c.tree_bytes - 1) + " bytes as a tree in memory")
        << c.text;
  }
  // A few bytes a value on disk, many times that in memory: refused before
  // the tree is built whole.
  std::string empties = "[{}";
  for (int i = 0; i < 100'000; ++i) empties += ",{}";
  empties += "]";
  // The text is 3 + 300,000 + 1 = 300,004 bytes, while its tree by the count above is 56 + 100,001
  // * 112 = 11,200,168 bytes.
  EXPECT_FALSE(parse_json_strict(empties, empties.size()).ok());

  size_t elements = 0;
  const JsonElementSink count = [&](size_t, nlohmann::json) -> common::Result<void> {
    ++elements;
    return common::Ok{};
  };
  // 112 bytes is just enough for one {} as an element, 48 + 64. The whole array would pass it many
  // times over, so success here shows that the count starts anew for each element.
  EXPECT_TRUE(parse_json_array_strict(empties, count, 48 + 64).ok());
  EXPECT_EQ(elements, 100'001u);
  // [0, 0] as an element needs 48 + 40 + 2 * 48 = 184 bytes, over the bound of 112.
  auto big_element = parse_json_array_strict("[{}, [0, 0]]", count, 48 + 64);
  ASSERT_FALSE(big_element.ok());
  EXPECT_EQ(big_element.error().what(), "too large: more than 112 bytes as a tree in memory");
}

TEST(JsonReaderTest, StreamedArrayHandsOverEachElementWithItsIndex) {
  std::vector<std::string> seen;
  JsonElementSink sink = [&](size_t index, nlohmann::json element) -> common::Result<void> {
    seen.push_back(std::to_string(index) + ":" + element.dump());
    return common::Ok{};
  };
  ASSERT_TRUE(parse_json_array_strict(R"([{"a": [1]}, 2, [], "x"])", sink).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"0:{\"a\":[1]}", "1:2", "2:[]", "3:\"x\""}));

  // Paths inside later elements count the elements already handed over.
  auto dup = parse_json_array_strict(R"([{}, {}, {"a": 1, "a": 1}])", sink);
  ASSERT_FALSE(dup.ok());
  // The path uses the element's place in the whole array: two were handed over before it, so the
  // third is [2].
  EXPECT_EQ(dup.error().what(), "duplicate field `a` at [2]");

  // The sink's error ends the parse.
  size_t calls = 0;
  auto stop = parse_json_array_strict("[1, 2, 3]", [&](size_t index, nlohmann::json) -> common::Result<void> {
    ++calls;
    if (index == 1) return common::Error("bad element 1");
    return common::Ok{};
  });
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().what(), "bad element 1");
  // The sink saw the elements at indexes 0 and 1; after its error at index 1 the third is not
  // handed over.
  EXPECT_EQ(calls, 2u);

  auto not_array = parse_json_array_strict(R"({"a": 1})", sink);
  ASSERT_FALSE(not_array.ok());
  EXPECT_EQ(not_array.error().what(), "invalid type: map, expected a sequence");
  auto scalar = parse_json_array_strict("7", sink);
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error().what(), "invalid type: integer, expected a sequence");
}

TEST(JsonReaderTest, ReadRefusesWhatIsNotARegularUtf8File) {
  ostrane_test::TempDir dir;
  // Returns the path so that a file can be created inside the table's rows below.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  };
  auto good = read_json_file(write("good.json", "{\"a\": \"\xc3\xa9\"}"), 1024);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "{\"a\": \"\xc3\xa9\"}");

  struct Case {
    const char* name;
    std::string path;
    const char* want;
  };
  // Byte e9 announces a three-byte UTF-8 sequence, which the quote after it breaks; c3 a9 above is
  // a complete pair. The 2000 spaces exceed the limit of 1024 passed to each read.
  const Case cases[] = {
      {"invalid UTF-8", write("latin1.json", "{\"a\": \"\xe9\"}"), "stream did not contain valid UTF-8"},
      {"missing", dir.file("none.json"), "No such file or directory (os error 2)"},
      {"directory", dir.path(), "not a regular file"},
      {"too large", write("big.json", std::string(2000, ' ')), "file is larger than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_file(c.path, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), c.want);
  }
}

}  // namespace
}  // namespace common
