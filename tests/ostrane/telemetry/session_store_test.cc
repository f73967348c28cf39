// The session store on a full disk, through the logger: a prune over the
// threshold and a delete free it, though removing comes last. The disk is
// full while one session's file holds more than a few records: every index
// write fails then as a full disk fails it (ENOSPC).
#include "ostrane/telemetry/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "ostrane/runtime/runtime.h"
#include "tests/ostrane/telemetry/telemetry_logger_fixture.h"
#include "tests/ostrane/telemetry/telemetry_test_files.h"
#include "tests/support/log_capture.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using telemetry_test::read_file;
using telemetry_test::write_file;

// The first sessions the fixture's clock starts, a second apart.
const std::string first_id = "20231114T221320";
const std::string second_id = "20231114T221321";

class SessionStoreTest : public telemetry_test::TelemetryLoggerTest {
 protected:
  // What the index on disk named, and the size of the file that fills the
  // disk, when a write went ahead after one was refused.
  struct Seen {
    std::vector<std::string> index_ids;
    uintmax_t filler_bytes = 0;
  };

  // The index write hook of a disk that `filler` fills while it holds more
  // than ten records.
  std::function<void()> full_disk() {
    return [this] {
      std::error_code ec;
      const uintmax_t bytes = fs::file_size(filler, ec);
      if (!ec && bytes > 10 * tlm_record_bytes) {
        ++refused;
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
      }
      if (refused == 0) return;
      Seen s{ids(parse_session_index(read_file(file("sessions.json"))).value()), ec ? 0 : bytes};
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    };
  }
  // The session's file made to fill the disk: its own record, many times.
  void fill(const std::string& path) {
    const std::string record = read_file(path);
    ASSERT_EQ(record.size(), tlm_record_bytes);
    std::string filled;
    for (int i = 0; i < 700; ++i) filled += record;
    write_file(path, filled);
  }
  // A drive: started, one record, stopped (the stop must succeed).
  std::string drive(const std::string& label) {
    const std::optional<std::string> id = start(label).session_id;
    EXPECT_TRUE(id) << label;
    tick();
    EXPECT_EQ(stop(), id) << label;
    now_ms += 1000;
    return id.value_or("none");
  }
  static std::vector<std::string> ids(const std::vector<SessionMeta>& sessions) {
    std::vector<std::string> out;
    for (const SessionMeta& m : sessions) out.push_back(m.session_id);
    return out;
  }
  // The labels listed after a restart, newest first.
  std::vector<std::string> labels_after_restart() {
    open();
    std::vector<std::string> labels;
    for (const SessionMeta& m : list(0).sessions) labels.push_back(m.label);
    return labels;
  }
  size_t warnings_of_freeing(const ostrane_test::LogCapture& log) {
    size_t n = 0;
    for (const std::string& line : log.lines()) {
      n += line.starts_with("WARN Telemetry storage full: the files of the sessions chosen to go are emptied") ? 1 : 0;
    }
    return n;
  }

  std::string filler;
  std::atomic<int> refused{0};
  std::mutex mu;
  std::vector<Seen> seen;  // guarded by mu
};

// An old indexed session fills the disk while the total is over the
// threshold: the stop that prunes it empties its file first, writes the
// index without it, then removes the file, and says so. The three drives
// after it stop, and a restart lists them with their labels.
TEST_F(SessionStoreTest, APruneOverTheThresholdFreesAFullDisk) {
  ostrane_test::LogCapture log("ostrane::telemetry_logger", "info");
  filler = file(first_id + ".tlm");
  open(20'000, full_disk());
  ASSERT_EQ(drive("old"), first_id);
  fill(filler);

  const std::string one = drive("one");
  EXPECT_EQ(refused, 1);
  EXPECT_FALSE(find(first_id));
  EXPECT_FALSE(fs::exists(filler));
  {
    // A cut before the write that freed the disk leaves the old entry with
    // an empty file.
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].index_ids, std::vector<std::string>{first_id});
    EXPECT_EQ(seen[0].filler_bytes, 0u);
  }
  EXPECT_EQ(warnings_of_freeing(log), 1u);
  drive("two");
  drive("three");
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_FALSE(fs::exists(filler));
}

// The one call a user has to make room: deleting the session that fills
// the disk empties its file, writes the index without it, then removes the
// file. The session kept beside it keeps its file, and the next drive
// stops and is listed after a restart.
TEST_F(SessionStoreTest, DeletingTheSessionThatFillsTheDiskFreesIt) {
  ostrane_test::LogCapture log("ostrane::telemetry_logger", "info");
  filler = file(second_id + ".tlm");
  open(telemetry_prune_threshold_bytes, full_disk());
  ASSERT_EQ(drive("kept"), first_id);
  ASSERT_EQ(drive("big"), second_id);
  fill(filler);

  const common::Result<bool> deleted = rt.block_on([this] { return logger->delete_session(second_id); });
  ASSERT_TRUE(deleted.ok()) << deleted.error().debug();
  EXPECT_TRUE(deleted.value());
  EXPECT_EQ(refused, 1);
  EXPECT_FALSE(find(second_id));
  EXPECT_FALSE(fs::exists(filler));
  EXPECT_EQ(fs::file_size(file(first_id + ".tlm")), tlm_record_bytes);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].index_ids, (std::vector<std::string>{first_id, second_id}));
    EXPECT_EQ(seen[0].filler_bytes, 0u);
  }
  EXPECT_EQ(warnings_of_freeing(log), 1u);
  drive("next");
  EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"next", "kept"}));
}

}  // namespace
}  // namespace ostrane
