// The place-search manifest reader.
#include "routing_store/core_search_manifest.h"

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "routing_store/testing/core_search_index_writer.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/temp_dir.h"

namespace routing_store {
namespace {

using ::testing::HasSubstr;
using ::testing::Optional;

// doc_count is 2^64 - 1, the largest unsigned 64-bit value, so a reader going through a signed
// integer or a double would not return it exactly. The key something_new is there to show that
// unknown keys are accepted.
const char* const full_manifest = R"({
  "schema_version": 3,
  "created_at": "2024-05-01T10:00:00+01:00",
  "source_label": "osm-2024",
  "target_db": "core",
  "routing_manifest": null,
  "docs_file": "docs.bin",
  "text_file": "text.bin",
  "lexical_file": "lexical.bin",
  "lexical_bucket_dir": "buckets",
  "lexical_bucket_file_pattern": "b{:03}.bin",
  "lexical_bucket_index_file_pattern": null,
  "lexical_bucket_format": "v1",
  "lexical_bucket_index_format": null,
  "docs_format": "fixed28",
  "lexical_bucket_count": 64,
  "doc_count": 18446744073709551615,
  "token_count": 0,
  "something_new": {"nested": [1, 2]}
})";

class ManifestTest : public ::testing::Test {
 protected:
  // Writes `text` over the fixture's single manifest file and loads it, so a later call replaces
  // the earlier manifest. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  common::Result<CoreSearchManifest> load(const std::string& text) {
    EXPECT_TRUE(testing::write_text_file(path_, text).ok());
    return load_core_search_manifest(path_);
  }
  // The manifest above with `key` set to `value` (JSON) or removed (empty).
  static std::string with(const std::string& key, const std::string& value) {
    // ordered_json keeps the keys in their written order, and the parser holds large unsigned
    // integers exactly, so an edit changes nothing but the chosen key.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(full_manifest);
    if (value.empty()) {
      j.erase(key);
    } else {
      // `value` is itself JSON, so a string needs its own quotes, as in R"("yesterday")"; a bare
      // word would make this parse throw.
      j[key] = nlohmann::ordered_json::parse(value);
    }
    return j.dump();
  }

  // Must stay declared before path_, whose initializer calls dir_.file(); members are initialized
  // in declaration order.
  ostrane_test::TempDir dir_{"core_search_manifest"};
  std::string path_ = dir_.file("core-search-manifest.json");
};

TEST_F(ManifestTest, ReadsEveryKey) {
  auto m = load(full_manifest);
  ASSERT_TRUE(m.ok()) << m.error().debug();
  EXPECT_EQ(m->schema_version, 3u);
  EXPECT_EQ(m->created_at.offset_minutes, 60);
  EXPECT_EQ(m->source_label, "osm-2024");
  EXPECT_EQ(m->routing_manifest, std::nullopt);
  EXPECT_EQ(m->docs_file, "docs.bin");
  EXPECT_THAT(m->text_file, Optional(std::string("text.bin")));
  EXPECT_THAT(m->lexical_bucket_dir, Optional(std::string("buckets")));
  EXPECT_THAT(m->lexical_bucket_count, Optional(uint16_t(64)));
  EXPECT_EQ(m->doc_count, 18446744073709551615u);

  // A null and a missing optional key give the same result, nullopt; text_file is tested with null
  // and lexical_bucket_dir by removal.
  auto minimal = load(with("text_file", "null"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->text_file, std::nullopt);
  auto no_dir = load(with("lexical_bucket_dir", ""));
  ASSERT_TRUE(no_dir.ok());
  EXPECT_EQ(no_dir->lexical_bucket_dir, std::nullopt);
}

TEST_F(ManifestTest, RefusedManifests) {
  struct Case {
    std::string name;
    std::string text;
    std::string cause;  // part of the innermost message
  };
  // The range cases use the first value that no longer fits: 4294967296 is 2^32 and 65536 is 2^16.
  // The repeated key is spliced in as text, since a parsed object holds each key once: substr(1)
  // drops the opening brace and the prefix brings a new one.
  const Case cases[] = {
      {"missing doc_count", with("doc_count", ""), "missing field `doc_count`"},
      {"missing docs_file", with("docs_file", ""), "missing field `docs_file`"},
      {"null docs_file", with("docs_file", "null"), "docs_file"},
      {"key given twice", R"({"doc_count": 1, )" + std::string(full_manifest).substr(1),
       "duplicate field `doc_count`"},
      {"fraction in an integer", with("token_count", "1.5"), "token_count"},
      {"negative unsigned", with("schema_version", "-1"), "schema_version"},
      {"schema_version beyond 32 bits", with("schema_version", "4294967296"), "schema_version"},
      {"bucket count beyond 16 bits", with("lexical_bucket_count", "65536"), "lexical_bucket_count"},
      {"created_at without offset", with("created_at", R"("2024-05-01T10:00:00")"), "created_at"},
      {"created_at not a date", with("created_at", R"("yesterday")"), "created_at"},
      {"text_file a number", with("text_file", "7"), "text_file"},
      {"not an object", "[1, 2]", "expected struct CoreSearchManifest"},
      {"not JSON", "{", ""},
      {"trailing text", std::string(full_manifest) + " x", ""},
  };
  for (const Case& c : cases) {
    auto m = load(c.text);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().what(), "Failed to parse core search manifest: " + path_) << c.name;
    // HasSubstr with an empty cause matches any message, so the two syntax-error cases check just
    // the outer context.
    EXPECT_THAT(m.error().root_cause(), HasSubstr(c.cause)) << c.name;
  }
}

// These fail before parsing starts, so the outer message says "read" and not "parse", even for
// invalid UTF-8, where the file itself can be opened.
TEST_F(ManifestTest, UnreadableManifests) {
  struct Case {
    std::string name;
    std::string path;
    std::string cause;
  };
  // The byte 0xFC never occurs in valid UTF-8. The hex escape ends before the "n" because that is
  // not a hex digit.
  ASSERT_TRUE(testing::write_text_file(dir_.file("latin1.json"), "{\"source_label\": \"M\xFCnchen\"}").ok());
  const Case cases[] = {
      {"missing", dir_.file("absent.json"), "No such file or directory (os error 2)"},
      {"a directory", dir_.path(), "not a regular file"},
      {"invalid UTF-8", dir_.file("latin1.json"), "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Calls the loader directly because load() would write a good file to path_ first.
    auto m = load_core_search_manifest(c.path);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().what(), "Failed to read core search manifest: " + c.path) << c.name;
    EXPECT_EQ(m.error().root_cause(), c.cause) << c.name;
  }
}

}  // namespace
}  // namespace routing_store
