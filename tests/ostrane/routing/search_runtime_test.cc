// The place-search runtime: loading from a manifest and searching an index
// written by the test writer.
#include "ostrane/routing/search_runtime.h"

#include <gmock/gmock.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "routing_store/core_search_buckets.h"
#include "routing_store/testing/core_search_index_writer.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/temp_dir.h"

namespace ostrane::routing {
namespace {

namespace fs = std::filesystem;
namespace cs = routing_store::core_search;
using routing_store::testing::TestManifest;
using routing_store::testing::TestSearchDoc;
using routing_store::testing::write_text_file;
using routing_store::testing::write_core_search_index;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ids of the hits, in order.
std::vector<int64_t> ids(const std::vector<SearchDocHit>& hits) {
  std::vector<int64_t> out;
  for (const SearchDocHit& h : hits) out.push_back(h.id);
  return out;
}

// Each test gets a fresh fixture and with it its own directory. Several index() calls in one test
// write into that same directory, so a later index takes the place of the earlier one's files. The
// runtime opens its files at search time, which is why tests can remove or cut them after loading.
class SearchRuntimeTest : public ::testing::Test {
 protected:
  // The checks are EXPECT_* because ASSERT_* returns without a value and so cannot be used in a
  // function that returns one.
  CoreSearchRuntime index(const std::vector<TestSearchDoc>& docs, TestManifest manifest = {}) {
    auto path = write_core_search_index(dir_.path(), docs, std::move(manifest));
    EXPECT_TRUE(path.ok());
    auto runtime = CoreSearchRuntime::load_from_manifest(*path);
    EXPECT_TRUE(runtime.ok()) << runtime.error().debug();
    return std::move(runtime).value();
  }
  std::vector<SearchDocHit> search(const CoreSearchRuntime& rt, std::string_view query, size_t limit = 10,
                                   std::optional<BiasPoint> bias = std::nullopt) {
    auto hits = rt.search(query, limit, bias);
    EXPECT_TRUE(hits.ok()) << hits.error().debug();
    // A failed search is reported by the check above and then yields an empty list, so the calling
    // test still runs its own checks. Tests that expect an error call rt.search directly.
    return hits.ok() ? std::move(hits).value() : std::vector<SearchDocHit>();
  }

  ostrane_test::TempDir dir_{"search_runtime"};
};

// No index files lie beside the manifest, and loading still succeeds: it settles the paths and
// leaves opening the files to the search. A relative name is joined to the manifest's directory,
// an absolute one is kept as it is.
TEST_F(SearchRuntimeTest, LoadResolvesPathsAgainstTheManifestDirectory) {
  const std::string manifest = dir_.file("core-search-manifest.json");
  struct Case {
    std::string name;
    TestManifest m;
    std::string docs, text, buckets;
  };
  TestManifest custom;
  custom.docs_file = "/abs/docs.bin";
  custom.text_file = "sub/text.bin";
  custom.lexical_bucket_dir = "b";
  const Case cases[] = {
      {"defaults", TestManifest{}, dir_.file("core-search-docs.bin"), dir_.file("core-search-text.bin"),
       dir_.file("core-search-lexical-buckets")},
      {"absolute and relative names", custom, "/abs/docs.bin", dir_.file("sub/text.bin"), dir_.file("b")},
  };
  for (const Case& c : cases) {
    // Each pass overwrites the same manifest file, so the load that follows sees the names of its
    // own case.
    ASSERT_TRUE(write_text_file(manifest, routing_store::testing::manifest_json(c.m, 0, 0)).ok());
    auto rt = CoreSearchRuntime::load_from_manifest(manifest);
    ASSERT_TRUE(rt.ok()) << c.name << ": " << rt.error().debug();
    EXPECT_EQ(rt->docs_path(), c.docs) << c.name;
    EXPECT_EQ(rt->text_path(), c.text) << c.name;
    EXPECT_EQ(rt->bucket_dir(), c.buckets) << c.name;
  }
}

TEST_F(SearchRuntimeTest, LoadFailures) {
  const std::string manifest = dir_.file("core-search-manifest.json");
  auto missing = CoreSearchRuntime::load_from_manifest(manifest);
  ASSERT_FALSE(missing.ok());
  // The chain runs from the outermost context down to the root cause, here the system's text for a
  // file that does not exist.
  EXPECT_THAT(missing.error().chain(),
              ElementsAre("Failed to load search manifest " + manifest,
                          "Failed to read core search manifest: " + manifest,
                          "No such file or directory (os error 2)"));

  // A manifest without text_file gets through the parser and is refused afterwards, with a message
  // of its own instead of the parse error checked below.
  TestManifest no_text;
  no_text.text_file = std::nullopt;
  ASSERT_TRUE(write_text_file(manifest, routing_store::testing::manifest_json(no_text, 0, 0)).ok());
  auto without_text = CoreSearchRuntime::load_from_manifest(manifest);
  ASSERT_FALSE(without_text.ok());
  EXPECT_EQ(without_text.error().debug(), "Search manifest is missing text_file");

  // This is well-formed JSON, so the failure comes from the fields it leaves out. The parse
  // message is the second link of the chain, behind the load context.
  ASSERT_TRUE(write_text_file(manifest, "{\"docs_file\": \"d\"}").ok());
  auto unparsable = CoreSearchRuntime::load_from_manifest(manifest);
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().chain().at(1), "Failed to parse core search manifest: " + manifest);

