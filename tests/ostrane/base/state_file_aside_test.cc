// What start-up does with an entry at a state file's name that it cannot
// read.
#include "ostrane/base/state_file_aside.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The entries of `dir` whose name starts with `prefix`.
std::vector<std::string> entries_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

TEST(StateFileAsideTest, AtStartAnUnreadableEntryIsMovedAsideAndItsNameIsFree) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("state.json");
  ostrane_test::LogCapture log("test");
  EXPECT_EQ(read_state_file_at_start(path, 16, "Test state", "test").text, std::nullopt);
  EXPECT_TRUE(log.lines().empty());  // missing: nothing to say

  write_file(path, "{}");
  EXPECT_EQ(read_state_file_at_start(path, 16, "Test state", "test").text, "{}");
  EXPECT_TRUE(log.lines().empty());

  fs::remove(path);
  fs::create_directories(path + "/inner");
  EXPECT_EQ(read_state_file_at_start(path, 16, "Test state", "test").text, std::nullopt);
  const std::vector<std::string> aside = entries_starting(dir.path(), "state.json.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0], std::regex(".*/state\\.json\\.unreadable-[0-9]+")));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Test state " + path +
                                                  " could not be read (not a regular file); moved aside to " +
                                                  aside[0] + "; starting without it"});
  EXPECT_TRUE(fs::is_directory(aside[0] + "/inner"));  // kept whole
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

// A read that fails for a passing cause (here no descriptor left, EMFILE)
// leaves the file where it is, to be read at the next start; only the
// lasting causes above move it aside. In a child, whose descriptor limit
// the test lowers to the descriptors it holds.
TEST(StateFileAsideTest, AtStartAPassingReadErrorLeavesTheFileInPlace) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("state.json");
  write_file(path, "{}");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int next_fd = ::dup(0);
    if (next_fd < 0) ::_exit(2);
    ::close(next_fd);
    const rlimit none_left{rlim_t(next_fd), rlim_t(next_fd)};
    if (::setrlimit(RLIMIT_NOFILE, &none_left) != 0) ::_exit(2);
    const common::Result<std::optional<std::string>> read = read_state_file(path, 16);
    const bool passing = !read.ok() && state_file_error_is_passing(read.error()) &&
                         read.error().what() == "Too many open files (os error 24)";
    const StateFileAtStart at_start = read_state_file_at_start(path, 16, "Test state", "test");
    const bool left = !at_start.text && at_start.left_unread == "Too many open files (os error 24)";
    ::_exit(passing && left ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 2) << "the child could not lower its descriptor limit";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not read as a passing failure, or not left in place";
  EXPECT_TRUE(entries_starting(dir.path(), "state.json.unreadable-").empty());
  EXPECT_EQ(read_state_file_at_start(path, 16, "Test state", "test").text, "{}");

  // The line start-up gives for it.
  ostrane_test::LogCapture log("test");
  const common::Error passing = common::Error::of_kind(common::ErrorKind::unavailable, "Input/output error (os error 5)");
  EXPECT_TRUE(unreadable_state_file_at_start(path, "Test state", passing, "test"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Test state " + path +
                                                  " could not be read (Input/output error (os error 5)); left in "
                                                  "place; starting without it for now"});
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace ostrane
