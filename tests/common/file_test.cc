/*
 * Exercises the file helpers against a real temporary directory: bounded reads of regular files,
 * durable writes that replace a file whole or leave it as it was, removal of leftover temporary
 * files, and tightening of permissions. Each test works in its own TempDir. The writing tests end
 * by counting the directory's entries to show that no temporary file stays behind, so adding a
 * file to one of them changes the expected count.
 */
#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a match with non-empty text also shows
// that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileTest, ReadRefusesWhatIsNotASmallRegularFile) {
  ostrane_test::TempDir dir;
  std::ofstream(dir.file("ten")) << "0123456789";
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // must not block the open
  fs::create_directory(dir.file("sub"));

  struct Case {
    std::string name, path;
    // The limit is inclusive: the ten-byte file passes at 10 and is refused at 9.
    size_t max_bytes;
    // None means the read succeeds and want_text is the content; otherwise want_text is the error
    // message.
    std::optional<FileError::Step> want_step;
    std::string want_text;
  } cases[] = {
      {"regular", dir.file("ten"), 10, std::nullopt, "0123456789"},
      {"missing", dir.file("none"), 10, FileError::Step::open, "No such file or directory (os error 2)"},
      {"directory", dir.file("sub"), 10, FileError::Step::not_regular, "not a regular file"},
      {"fifo", dir.file("fifo"), 10, FileError::Step::not_regular, "not a regular file"},
      {"too large", dir.file("ten"), 9, FileError::Step::too_large, "file is larger than 9 bytes"},
      {"nul in path", dir.file("ten") + std::string(1, '\0') + "x", 10, FileError::Step::open,
       "No such file or directory (os error 2)"},
  };
  // The path with a NUL byte must fail as missing: passed on as a C string it would end at the NUL
  // and open the existing file "ten".
  for (const Case& c : cases) {
    auto r = read_regular_file(c.path, c.max_bytes);
    if (!c.want_step) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.want_text) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().step, *c.want_step) << c.name;
    EXPECT_EQ(r.error().message_with_errno(), c.want_text) << c.name;
  }
}

TEST(FileTest, DurableWriteReplacesWholeAndLeavesNoTemporaryFile) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(write_file_durably(path, "old").ok());
  ASSERT_TRUE(write_file_durably(path, "new contents").ok());
  EXPECT_EQ(slurp(path), "new contents");

  // A link at the target is replaced, not followed.
  std::ofstream(dir.file("victim")) << "keep";
  fs::create_symlink(dir.file("victim"), dir.file("link"));
  // A rename acts on the link itself, so victim keeps its text and the link's name becomes a
  // regular file.
  ASSERT_TRUE(write_file_durably(dir.file("link"), "x").ok());
  EXPECT_EQ(slurp(dir.file("victim")), "keep");
  EXPECT_FALSE(fs::is_symlink(dir.file("link")));

  // A failing write (the target is a directory) keeps the old state.
  fs::create_directory(dir.file("busy"));
  std::ofstream(dir.file("busy/inner")) << "y";
  auto failed = write_file_durably(dir.file("busy"), "z");
  ASSERT_FALSE(failed.ok());
  // The failure comes at the rename, since a regular file cannot take the place of a directory.
  EXPECT_EQ(failed.error().step, FileError::Step::rename);
  EXPECT_EQ(slurp(dir.file("busy/inner")), "y");
  EXPECT_FALSE(write_file_durably(dir.file("no/such/dir/f"), "z").ok());

  // Racing writers each leave a complete file; no temporary file remains.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop changes it while the threads run. A failed ASSERT leaves only
    // this lambda, so the other writers go on.
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(write_file_durably(path, std::string(1000, char('a' + i))).ok());
    });
  }
  for (auto& t : writers) t.join();
  const std::string final_text = slurp(path);
  ASSERT_EQ(final_text.size(), 1000u);
  // Each writer uses one letter, a to h, so 1000 copies of the first character show that the text
  // comes from a single writer and is not a mix.
  EXPECT_EQ(final_text, std::string(1000, final_text[0]));
  size_t entries = 0;
  // The iterator does not descend, so busy/inner is not counted.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4u);  // state.json, victim, link, busy: no temporary file
}

TEST(FileTest, DurableWriteWithinTheReadersLimitKeepsTheOldFileWhenOver) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(write_file_durably_within(path, "four", 4).ok());
  auto over = write_file_durably_within(path, "fives", 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "file is larger than 4 bytes");
  EXPECT_EQ(slurp(path), "four");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(FileTest, StreamedDurableWriteFailsWholeOnTheWritersError) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("big.bin");
  ASSERT_TRUE(write_file_durably(path, "old").ok());
  // The callback gets the descriptor to write to and returns 0 for success or an errno value,
  // which becomes os_errno of the error below.
  auto written = write_file_durably_with(path, [](int fd) { return ::write(fd, "new", 3) == 3 ? 0 : errno; });
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(slurp(path), "new");

  // The writer wrote part of the content, then failed: nothing changes.
  auto failed = write_file_durably_with(path, [](int fd) { return ::write(fd, "partial", 7) == 7 ? ENOSPC : errno; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().step, FileError::Step::write);
  EXPECT_EQ(failed.error().os_errno, ENOSPC);
  EXPECT_EQ(slurp(path), "new");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // the temporary file is gone
}

