// The recorder on a disk that fills and frees again: the session file's
// descriptor is pointed at /dev/full (every write fails with ENOSPC, as on
// a full disk) and back; and a session whose file cannot be created.
#include "ostrane/telemetry/telemetry_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrane/runtime/runtime.h"
#include "tests/ostrane/telemetry/telemetry_logger_fixture.h"
#include "tests/ostrane/telemetry/telemetry_test_files.h"
#include "tests/support/log_capture.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using telemetry_test::read_file;
using telemetry_test::t0_ms;
using telemetry_test::write_file;

using TelemetryRecorderTest = telemetry_test::TelemetryLoggerTest;

// This process's descriptor open on `path`, or -1.
int descriptor_of(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// Points descriptor `fd` at what `path` opens for writing.
void point_at(int fd, const std::string& path) {
  const int other = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0) << path;
  ASSERT_EQ(::dup2(other, fd), fd);
  ::close(other);
}

// A record that cannot be written is not counted, so the session lists what
// its file holds; one ERROR says so for the session, not one per record,
// and the status says so while it lasts. When there is room again the
// drive goes on, its records following the last one written.
TEST_F(TelemetryRecorderTest, RecordsThatCannotBeWrittenAreNotCounted) {
  ostrane_test::LogCapture log("ostrane::telemetry_logger", "error");
  open();
  const std::optional<std::string> id = start("drive").session_id;
  ASSERT_TRUE(id);
  const std::string path = file(*id + ".tlm");
  const auto tick_at = [this](int64_t offset_ms) {
    now_ms = t0_ms + offset_ms;
    tick();
  };
  tick_at(100);
  const int fd = descriptor_of(path);
  ASSERT_GE(fd, 0);

  point_at(fd, "/dev/full");
  for (const int64_t at : {200, 300, 400}) tick_at(at);
  const SessionStatus full = status();
  EXPECT_EQ(full.meta.sample_count, 1);
  EXPECT_EQ(full.recording_failure, "No space left on device (os error 28)");
  EXPECT_EQ(status_label(full), "drive [recording failed: No space left on device (os error 28)]");
  const std::vector<std::string> one_error{"ERROR Telemetry records not written; the session goes on"};
  EXPECT_EQ(log.lines(), one_error);
  ASSERT_FALSE(log.events().empty());
  EXPECT_EQ(log.events()[0].fields["path"], path);

  point_at(fd, path);
  for (const int64_t at : {500, 600}) tick_at(at);
  const SessionStatus again = status();
  EXPECT_EQ(again.meta.sample_count, 3);
  EXPECT_EQ(again.recording_failure, "");
  EXPECT_EQ(status_label(again), "drive");
  point_at(fd, "/dev/full");
  tick_at(700);
  point_at(fd, path);
  EXPECT_EQ(log.lines(), one_error);

  EXPECT_EQ(stop(), id);
  EXPECT_EQ(find(*id)->sample_count, 3);
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 3 * tlm_record_bytes);
  std::vector<int64_t> times;
  for (size_t at = 0; at < bytes.size(); at += tlm_record_bytes) {
    times.push_back(decode_tlm_sample(reinterpret_cast<const uint8_t*>(bytes.data()) + at).unix_ms);
  }
  EXPECT_EQ(times, (std::vector<int64_t>{t0_ms + 100, t0_ms + 500, t0_ms + 600}));
}

// A session whose file cannot be created (here its directory is gone, a
// file in its place) is not started: StartSession answers "open session
// file" and nothing is recording.
TEST_F(TelemetryRecorderTest, ASessionWhoseFileCannotBeCreatedIsNotStarted) {
  open();
  fs::remove_all(dir());
  write_file(dir(), "not a directory");
  const StartSessionOutcome started = start("drive");
  EXPECT_FALSE(started.session_id);
  EXPECT_EQ(started.failure, "open session file");
  tick();
  EXPECT_FALSE(status().active);
}

}  // namespace
}  // namespace ostrane
