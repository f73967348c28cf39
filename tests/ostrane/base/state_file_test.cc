// Reading a state file only as the server writes it.
#include "ostrane/base/state_file.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on to read it.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The limit of 16 bytes is inclusive: 16 spaces are read and 17 are refused. A missing file is a
// success without text, which differs from an empty file, a success with the text "".
TEST(StateFileTest, ReadsOnlyAFileTheServerCanHaveWritten) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("state.json");
  write_file(dir.file("good.json"), "{}");
  struct Case {
    const char* name;
    // Run from the loop rather than while the table is built, since the cases all use the same
    // path and each needs it cleared first.
    std::function<void()> make;
    std::optional<std::string> text;  // none: no state
    std::string error;                // empty: read
  };
  const Case cases[] = {
      {"missing", [] {}, std::nullopt, ""},
      {"file", [&] { write_file(path, "{\"a\": 1}"); }, "{\"a\": 1}", ""},
      {"empty file", [&] { write_file(path, ""); }, "", ""},
      {"at the limit", [&] { write_file(path, std::string(16, ' ')); }, std::string(16, ' '), ""},
      {"directory", [&] { fs::create_directory(path); }, std::nullopt, "not a regular file"},
      // A plain open for reading would wait for a writer.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, std::nullopt, "not a regular file"},
      {"link to a good file", [&] { fs::create_symlink(dir.file("good.json"), path); }, std::nullopt,
       "a symbolic link (not followed)"},
      {"dangling link", [&] { fs::create_symlink(dir.file("none"), path); }, std::nullopt,
       "a symbolic link (not followed)"},
      {"too large", [&] { write_file(path, std::string(17, ' ')); }, std::nullopt, "file is larger than 16 bytes"},
      {"not UTF-8", [&] { write_file(path, "\"\xff\""); }, std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // A case may leave a directory behind, which needs a recursive removal. For a symbolic link
    // only the link goes, so good.json stays for later cases, and a path that does not exist is no
    // error.
    fs::remove_all(path);
    c.make();
    const common::Result<std::optional<std::string>> got = read_state_file(path, 16);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().what(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().what();
    // Compares optionals, so "missing" matches only an absent text and "empty file" only a
    // present, empty one.
    EXPECT_EQ(*got, c.text) << c.name;
  }
}

// The same file parsed as it is read: what read_state_file refuses is a
// read failure with its text, and so are bytes that are not UTF-8 met on
// the way; what the parser or the element sink refuses is a parse failure.
TEST(StateFileTest, ParsedAsItIsRead) {
  ostrane_test::TempDir dir;
  const std::string path = dir.file("state.json");
  write_file(dir.file("good.json"), "{}");
  using Step = StateFileFailure::Step;
  struct Case {
    const char* name;
    std::function<void()> make;
    // What is left of the document once the elements of "a" have gone to the sink: {"a": [1, 2],
    // "b": 3} leaves "a" as an empty array and "b" untouched.
    std::optional<std::string> rest;  // none: no state
    // Compared only when an error is expected; for the other cases the value has no effect.
    Step step = Step::read;
    std::string error;  // empty: parsed
  };
  // The text of "not JSON" is 9 bytes long, so its error at column 10 points just past the end of
  // the input.
  const Case cases[] = {
      {"missing", [] {}, std::nullopt, Step::read, ""},
      {"file", [&] { write_file(path, R"({"a": [1, 2], "b": 3})"); }, R"({"a":[],"b":3})", Step::read, ""},
      {"directory", [&] { fs::create_directory(path); }, std::nullopt, Step::read, "not a regular file"},
      {"link", [&] { fs::create_symlink(dir.file("good.json"), path); }, std::nullopt, Step::read,
       "a symbolic link (not followed)"},
      {"too large", [&] { write_file(path, std::string(65, ' ')); }, std::nullopt, Step::read,
       "file is larger than 64 bytes"},
      {"not UTF-8", [&] { write_file(path, "{\"a\": [\"\xff\"]}"); }, std::nullopt, Step::read,
       "stream did not contain valid UTF-8"},
      {"not JSON", [&] { write_file(path, "{\"a\": [1,"); }, std::nullopt, Step::parse,
       "parse error at line 1, column 10: syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"refused by the sink", [&] { write_file(path, R"({"a": [1, 7]})"); }, std::nullopt, Step::parse,
       "element 1 refused"},
  };
  for (const Case& c : cases) {
    fs::remove_all(path);
    c.make();
    // New for each case, so that elements taken before a refusal cannot show up in a later one.
    std::vector<int> elements;
    auto got = parse_state_file(path, 64, common::JsonStreamedArray{"a"},
                                [&](size_t index, nlohmann::json element) -> common::Result<void> {
                                  // The index counts from zero: in [1, 7] the refused 7 is element
                                  // 1.
                                  if (element == 7) return common::Error("element " + std::to_string(index) + " refused");
                                  elements.push_back(element.get<int>());
                                  return common::Ok{};
                                }, 1024);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().step, c.step) << c.name;
      EXPECT_EQ(got.error().error.what(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().error.what();
    EXPECT_EQ(got->has_value(), c.rest.has_value()) << c.name;
    if (c.rest) {
      EXPECT_EQ((*got)->dump(), *c.rest) << c.name;
      EXPECT_EQ(elements, (std::vector<int>{1, 2})) << c.name;
    }
  }
}

// Root reads a file of mode 000 anyway: as root the read runs in a child
// that has given up root for the unprivileged "nobody" ids.
TEST(StateFileTest, AFileWithoutReadPermissionIsUnreadable) {
  ostrane_test::TempDir dir;
  // Others may pass through the directory but not list it. Without this the "nobody" child could
  // be stopped at the directory, with the same error text, and the file's own mode would go
  // untested.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string path = dir.file("state.json");
  write_file(path, "{}");
  // Done after the write, because without root a file of mode 000 could not be opened for writing.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Returns a bool instead of using EXPECT, since a failure recorded in the forked child would not
  // reach the parent; the exit code carries the answer.
  const auto unreadable = [&path] {
    const common::Result<std::optional<std::string>> got = read_state_file(path, 16);
    return !got.ok() && got.error().what() == "Permission denied (os error 13)";
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(unreadable());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    // The groups and the group id go first, while the process is still root; after setuid it would
    // no longer be allowed to change them. Exit code 2 means the ids could not be dropped, apart
    // from 0 and 1 for the result, and _exit skips the destructors and exit handlers copied from
    // the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    ::_exit(unreadable() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "root here cannot give up its ids";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ostrane
