#include "common/paths.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(PathsTest, ParentDirectory) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},           {"/", std::nullopt},        {"//", std::nullopt},
      {"/.", std::nullopt},         {"manifest.json", ""},      {".", ""},
      {"data/manifest.json", "data"}, {"/manifest.json", "/"}, {"/data/overlay/m.json", "/data/overlay"},
      {"data/", ""},                {"a/b/", "a"},              {"a/b/.", "a"},
      {"a//b", "a"},                {"./m.json", "."},          {"a/..", "a"},
      {"//m.json", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_directory(c.path), c.want);
  }
}

TEST(PathsTest, JoinPath) {
  EXPECT_EQ(join_path("", "coarse.bin"), "coarse.bin");
  EXPECT_EQ(join_path("data", "coarse.bin"), "data/coarse.bin");
  EXPECT_EQ(join_path("data/", "coarse.bin"), "data/coarse.bin");
  EXPECT_EQ(join_path("/", "coarse.bin"), "/coarse.bin");
  EXPECT_EQ(join_path("data", "/abs/coarse.bin"), "/abs/coarse.bin");
  EXPECT_EQ(join_path("data", "sub/../p.bin"), "data/sub/../p.bin");
}

}  // namespace
}  // namespace common
