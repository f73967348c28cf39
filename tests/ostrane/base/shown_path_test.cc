// How client texts name the server's files: within the server's directory,
// and the full path kept below for the log.
#include "ostrane/base/shown_path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrane {
namespace {

// The prefix comes off only where it ends at a path separator: "/srv/admin2/a.bin" also starts
// with "/srv/admin" but is kept whole. An empty directory and "/" shorten nothing, and neither
// does the directory itself, which would leave an empty name.
TEST(ShownPathTest, PathsWithinTheDirectoryLoseItsPrefix) {
  struct Case {
    const char* name;
    std::string dir, path, want;
  };
  const Case cases[] = {
      {"a file in it", "/srv/admin", "/srv/admin/graph_artifacts/a.bin", "graph_artifacts/a.bin"},
      {"a trailing slash on the directory", "/srv/admin/", "/srv/admin/a.bin", "a.bin"},
      {"a relative directory", "admin_data", "admin_data/a.bin", "a.bin"},
      {"the directory itself", "/srv/admin", "/srv/admin/", "/srv/admin/"},
      {"a sibling that starts alike", "/srv/admin", "/srv/admin2/a.bin", "/srv/admin2/a.bin"},
      {"a path elsewhere (the client's own)", "/srv/admin", "/home/ann/g.bin", "/home/ann/g.bin"},
      {"no directory", "", "/srv/a.bin", "/srv/a.bin"},
      {"the root", "/", "/srv/a.bin", "/srv/a.bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_within(c.dir, c.path), c.want) << c.name;
}

TEST(ShownPathTest, AnErrorNamingPathsWithinTheDirectoryKeepsTheFullMessageBelow) {
  const std::string cause = "No such file or directory (os error 2)";
  const std::string copying = "Failed copying '/srv/admin/a' to '/srv/admin/b'";
  // Both quoted paths lie within the directory, so one message needs two replacements.
  const common::Error shown = with_paths_within(common::Error(cause).context(copying), "/srv/admin");
  EXPECT_EQ(shown.what(), "Failed copying 'a' to 'b'");
  // chain() lists the outermost text first. The shortened text is put on top of the two existing
  // entries, giving three, and what() returns that top one.
  EXPECT_EQ(shown.chain(), (std::vector<std::string>{"Failed copying 'a' to 'b'", copying, cause}));

  // Nothing within it, or the directory only inside a longer path: as it was.
  for (const char* what : {"Failed to open /home/ann/g.bin", "Failed to open /x/srv/admin/g.bin", "Checksum mismatch"}) {
    // A chain of exactly one entry shows that no second copy of an unchanged message is added.
    const common::Error unchanged = with_paths_within(common::Error(what), "/srv/admin");
    EXPECT_EQ(unchanged.chain(), std::vector<std::string>{what});
  }
  // The rewritten error must keep its kind, because status_of picks the gRPC code from it.
  EXPECT_EQ(with_paths_within(common::Error::of_kind(common::ErrorKind::not_found, "Failed to open /srv/admin/a"),
                              "/srv/admin")
                .kind(),
            common::ErrorKind::not_found);
}

}  // namespace
}  // namespace ostrane
