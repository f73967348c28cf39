// Bucket files, their index companions and the postings of one token.
#include "routing_store/core_search_buckets.h"

#include <gmock/gmock.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "routing_store/testing/core_search_index_writer.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/temp_dir.h"

namespace routing_store::core_search {
namespace {

namespace fs = std::filesystem;
using routing_store::testing::encode_bucket_entry;
using routing_store::testing::encode_bucket_index_entry;
using routing_store::testing::write_text_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in `dir`: a failed or racing build must leave no temporary file
// behind.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The first token "<prefix><n>" that falls into `bucket`.
std::string token_in_bucket(uint8_t bucket, const std::string& prefix) {
  for (int n = 0;; ++n) {
    std::string t = prefix + std::to_string(n);
    if (bucket_for_token(t) == bucket) return t;
  }
}

class BucketTest : public ::testing::Test {
 protected:
  std::string bin(uint8_t bucket) const { return dir_.file(bucket_file_name(bucket)); }
  std::string idx(uint8_t bucket) const { return dir_.file(bucket_index_file_name(bucket)); }
  void write(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(write_text_file(path, bytes).ok()) << path;
  }
  common::Result<std::vector<uint32_t>> postings(std::string_view token) {
    return read_token_postings(dir_.path(), token);
  }

  ostrane_test::TempDir dir_{"core_search_buckets"};
};

TEST(CoreSearchBucketNames, FnvBucketsAndFileNames) {
  EXPECT_EQ(bucket_for_token("ab"), 0xCA);  // FNV-1a 0x4D2505CA
  EXPECT_EQ(bucket_for_token("berlin"), 113);
  EXPECT_EQ(bucket_for_token("market"), 113);
  EXPECT_EQ(bucket_for_token(""), 0xC5);  // the offset basis
  EXPECT_EQ(bucket_file_name(202), "core-search-lexical-b202.bin");
  EXPECT_EQ(bucket_index_file_name(202), "core-search-lexical-b202.idx");
  EXPECT_EQ(bucket_file_name(0), "core-search-lexical-b000.bin");
  EXPECT_EQ(bucket_file_name(7), "core-search-lexical-b007.bin");
  EXPECT_EQ(bucket_file_name(255), "core-search-lexical-b255.bin");
}

// berlin with 3 postings, then market with 1: 40 bytes, offsets 0 and 24.
TEST_F(BucketTest, CompanionOfTwoEntriesAndTheirPostings) {
  const std::string bytes = encode_bucket_entry("berlin", {2, 5, 9}) + encode_bucket_entry("market", {5});
  ASSERT_EQ(bytes.size(), 40u);
  write(bin(113), bytes);

  auto berlin = postings("berlin");
  ASSERT_TRUE(berlin.ok()) << berlin.error().debug();
  EXPECT_THAT(*berlin, ElementsAre(2, 5, 9));
  EXPECT_EQ(read_all(idx(113)),
            encode_bucket_index_entry("berlin", 0) + encode_bucket_index_entry("market", 24));
  auto market = postings("market");
  ASSERT_TRUE(market.ok());
  EXPECT_THAT(*market, ElementsAre(5));
  // Tokens of the same bucket that the file does not hold.
  for (const std::string& absent : {token_in_bucket(113, "zz"), token_in_bucket(113, "berlin")}) {
    auto none = postings(absent);
    ASSERT_TRUE(none.ok()) << absent;
    EXPECT_THAT(*none, IsEmpty()) << absent;
  }
}

TEST_F(BucketTest, EmptyBucketGivesEmptyCompanionAndNoPostings) {
  write(bin(0xCA), "");
  auto ab = postings("ab");
  ASSERT_TRUE(ab.ok()) << ab.error().debug();
  EXPECT_THAT(*ab, IsEmpty());
  ASSERT_TRUE(fs::exists(idx(0xCA)));
  EXPECT_EQ(fs::file_size(idx(0xCA)), 0u);
}

// A shipped companion is used as it is; an entry pointing at another token
// gives no postings rather than an error, and is not rebuilt.
TEST_F(BucketTest, StaleCompanionGivesNoPostings) {
  write(bin(113), encode_bucket_entry("market", {1}) + encode_bucket_entry("berlin", {4}));
  const std::string stale = encode_bucket_index_entry("berlin", 0) + encode_bucket_index_entry("market", 14);
  write(idx(113), stale);
  auto berlin = postings("berlin");
  ASSERT_TRUE(berlin.ok()) << berlin.error().debug();
  EXPECT_THAT(*berlin, IsEmpty());
  EXPECT_EQ(read_all(idx(113)), stale);
}

// Cut bucket files. Inside a token or a count: the build fails with the
// plain I/O error and leaves no companion (and no temporary file). Inside
// the postings of the last entry: a complete companion, and only that
// token's lookup fails. A single stray byte after the last entry ends the
// file like its end.
TEST_F(BucketTest, TruncatedBucketFiles) {
  const std::string full = encode_bucket_entry("berlin", {2, 5, 9}) + encode_bucket_entry("market", {5, 7});
  struct Case {
    std::string name;
    size_t length;
    bool builds;
    bool market_found;  // else its lookup fails
  };
  const Case cases[] = {
      {"inside the first length", 1, true, false},
      {"inside the first token", 5, false, false},
      {"inside the first count", 10, false, false},
      {"inside the first postings", 20, true, false},
      {"inside the second token", 27, false, false},
      {"inside the second count", 33, false, false},
      {"inside the last postings", 40, true, false},
      {"complete", 44, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(idx(113));
    write(bin(113), full.substr(0, c.length));
    auto berlin = postings("berlin");
    EXPECT_EQ(fs::exists(idx(113)), c.builds);
    EXPECT_THAT(names_in(dir_.path()), ::testing::Contains(::testing::HasSubstr(".tmp")).Times(0));
    if (!c.builds) {
      ASSERT_FALSE(berlin.ok());
      EXPECT_EQ(berlin.error().what(), "failed to fill whole buffer");
      continue;
    }
    auto market = postings("market");
    if (c.market_found) {
      ASSERT_TRUE(market.ok());
      EXPECT_THAT(*market, ElementsAre(5, 7));
    } else if (c.length >= 34) {
      // market is in the companion, its postings are cut.
      ASSERT_FALSE(market.ok());
      EXPECT_EQ(market.error().what(), "failed to fill whole buffer");
    } else {
      ASSERT_TRUE(market.ok());
      EXPECT_THAT(*market, IsEmpty());
    }
  }
  // A stray byte after the last entry.
  fs::remove(idx(113));
  write(bin(113), full + "x");
  auto market = postings("market");
  ASSERT_TRUE(market.ok());
  EXPECT_THAT(*market, ElementsAre(5, 7));
  EXPECT_EQ(read_all(idx(113)),
            encode_bucket_index_entry("berlin", 0) + encode_bucket_index_entry("market", 24));
}

// Counts and lengths read from a file are checked against the file before
// any memory is sized for them.
TEST_F(BucketTest, HugeCountsAndLengthsAreShortReads) {
  std::string huge_count = encode_bucket_entry("berlin", {});
  huge_count.replace(8, 4, std::string("\xFF\xFF\xFF\xFF", 4));
  write(bin(113), huge_count);
  auto berlin = postings("berlin");
  ASSERT_FALSE(berlin.ok());
  EXPECT_EQ(berlin.error().what(), "failed to fill whole buffer");

  write(bin(113), encode_bucket_entry("berlin", {1}));
  write(idx(113), std::string("\xFF\xFF", 2) + "berlin");
  auto cut_companion = postings("berlin");
  ASSERT_FALSE(cut_companion.ok());
  EXPECT_EQ(cut_companion.error().what(), "failed to fill whole buffer");
}

TEST_F(BucketTest, MissingFilesAndTheNextTry) {
  auto missing = postings("ab");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "Failed to open lexical bucket " + bin(0xCA));
  EXPECT_EQ(missing.error().root_cause(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(idx(0xCA)));

  // The next search builds it once the file is there.
  write(bin(0xCA), encode_bucket_entry("ab", {3}));
  auto ab = postings("ab");
  ASSERT_TRUE(ab.ok()) << ab.error().debug();
  EXPECT_THAT(*ab, ElementsAre(3));

  // Companion present, bucket file gone: an error only for a token the
  // companion holds.
  fs::remove(bin(0xCA));
  auto gone = postings("ab");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().what(), "Failed to open " + bin(0xCA));
  auto none = postings(token_in_bucket(0xCA, "ab"));
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

// The companion's temporary sibling cannot be created: its name is longer
// than a path may be, while the bucket file's name still fits.
TEST_F(BucketTest, CompanionThatCannotBeCreated) {
  std::string deep = dir_.path();
  const size_t name_length = bucket_file_name(0).size();
  while (deep.size() + 1 + name_length < 4090) {
    deep += "/" + std::string(std::min<size_t>(200, 4090 - deep.size() - 2 - name_length), 'd');
  }
  ASSERT_TRUE(fs::create_directories(deep));
  const std::string deep_bin = deep + "/" + bucket_file_name(0xCA);
  ASSERT_LT(deep_bin.size(), 4096u);
  write(deep_bin, encode_bucket_entry("ab", {1}));
  auto ab = read_token_postings(deep, "ab");
  ASSERT_FALSE(ab.ok());
  EXPECT_EQ(ab.error().what(),
            "Failed to create lexical bucket index " + deep + "/" + bucket_index_file_name(0xCA));
}

// Many searches building the same missing companion at once: all succeed
// and one complete companion remains, with no temporary file.
TEST_F(BucketTest, RacingBuildersLeaveOneCompleteCompanion) {
  std::string bytes, want;
  std::vector<std::string> tokens;
  for (int i = 0; tokens.size() < 2000; ++i) {
    std::string t = "token" + std::to_string(i);
    if (bucket_for_token(t) != 0xCA) continue;
    want += encode_bucket_index_entry(t, bytes.size());
    bytes += encode_bucket_entry(t, {uint32_t(i), uint32_t(i + 1)});
    tokens.push_back(t);
  }
  write(bin(0xCA), bytes);
  for (int round = 0; round < 5; ++round) {
    fs::remove(idx(0xCA));
    constexpr int threads = 8;
    std::barrier start(threads);
    std::vector<std::vector<uint32_t>> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        start.arrive_and_wait();
        auto p = read_token_postings(dir_.path(), tokens[tokens.size() - 1 - size_t(t)]);
        if (p.ok()) got[size_t(t)] = *p;
      });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(got[size_t(t)].size(), 2u) << t;
    EXPECT_EQ(read_all(idx(0xCA)), want);
    EXPECT_THAT(names_in(dir_.path()), ElementsAre(bucket_file_name(0xCA), bucket_index_file_name(0xCA)));
  }
}

}  // namespace
}  // namespace routing_store::core_search
