// The active-artifact pointer as a pair: what the server writes reads back
// as the same artifact, what an operator may have left there parses by the
// line rules, and every error names the file without the directory.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/admin/active_pointer.h"
#include "tests/support/temp_dir.h"

namespace ostrane::admin {

// GoogleTest finds this by argument-dependent lookup, so it must stay in ActivePointer's namespace
// and outside the unnamed one. PrintToString escapes control characters, which makes a stray
// carriage return visible in a failure message.
void PrintTo(const ActivePointer& p, std::ostream* out) {
  *out << testing::PrintToString(p.artifact_id) << " / " << testing::PrintToString(p.file_path);
}

namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string,
// the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing pointer is a success holding no value, not an error; callers must tell the two apart.
TEST(ActivePointerTest, WhatIsWrittenReadsBackPrivate) {
  ostrane_test::TempDir dir;
  const std::string path = active_pointer_path(dir.path());
  EXPECT_EQ(path, dir.file("active_graph_artifact.txt"));

  auto none = read_active_pointer(dir.path());
  ASSERT_TRUE(none.ok()) << none.error().what();
  EXPECT_FALSE(none->has_value()) << "no pointer before the first write";

  // Both rounds write to the same directory. The second path is shorter than the first, so bytes
  // left over from the first write would show in the comparison. The id with a space shows that
  // only the line feed separates the fields.
  for (const auto& [id, file, why] : std::vector<std::tuple<std::string, std::string, PointerWrite>>{
           {"g1", dir.file("graph_artifacts/g1-routing_graph.bin"), PointerWrite::activation},
           {"p 0", "relative/p0.json", PointerWrite::rollback},  // a rewrite replaces the whole file
       }) {
    GraphArtifactMeta meta;
    meta.artifact_id = id;
    meta.file_path = file;
    ASSERT_TRUE(write_active_pointer(dir.path(), meta, why).ok()) << id;
    EXPECT_EQ(read_file(path), id + "\n" + file) << "no line feed after the path";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits; 0600 must hold after the rewrite as well as after the
    // first write.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << id;

    auto text = read_active_pointer(dir.path());
    ASSERT_TRUE(text.ok() && text->has_value()) << id;
    // Reading and parsing are separate steps: the reader hands back raw text inside a result and
    // an optional, hence the two dereferences.
    EXPECT_EQ(parse_active_pointer(**text), (ActivePointer{id, file}));
  }
}

// The first line is the id, the second the path, and later lines are ignored. A carriage return is
// dropped when a line feed directly follows it. "g\n" has no second line and fails, while "g\n\n"
// has an empty one and parses.
TEST(ActivePointerTest, LineRules) {
  struct Case {
    std::string text;
    std::optional<ActivePointer> pointer;
  };
  const std::vector<Case> cases = {
      {"g\n/a.bin", ActivePointer{"g", "/a.bin"}},
      {"g\r\n/a.bin\r\n", ActivePointer{"g", "/a.bin"}},
      {"g\r\n/a.bin\n", ActivePointer{"g", "/a.bin"}},
      {"g\n/a.bin\r", ActivePointer{"g", "/a.bin\r"}},  // a lone carriage return stays in the line
      {"g\r/a.bin\n", std::nullopt},                    // ... and ends none
      {"g\n/a.bin\nmore\nlines", ActivePointer{"g", "/a.bin"}},
      {"g\n\n", ActivePointer{"g", ""}},  // an empty second line is still the path
      {"\n\n", ActivePointer{"", ""}},
      {"g\n", std::nullopt},
      {"g", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_active_pointer(c.text), c.pointer) << testing::PrintToString(c.text);
}

TEST(ActivePointerTest, ErrorsNameTheFileAlone) {
  ostrane_test::TempDir dir;
  GraphArtifactMeta meta;
  meta.artifact_id = "g1";
  meta.file_path = "/g1.bin";
  const std::string missing = dir.file("no such dir");
  // The parent directory does not exist, so the write fails with the system's error as root cause.
  // The PointerWrite value picks the outer message, as the rollback call below shows.
  auto written = write_active_pointer(missing, meta, PointerWrite::activation);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().what(), "Failed to write active_graph_artifact.txt");
  EXPECT_EQ(written.error().root_cause(), "No such file or directory (os error 2)");
  auto rolled_back = write_active_pointer(missing, meta, PointerWrite::rollback);
  ASSERT_FALSE(rolled_back.ok());
  EXPECT_EQ(rolled_back.error().what(), "Failed to update active_graph_artifact.txt during rollback");

  // A directory in the pointer's place exists but cannot be read as a file, so it must give an
  // error rather than the empty result of a missing pointer.
  std::filesystem::create_directory(active_pointer_path(dir.path()));
  auto unreadable = read_active_pointer(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().what(), "Failed reading active_graph_artifact.txt: not a regular file");
  EXPECT_EQ(unreadable.error().kind(), common::ErrorKind::internal);

  EXPECT_EQ(malformed_active_pointer_message(), "Malformed pointer file active_graph_artifact.txt");
}

}  // namespace
}  // namespace ostrane::admin
