// The tile cache on disk: where tiles lie, how they are stored and read.
#include "ostrane/tiles/tile_cache.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;

// Every entry below `dir`, relative, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TileCacheTest, RelativePathIsPlainDecimalNumbersAndTheExtension) {
  struct Case {
    int32_t zoom, x, y;
    const char* extension;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {14, 8529, 5975, "pbf", "14/8529/5975.pbf"},
           {3, -1, 2, "png", "3/-1/2.png"},
           {0, 0, 0, "png", "0/0/0.png"},
           {INT32_MIN, INT32_MAX, -7, "png", "-2147483648/2147483647/-7.png"},
       }) {
    EXPECT_EQ(tile_relative_path(c.zoom, c.x, c.y, c.extension), c.want);
  }
}

TEST(TileCacheTest, OpenCreatesMissingParentsOrFailsWithTheOsError) {
  ostrane_test::TempDir dir;
  auto deep = TileCache::open(dir.file("a/b/c"));
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(fs::is_directory(dir.file("a/b/c")));
  EXPECT_EQ(deep->path_of("1/2/3.png"), dir.file("a/b/c/1/2/3.png"));
  EXPECT_TRUE(TileCache::open(dir.file("a/b/c")).ok());  // existing is fine

  // The empty text is the working directory: nothing is created.
  auto here = TileCache::open("");
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->path_of("1/2/3.png"), "1/2/3.png");

  std::ofstream(dir.file("file")) << "x";
  auto blocked = TileCache::open(dir.file("file/sub"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().what(), "Failed to create cache directory");
  EXPECT_EQ(blocked.error().root_cause(), dir.file("file/sub") + ": Not a directory (os error 20)");
}

TEST(TileCacheTest, StoreReplacesWholeFilesAndLeavesNothingElse) {
  ostrane_test::TempDir dir;
  auto cache = TileCache::open(dir.path());
  ASSERT_TRUE(cache.ok());
  const std::string path = cache->path_of("3/-1/2.png");
  EXPECT_FALSE(cache->contains(path));

  const std::string tile("\x89PNG\0\r\n", 7);
  ASSERT_TRUE(cache->store(path, tile));
  ASSERT_TRUE(cache->store(path, tile + tile));  // replaced, not appended
  EXPECT_TRUE(cache->contains(path));
  auto read = cache->read(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, tile + tile);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"3", "3/-1", "3/-1/2.png"}));

  // An empty tile is a tile.
  ASSERT_TRUE(cache->store(cache->path_of("1/1/1.pbf"), ""));
  auto empty = cache->read(cache->path_of("1/1/1.pbf"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(TileCacheTest, DirectoryAtATilePathIsPresentButNeitherReadNorReplaced) {
  ostrane_test::TempDir dir;
  auto cache = TileCache::open(dir.path());
  ASSERT_TRUE(cache.ok());
  const std::string path = cache->path_of("5/1/3.png");
  fs::create_directories(path);
  EXPECT_TRUE(cache->contains(path));
  auto read = cache->read(path);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message_with_errno(), "not a regular file");
  EXPECT_FALSE(cache->store(path, "tile"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"5", "5/1", "5/1/3.png"}));  // no temporary left

  // A parent that cannot be a directory fails the store the same way.
  std::ofstream(dir.file("6")) << "x";
  EXPECT_FALSE(cache->store(cache->path_of("6/1/1.png"), "tile"));
}

}  // namespace
}  // namespace ostrane
