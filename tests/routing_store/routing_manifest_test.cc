// The routing manifest reader: the JSON rules as a table of small fixture
// files, path contexts, and the values kept.
#include "routing_store/routing_manifest.h"

#include <gtest/gtest.h>

#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/temp_dir.h"

namespace routing_store {
namespace {

using testing::write_text_file;

// A valid manifest; the cases below change one piece of it.
constexpr const char* base_manifest = R"({
  "schema_version": 3,
  "created_at": "2024-05-01T10:00:00+01:00",
  "batch_id": -12,
  "source_label": "osm",
  "region_label": "alps",
  "target_db": "db",
  "graph_file": "full.bin",
  "coarse_graph_file": "coarse.bin",
  "partitions": [
    {"id": "A", "file": "a.bin", "min_lat": 47.5, "min_lon": 8, "max_lat": 48, "max_lon": 9,
     "node_count": 10, "edge_count": 20},
    {"id": "B", "file": "/abs/b.bin", "min_lat": 46, "min_lon": 8, "max_lat": 47.5, "max_lon": 9,
     "node_count": 18446744073709551615, "edge_count": 0}
  ]
})";

// Replaces the first occurrence only, so a key found in both partitions changes in "A". If `from`
// is absent the test is marked failed and the text returned unchanged; EXPECT is used because
// ASSERT cannot return from a function with a result.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Besides plain values this covers a negative batch_id, whole numbers such as 8 read into
// floating-point fields, and partitions kept in the order of the file.
TEST(RoutingManifestTest, ReadsEveryFieldInFileOrder) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("manifest.json");
  ASSERT_TRUE(write_text_file(path, base_manifest).ok());
  auto m = load_manifest(path);
  ASSERT_TRUE(m.ok()) << m.error().debug();
  EXPECT_EQ(m->schema_version, 3u);
  // 10:00 at +01:00 is held as 09:00 UTC.
  EXPECT_EQ(m->created_at, *common::parse_rfc3339("2024-05-01T09:00:00Z"));
  EXPECT_EQ(m->batch_id, -12);
  EXPECT_EQ(m->graph_file, "full.bin");
  EXPECT_EQ(m->coarse_graph_file, "coarse.bin");
  ASSERT_EQ(m->partitions.size(), 2u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m->partitions[0], (PartitionMeta{"A", "a.bin", 47.5, 8.0, 48.0, 9.0, 10, 20}));
  // An absolute path is kept as written.
  EXPECT_EQ(m->partitions[1].file, "/abs/b.bin");
  // 2^64 - 1, the largest 64-bit count. Reading it through a signed integer or a double would not
  // give this value back.
  EXPECT_EQ(m->partitions[1].node_count, 18446744073709551615u);
}

// Compares whole manifests, so a field that the writer and the reader treat differently shows up
// without being named here.
TEST(RoutingManifestTest, WriterOutputReadsBack) {
  ostrane_test::TempDir dir;
  RoutingManifest want = testing::make_routing_manifest(
      "c.bin", {testing::make_partition("p1", "p1.bin", 1, 2, 3, 4), testing::make_partition("p2", "p2.bin", -1, -2, 0.5, 0.25)});
  ASSERT_TRUE(write_text_file(dir.file("m.json"), testing::routing_manifest_json(want)).ok());
  auto got = load_manifest(dir.file("m.json"));
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(*got, want);
}