TEST(FileTest, RemovesOnlyTheDurableWritersOwnLeftovers) {
  ostrane_test::TempDir dir;
  struct Case {
    std::string name;
    // A name qualifies when a non-empty file name is followed by .tmp- and exactly six lowercase
    // letters or digits; a looser match would delete files the writer never made.
    bool removed;
  } cases[] = {
      {"state.json.tmp-a1b2c3", true},
      {"graph.bin.tmp-zzzzzz", true},
      {"state.json", false},
      {"state.json.tmp", false},          // a fixed name is someone else's
      {"state.json.tmp-A1B2C3", false},   // not the writer's alphabet
      {"state.json.tmp-a1b2c", false},    // five characters
      {"state.json.tmp-a1b2c3d", false},  // seven
      {".tmp-abcdef", false},             // no file name before it
  };
  for (const Case& c : cases) std::ofstream(dir.file(c.name)) << "x";
  fs::create_directory(dir.file("sub.tmp-abcdef"));                          // not a regular file
  fs::create_symlink(dir.file("state.json"), dir.file("link.tmp-abcdef"));  // links stay
  std::ofstream(dir.file("sub.tmp-abcdef") + "/deep.tmp-abcdef") << "x";      // one level only

  // Only the first two table rows count; the directory, the link and the nested file match by name
  // but not by kind or level.
  EXPECT_EQ(remove_temporary_siblings(dir.path()), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.file(c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.file("sub.tmp-abcdef")));
  EXPECT_TRUE(fs::is_symlink(dir.file("link.tmp-abcdef")));
  EXPECT_TRUE(fs::exists(dir.file("sub.tmp-abcdef") + "/deep.tmp-abcdef"));
  // A missing directory is no error and counts as nothing removed.
  EXPECT_EQ(remove_temporary_siblings(dir.file("missing")), 0u);

  // The same names, for one file only.
  EXPECT_TRUE(is_temporary_sibling_of("state.json.tmp-a1b2c3", "state.json"));
  // The part before .tmp- must equal the given name in full: one letter more or less in front is
  // refused.
  EXPECT_FALSE(is_temporary_sibling_of("xstate.json.tmp-a1b2c3", "state.json"));
  EXPECT_FALSE(is_temporary_sibling_of("tate.json.tmp-a1b2c3", "state.json"));
  EXPECT_FALSE(is_temporary_sibling_of("state.json.tmp-A1B2C3", "state.json"));
  EXPECT_FALSE(is_temporary_sibling_of("state.json", "state.json"));
}

// Closing an older tree: the caller's own files and the directory lose
// every group and other permission; a link is neither followed nor changed,
// a file with a second name elsewhere keeps its mode, and so does a file
// under a name the caller does not write.
TEST(FileTest, MakesFilesAndDirectoriesPrivateWithoutFollowingLinks) {
  ostrane_test::TempDir dir;
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    // lstat reports a link itself instead of its target. A failed call gives 0, which differs from
    // every mode expected below.
    return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
  };
  const std::string tree = dir.file("tree");
  fs::create_directory(tree);
  // Set explicitly because the umask affects the mode at creation.
  fs::permissions(tree, fs::perms(0755));
  std::ofstream(tree + "/a.json") << "x";
  fs::permissions(tree + "/a.json", fs::perms(0644));
  std::ofstream(dir.file("outside")) << "x";
  fs::permissions(dir.file("outside"), fs::perms(0644));
  fs::create_symlink(dir.file("outside"), tree + "/link.json");
  fs::create_directory(tree + "/sub");
  fs::permissions(tree + "/sub", fs::perms(0755));
  std::ofstream(dir.file("linked")) << "x";
  fs::permissions(dir.file("linked"), fs::perms(0644));
  // Both names share one inode, so a mode change through b.json would also reach "linked" outside
  // the tree.
  fs::create_hard_link(dir.file("linked"), tree + "/b.json");
  std::ofstream(tree + "/notes.txt") << "x";
  fs::permissions(tree + "/notes.txt", fs::perms(0644));

  EXPECT_EQ(make_private_directory(tree), 0);
  // Of the three names ending in .json only a.json changes: link.json is a symbolic link and
  // b.json has a second name. The filter leaves out notes.txt and sub.
  EXPECT_EQ(make_private_files_in(tree, [](std::string_view name) { return name.ends_with(".json"); }), 1u);
  EXPECT_EQ(mode_of(tree), 0700u);
  EXPECT_EQ(mode_of(tree + "/a.json"), 0600u);
  EXPECT_EQ(mode_of(dir.file("outside")), 0644u);
  EXPECT_EQ(mode_of(dir.file("linked")), 0644u);
  EXPECT_EQ(make_private_file(tree + "/b.json"), EMLINK);
  EXPECT_EQ(mode_of(dir.file("linked")), 0644u);
  EXPECT_EQ(mode_of(tree + "/notes.txt"), 0644u);
  EXPECT_EQ(mode_of(tree + "/sub"), 0755u);  // one level, files only
  EXPECT_EQ(make_private_file(tree + "/link.json"), ELOOP);
  EXPECT_EQ(mode_of(dir.file("outside")), 0644u);
  EXPECT_EQ(make_private_file(tree + "/none"), ENOENT);
  // Missing parents are created too, here "new" before "deeper".
  EXPECT_EQ(make_private_directory(dir.file("new/deeper")), 0);
  EXPECT_EQ(mode_of(dir.file("new/deeper")), 0700u);
}

}  // namespace
}  // namespace common