  auto no_parent = CoreSearchRuntime::load_from_manifest("/");
  ASSERT_FALSE(no_parent.ok());
  // what() gives the outermost message alone, so the test does not pin which inner step refuses
  // "/".
  EXPECT_EQ(no_parent.error().what(), "Failed to load search manifest /");
}

TEST_F(SearchRuntimeTest, ScoresRanksAndCarriesTheRecord) {
  // Record 2 has "main" but not "street" and drops out, because a hit must hold both tokens. The
  // length penalty is the number of characters over 180, so record 4 with 15 characters beats
  // record 1 with 24, while record 3 leads through its extra 0.35.
  const CoreSearchRuntime rt = index({
      {1, 52.5f, 13.4f, 7, 9, 0xFFFF, "Main Street, Springfield"},
      {2, 48.1f, 11.5f, 0, 1, 12, "Main Road"},
      {3, 48.2f, 11.6f, 2, 3, 0, "Street Main Street"},
      {4, 0.0f, 0.0f, 0, 0, 0, "Old Main Street"},
  });
  const std::vector<SearchDocHit> hits = search(rt, "main street");
  // 3: 2+10+5+0.35-18/180; 4: 2+10+5-15/180; 1: 2+10+5-24/180.
  ASSERT_THAT(ids(hits), ElementsAre(3, 4, 1));
  EXPECT_NEAR(hits[0].score, 17.25, 1e-12);
  // 17 - 24/180 is 16.86666..., about 3.3e-5 below the rounded constant, hence the wider tolerance
  // than for the exact 17.25.
  EXPECT_NEAR(hits[2].score, 16.8667, 5e-5);
  const SearchDocHit& h = hits[2];
  EXPECT_EQ(h.code_a, 7);
  EXPECT_EQ(h.code_b, 9);
  // The runtime hands 0xFFFF through unchanged; turning it into -1 is left to the service.
  EXPECT_EQ(h.code_c, 0xFFFF);
  EXPECT_EQ(h.lat, 52.5f);
  EXPECT_EQ(h.lon, 13.4f);
  EXPECT_EQ(h.text, "Main Street, Springfield");
  EXPECT_EQ(hits[0].code_c, 0);
}

TEST_F(SearchRuntimeTest, EqualScoresKeepDocumentOrderAndLimitAtLeastOne) {
  const CoreSearchRuntime rt = index({
      {10, 0, 0, 0, 0, 0, "Lindenweg"},
      {11, 0, 0, 0, 0, 0, "Birkenweg"},
      {12, 0, 0, 0, 0, 0, "Lindenweg"},
      {13, 0, 0, 0, 0, 0, "Lindenweg"},
      {14, 0, 0, 0, 0, 0, "lindenweg"},
  });
  // Four texts match with the same score whatever their case, so they come back in the order
  // written. Below, a limit of 2 cuts that tie after 10 and 12, and a limit of 0 is raised to 1.
  EXPECT_THAT(ids(search(rt, "LINDENWEG")), ElementsAre(10, 12, 13, 14));
  EXPECT_THAT(ids(search(rt, "lindenweg", 2)), ElementsAre(10, 12));
  EXPECT_THAT(ids(search(rt, "lindenweg", 0)), ElementsAre(10));
}

// A record without usable coordinates scores NaN with a bias point; such
// hits come after every other.
TEST_F(SearchRuntimeTest, BiasPointReordersHits) {
  // NaN compares false with every number, so the ranking has to place such hits explicitly. Record
  // 0 comes first in document order and would stay in front if it did not.
  const float nan = std::nanf("");
  const CoreSearchRuntime rt = index({
      {0, nan, 11.0f, 0, 0, 0, "Bahnhofstraße"},
      {1, 48.0f, 11.0f, 0, 0, 0, "Bahnhofstraße"},
      {2, 52.0f, 13.0f, 0, 0, 0, "Bahnhofstraße"},
      {3, 52.0f, nan, 0, 0, 0, "Bahnhofstraße"},
  });
  EXPECT_THAT(ids(search(rt, "bahnhofstraße")), ElementsAre(0, 1, 2, 3));
  const std::vector<SearchDocHit> near_second = search(rt, "Bahnhofstraße", 10, BiasPoint{52.0, 13.0, 0.0});
  // Record 2 lies on the bias point and leads, with record 1 behind it. Records 0 and 3 each lack
  // one coordinate and keep document order between themselves.
  ASSERT_THAT(ids(near_second), ElementsAre(2, 1, 0, 3));
  // All four texts are the same, so the unbiased scores are equal and element 1 can serve as the
  // baseline. The difference is the bias bonus alone: 4.0 at distance zero.
  EXPECT_NEAR(near_second[0].score - search(rt, "Bahnhofstraße")[1].score, 4.0, 1e-9);
}

TEST_F(SearchRuntimeTest, CaseFoldingAndTokensOfOneCharacter) {
  const CoreSearchRuntime rt = index({
      {1, 0, 0, 0, 0, 0, "ab"},
      {2, 0, 0, 0, 0, 0, "äb x"},
      {3, 0, 0, 0, 0, 0, "Invalid \xFF text ab"},
  });
  const std::vector<SearchDocHit> ab = search(rt, "Ab");
  EXPECT_THAT(ids(ab), ElementsAre(1, 3));
  // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, three bytes long. The rest of the
  // text stays searchable, as the match on "ab" shows.
  EXPECT_EQ(ab[1].text, "Invalid \xEF\xBF\xBD text ab");
  EXPECT_THAT(ids(search(rt, "ÄB")), ElementsAre(2));
  // The one-character token is dropped from the query, not looked up: "x" alone finds nothing
  // although record 2 contains it, yet here it does not spoil the match on the other token.
  EXPECT_THAT(ids(search(rt, "ÄB x")), ElementsAre(2));
  EXPECT_THAT(search(rt, "x"), IsEmpty());
  EXPECT_THAT(search(rt, "ab zz"), IsEmpty());
  EXPECT_THAT(search(rt, "ab äb"), IsEmpty());  // no document holds both
}

// Without tokens nothing is opened; an unknown token ends the lookups, so
// the buckets of the later tokens are never read.
TEST_F(SearchRuntimeTest, NoFileIsTouchedWithoutNeed) {
  const CoreSearchRuntime nothing = index({});
  fs::remove_all(dir_.path() + "/core-search-lexical-buckets");
  auto none = nothing.search("a b", 5, std::nullopt);
  ASSERT_TRUE(none.ok()) << none.error().debug();
  EXPECT_THAT(*none, IsEmpty());

  const CoreSearchRuntime rt = index({{1, 0, 0, 0, 0, 0, "aa zz"}});
  const std::string bucket_dir = dir_.path() + "/core-search-lexical-buckets/";
  // The test needs "ab" and "zz" to fall into different buckets; otherwise looking up "ab" would
  // already hit the removed file.
  fs::remove(bucket_dir + cs::bucket_file_name(cs::bucket_for_token("zz")));
  // "ab" sorts before "zz" and is not indexed.
  auto unknown_first = rt.search("zz ab", 5, std::nullopt);
  ASSERT_TRUE(unknown_first.ok()) << unknown_first.error().debug();
  EXPECT_THAT(*unknown_first, IsEmpty());
  // "aa" is indexed, so the lookup goes on to "zz", and its missing bucket file is an error, not
  // an empty result.
  auto needs_zz = rt.search("aa zz", 5, std::nullopt);
  ASSERT_FALSE(needs_zz.ok());
  EXPECT_EQ(needs_zz.error().what(),
            "Failed to open lexical bucket " + bucket_dir + cs::bucket_file_name(cs::bucket_for_token("zz")));
}

TEST_F(SearchRuntimeTest, DamagedDocumentFilesFailTheSearch) {
  const std::vector<TestSearchDoc> docs = {{1, 0, 0, 0, 0, 0, "Ringstraße"}, {2, 0, 0, 0, 0, 0, "Ringstraße"}};
  const std::string docs_path = dir_.file("core-search-docs.bin");
  const std::string text_path = dir_.file("core-search-text.bin");
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;
  };
  // The sizes leave the first entry whole and take one byte off the second: 28 + 27 of two 28-byte
  // records, and 11 + 10 of two 11-byte texts, since "Ringstraße" has ten characters but ß takes
  // two bytes in UTF-8.
  const Case cases[] = {
      {"documents missing", [&] { fs::remove(docs_path); }, "Failed to open " + docs_path},
      {"texts missing", [&] { fs::remove(text_path); }, "Failed to open " + text_path},
      {"last record cut", [&] { fs::resize_file(docs_path, 28 + 27); }, "failed to fill whole buffer"},
      {"last text cut", [&] { fs::resize_file(text_path, 11 + 10); }, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    // Writing the index anew undoes the damage of the previous case. The load has to come before
    // damage(), so that the error arises in the search.
    const CoreSearchRuntime rt = index(docs);
    c.damage();
    auto hits = rt.search("ringstraße", 5, std::nullopt);
    ASSERT_FALSE(hits.ok()) << c.name;
    EXPECT_EQ(hits.error().what(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrane::routing