// Each text is the base manifest with one thing wrong, or a harmless variation that must still
// load. Errors about a value name its full path, such as partitions[0].node_count; a missing or
// duplicate key names the object that holds it, and nothing at the top level.
TEST(RoutingManifestTest, FixtureTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // the innermost message; "" when the file loads
  };
  const std::string b = base_manifest;
  const Case cases[] = {
      {"empty partitions", with(b, b.substr(b.find("\"partitions\"")), "\"partitions\": []}"), ""},
      {"integer for a number", with(b, "\"min_lat\": 47.5", "\"min_lat\": 47"), ""},
      {"extra keys anywhere", with(with(b, "\"batch_id\"", "\"extra\": {\"x\": [1]}, \"batch_id\""),
                                   "\"id\": \"A\"", "\"id\": \"A\", \"colour\": \"red\""),
       ""},
      {"duplicate key", with(b, "\"batch_id\": -12", "\"batch_id\": -12, \"batch_id\": 1"),
       "duplicate field `batch_id`"},
      {"duplicate key in a partition", with(b, "\"id\": \"A\"", "\"id\": \"A\", \"id\": \"Z\""),
       "duplicate field `id` at partitions[0]"},
      {"missing graph_file", with(b, "\"graph_file\": \"full.bin\",", ""), "missing field `graph_file`"},
      {"missing partition key", with(b, "\"file\": \"a.bin\", ", ""), "missing field `file` at partitions[0]"},
      {"fraction in an integer", with(b, "\"schema_version\": 3", "\"schema_version\": 1.0"),
       "invalid type: floating point number, expected an integer from 0 to 4294967295 at schema_version"},
      {"negative unsigned", with(b, "\"schema_version\": 3", "\"schema_version\": -1"),
       "invalid value: integer out of range, expected an integer from 0 to 4294967295 at schema_version"},
      {"negative count", with(b, "\"node_count\": 10", "\"node_count\": -10"),
       "invalid value: integer out of range, expected an integer from 0 to 18446744073709551615 at "
       "partitions[0].node_count"},
      {"created_at without offset", with(b, "10:00:00+01:00", "10:00:00"),
       "invalid value: string, expected an RFC 3339 date-time with an offset at created_at"},
      {"top level not an object", "[]", "invalid type: sequence, expected struct RoutingManifest"},
      {"partition not an object", with(b, b.substr(b.find("\"partitions\"")), "\"partitions\": [7]}"),
       "invalid type: integer, expected struct PartitionMeta at partitions[0]"},
      {"partitions null", with(b, b.substr(b.find("\"partitions\"")), "\"partitions\": null}"),
       "invalid type: null, expected a sequence at partitions"},
      {"text after the value", b + " {}", "parse error at line 16, column 3: syntax error while parsing value - "
                                          "unexpected '{'; expected end of input"},
  };
  ostrane_test::TempDir dir;
  // One path serves the whole table: each case overwrites the file of the case before.
  const std::string path = dir.file("manifest.json");
  for (const Case& c : cases) {
    // Names the case in failure messages. It matters most for the ASSERT lines, which end the
    // whole test and leave the later cases unrun.
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_text_file(path, c.text).ok());
    auto m = load_manifest(path);
    if (std::string(c.want).empty()) {
      // The error is read only when the load has failed, since the streamed part is not evaluated
      // on success.
      EXPECT_TRUE(m.ok()) << m.error().debug();
      continue;
    }
    ASSERT_FALSE(m.ok());
    // The chain runs from the outermost message to the innermost and must have exactly these two
    // entries, so an added layer of context fails too.
    EXPECT_EQ(m.error().chain(), (std::vector<std::string>{"Failed to parse manifest: " + path, c.want}));
  }
}

// The outer message tells the two kinds apart: "Failed to read" when no valid text could be
// obtained, "Failed to parse" when the text was there but its content was refused.
TEST(RoutingManifestTest, ReadFailuresAreNotParseFailures) {
  ostrane_test::TempDir dir;
  const std::string latin1 = dir.file("latin1.json");
  // 0xF6 is ö in Latin-1 and cannot occur in UTF-8. The rest of the manifest stays valid, so the
  // encoding is the only reason to fail.
  ASSERT_TRUE(write_text_file(latin1, with(base_manifest, "\"osm\"", "\"\xf6sm\"")).ok());
  struct Case {
    const char* name;
    std::string path;
    const char* cause;
  };
  // The operating system's text and number are part of the expected cause for the missing file. A
  // directory exists, so it gets a message of its own instead.
  const Case cases[] = {
      {"invalid UTF-8", latin1, "stream did not contain valid UTF-8"},
      {"missing file", dir.file("missing.json"), "No such file or directory (os error 2)"},
      {"directory", dir.path(), "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = load_manifest(c.path);
    ASSERT_FALSE(m.ok());
    // The path in the outer message is the one passed in, which differs from case to case here.
    EXPECT_EQ(m.error().chain(), (std::vector<std::string>{"Failed to read manifest: " + c.path, c.cause}));
  }
}

}  // namespace
}  // namespace routing_store
