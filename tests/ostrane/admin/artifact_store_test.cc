// The artifact store file: strict reading with defaults for absent keys,
// the exact written layout, the single-file-name check and the digests.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/admin/artifact_files.h"
#include "ostrane/admin/artifact_store.h"

namespace ostrane::admin {
namespace {

TEST(ArtifactStoreTest, EmptyStoreIsTwentyOneBytes) {
  auto text = serialize_artifact_store({});
  ASSERT_TRUE(text.ok());
  // The text ends at the closing brace, with no line feed after it.
  EXPECT_EQ(*text, "{\n  \"artifacts\": []\n}");
  // Brace and line feed make 2 bytes, the indented key with its empty list 17, and the last line
  // feed and brace 2, which gives 21.
  EXPECT_EQ(text->size(), 21u);
}

TEST(ArtifactStoreTest, RecordLayoutAndRoundTrip) {
  // The values follow the order of the struct's fields. The negative time checks that the sign
  // survives both writing and reading.
  GraphArtifactMeta meta{"g1", "/d/graph_artifacts/g1-x.bin", "beta", -1, "ab", true, "active"};
  auto text = serialize_artifact_store({{meta}});
  ASSERT_TRUE(text.ok());
  // Keys are written in a fixed order with two spaces per level. A change of order or spacing
  // changes the files on disk even if they still parse.
  EXPECT_EQ(*text,
            "{\n  \"artifacts\": [\n    {\n      \"artifact_id\": \"g1\",\n"
            "      \"file_path\": \"/d/graph_artifacts/g1-x.bin\",\n      \"channel\": \"beta\",\n"
            "      \"created_at_unix\": -1,\n      \"checksum_sha256\": \"ab\",\n      \"active\": true,\n"
            "      \"rollout_state\": \"active\"\n    }\n  ]\n}");
  auto back = parse_artifact_store(*text);
  ASSERT_TRUE(back.ok()) << back.error().debug();
  ASSERT_EQ(back->artifacts.size(), 1u);
  EXPECT_EQ(back->artifacts[0], meta);
}

TEST(ArtifactStoreTest, AbsentKeysTakeDefaults) {
  // The record's keys stand in the reverse of the written order, and unknown keys appear both at
  // the root and in the record. Neither may stop the reading.
  auto store = parse_artifact_store(
      R"( { "extra": 1, "artifacts": [ {"file_path": "p", "artifact_id": "a", "unknown": [1]} ] } )");
  ASSERT_TRUE(store.ok()) << store.error().debug();
  ASSERT_EQ(store->artifacts.size(), 1u);
  // Only the id and the path are required. An absent channel becomes "stable", an absent state
  // "pending", and the time, checksum and active flag become 0, empty and false.
  EXPECT_EQ(store->artifacts[0], (GraphArtifactMeta{"a", "p", "stable", 0, "", false, "pending"}));
}

TEST(ArtifactStoreTest, UnreadableStores) {
  // The smallest valid record body. Cases built on it can fail only because of what they add to
  // it.
  const std::string ok_record = R"("artifact_id": "a", "file_path": "p")";
  struct Case {
    std::string name;
    std::string text;
  };
  // A time must be a plain integer within int64: 1e3 is refused although its value is whole, and
  // 9223372036854775808 is one past the largest. A null is a value of the wrong type and not an
  // absent key, so it takes no default. Duplicate keys are refused even where both values are the
  // same.
  const std::vector<Case> cases = {
      {"not json", "{"},
      {"trailing text", R"({"artifacts": []} x)"},
      {"no artifacts", R"({})"},
      {"artifacts not a list", R"({"artifacts": {}})"},
      {"root a list", R"([])"},
      {"duplicate root key", R"({"artifacts": [], "artifacts": []})"},
      {"duplicate record key", R"({"artifacts": [{)" + ok_record + R"(, "artifact_id": "b"}]})"},
      {"no file_path", R"({"artifacts": [{"artifact_id": "a"}]})"},
      {"no artifact_id", R"({"artifacts": [{"file_path": "p"}]})"},
      {"fraction time", R"({"artifacts": [{)" + ok_record + R"(, "created_at_unix": 1.5}]})"},
      {"exponent time", R"({"artifacts": [{)" + ok_record + R"(, "created_at_unix": 1e3}]})"},
      {"time beyond int64", R"({"artifacts": [{)" + ok_record + R"(, "created_at_unix": 9223372036854775808}]})"},
      {"time as text", R"({"artifacts": [{)" + ok_record + R"(, "created_at_unix": "1"}]})"},
      {"null channel", R"({"artifacts": [{)" + ok_record + R"(, "channel": null}]})"},
      {"active as number", R"({"artifacts": [{)" + ok_record + R"(, "active": 1}]})"},
      {"record not an object", R"({"artifacts": [1]})"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_artifact_store(c.text).ok()) << c.name;
  // The smallest int64 must still be read. Its digits without the sign are one past the largest
  // positive value, so a reader that parses the digits first and negates afterwards would fail
  // here.
  auto extreme = parse_artifact_store(R"({"artifacts": [{)" + ok_record +
                                      R"(, "created_at_unix": -9223372036854775808}]})");
  ASSERT_TRUE(extreme.ok());
  EXPECT_EQ(extreme->artifacts[0].created_at_unix, INT64_MIN);
}

// The store at its record limit, every text of every record at its limit
// (the id and the file name escaped): its text within the figure the budget
// names, its records within the memory its reader takes, so it reads back
// whole. One record more of that size passes that memory and is refused as
// it is parsed, as is a record whose tree alone passes its bound.
TEST(ArtifactStoreTest, TheStoreAtItsLimitsReadsWithinItsRow) {
  const std::string id(limits::max_artifact_id_bytes, '\x01');
  // The id, a dash and this name together fill NAME_MAX, the longest file name the system takes.
  const std::string name(NAME_MAX - limits::max_artifact_id_bytes - 1, '\x01');
  // The directory takes what the path limit leaves after the slash and the file name. Directory, 1
  // and NAME_MAX then add up to max_path_bytes, which is asserted below.
  const std::string dir(limits::max_path_bytes - 1 - NAME_MAX, 'd');
  // INT64_MIN is the longest a time can be in text, at 20 characters, and "false" is one character
  // longer than "true".
  const GraphArtifactMeta record{id, dir + "/" + id + "-" + name, std::string(limits::max_channel_bytes, '\x01'),
                                 INT64_MIN, std::string(64, 'f'), false, "rolled_back"};
  ASSERT_EQ(record.file_path.size(), limits::max_path_bytes);
  // The measured value is a copy because the store's vector also holds copies. Strings put
  // together with + may have spare capacity that a copy need not have.
  EXPECT_EQ(artifact_record_memory_bytes(GraphArtifactMeta(record)), max_artifact_record_memory_bytes);  // as stored
  ArtifactStore store{std::vector<GraphArtifactMeta>(limits::max_graph_artifacts, record)};
  const std::string text = serialize_artifact_store(store).value();
  EXPECT_LE(text.size(), artifact_store_bytes_at_limits);
  // Parsing succeeds with the full count, so neither the text bound nor the memory budget cuts the
  // store short at its limits.
  EXPECT_EQ(parse_artifact_store(text).value().artifacts.size(), limits::max_graph_artifacts);

  // Writing has no such limit: the store with one record too many still serializes, and it is the
  // parser that refuses it.
  store.artifacts.push_back(record);
  auto over = parse_artifact_store(serialize_artifact_store(store).value());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().what(), "more records than its memory budget holds");

  // The record is valid and unknown keys are otherwise ignored, so only the size of the list under
  // "x" can cause the refusal. Ignored values count toward the memory bound as well.
  std::string zeros = R"({"artifacts": [{"artifact_id": "a", "file_path": "p", "x": [0)";
  // Each added zero costs two bytes of text but much more as a node of the parsed tree, so a
  // fairly short text passes the bound.
  for (size_t i = 0; i < max_artifact_record_tree_bytes / 48; ++i) zeros += ",0";
  zeros += "]}]}";
  auto refused = parse_artifact_store(zeros);
  ASSERT_FALSE(refused.ok());
  // The wording differs from the one above: this bound is for the tree of a single record, the
  // other for the records together.
  EXPECT_EQ(refused.error().what(),
            "too large: more than " + std::to_string(max_artifact_record_tree_bytes) + " bytes as a tree in memory");
}

TEST(ArtifactStoreTest, SingleFileNames) {
  struct Case {
    std::string name;
    bool single;
  };
  // The name with a NUL byte is given its length, 3. Built from the bare literal it would end at
  // the NUL and be "a", which is a single name.
  const std::vector<Case> cases = {
      {"g1", true},           {"", true},          {" spaced name.bin", true}, {"..", true},
      {"a/b", false},         {"../../x", false},  {"a\nb", false},            {"a\rb", false},
      {std::string("a\0b", 3), false}, {"/", false},
  };
  // The empty name and ".." pass because they hold no slash, line break or NUL. The check says
  // nothing beyond that about a name.
  for (const Case& c : cases) EXPECT_EQ(is_single_file_name(c.name), c.single) << c.name;
}

TEST(ArtifactStoreTest, Sha256KnownDigests) {
  // Empty input has a digest too and is not an error. The result is lower-case hex, 64 digits
  // long.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ostrane::admin
