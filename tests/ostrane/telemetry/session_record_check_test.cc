// Whether a file named like a session is a recording: well-formed records,
// a first record that agrees with the id whatever the clock said, and a
// reader that stops at the first record the recorder cannot have written.
#include "ostrane/telemetry/session_record_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/file.h"
#include "ostrane/telemetry/session_file_name.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

// A record as the recorder writes one with a new fix and a vehicle.
TlmSample recorded(int64_t unix_ms) {
  TlmSample s;
  s.unix_ms = unix_ms;
  s.lat = -90.0;
  s.lon = 180.0;
  s.pack_power_kw = -50.0f;
  s.sample_flags = tlm_flag_new_fix | tlm_flag_vehicle | tlm_flag_charging;
  s.vehicle_flags = 0x1f;
  return s;
}

TEST(SessionRecordCheckTest, WellFormedIsWhatTheRecorderCanWrite) {
  struct Case {
    const char* name;
    std::function<void(TlmSample&)> change;
    bool want;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"as recorded", [](TlmSample&) {}, true},
      {"a 1970 time", [](TlmSample& s) { s.unix_ms = 5; }, true},
      {"no vehicle, no fix, off the globe", [nan](TlmSample& s) {
         s.sample_flags = 0;
         s.vehicle_flags = 0;
         s.lat = 1000.0;
         s.lon = nan;
       }, true},
      {"new fix off the globe", [](TlmSample& s) { s.lat = 90.001; }, false},
      {"new fix at no longitude", [nan](TlmSample& s) { s.lon = nan; }, false},
      {"infinite power", [](TlmSample& s) { s.pack_power_kw = std::numeric_limits<float>::infinity(); }, false},
      {"no power at all", [](TlmSample& s) { s.pack_power_kw = std::nanf(""); }, false},
      {"a sample flag never set", [](TlmSample& s) { s.sample_flags |= 8; }, false},
      {"a vehicle flag never set", [](TlmSample& s) { s.vehicle_flags = 0x20; }, false},
      {"reserved byte 93", [](TlmSample& s) { s.reserved_93 = 1; }, false},
      {"reserved byte 95", [](TlmSample& s) { s.reserved_95 = 0x80; }, false},
      {"charging without a vehicle", [](TlmSample& s) { s.sample_flags = tlm_flag_charging; s.vehicle_flags = 0; }, false},
      {"vehicle flags without a vehicle", [](TlmSample& s) { s.sample_flags = 0; s.vehicle_flags = 1; }, false},
  };
  for (const Case& c : cases) {
    TlmSample s = recorded(1'700'000'000'000);
    c.change(s);
    EXPECT_EQ(record_well_formed(s), c.want) << c.name;
  }
}

// The recorder takes its id's second when it starts, or one of the next 63
// while those are in use, and its first record moments before or after.
TEST(SessionRecordCheckTest, TheFirstRecordAgreesWithTheIdWhateverTheClockSaid) {
  struct Case {
    const char* name;
    int64_t id_second;
    int64_t first_ms;
    bool want;
  };
  constexpr int64_t s = 1'700'006'400;  // 2023-11-15T00:00:00Z
  constexpr int64_t earliest_ms = (s - 63) * 1000 - max_start_to_first_record_ms;
  constexpr int64_t after_ms = (s + 1) * 1000 + max_start_to_first_record_ms;
  const Case cases[] = {
      {"in the id's second", s, s * 1000 + 999, true},
      {"a start 63 seconds before a later id", s, (s - 63) * 1000, true},
      {"the earliest read", s, earliest_ms, true},
      {"before it", s, earliest_ms - 1, false},
      {"the latest read", s, after_ms - 1, true},
      {"after it", s, after_ms, false},
      {"a 1970 clock", 1'000, 1'000'050, true},
      {"the epoch for a 1970 id", 0, 0, true},
      {"a 2023 id, a first record of zeros", s, 0, false},
      {"a 1970 id, a first record of today", 1'000, s * 1000, false},
      {"no time at all", s, std::numeric_limits<int64_t>::min(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(first_record_agrees_with_id(c.first_ms, c.id_second), c.want) << c.name;
}

class SessionRecordCheckFileTest : public ::testing::Test {
 protected:
  // The times of the records for_each_recorded_sample gives from a file of
  // `bytes` (grown with zeros to `size` when larger) of the id `id_second`,
  // and how far it read. Chunks of 4 records.
  struct Read {
    bool ok = false;
    std::vector<int64_t> times_ms;
    off_t read_to = 0;
  };
  Read read(const std::string& bytes, int64_t id_second, off_t size = 0) {
    const std::string path = tmp.file("s.tlm");
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(out, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    if (size > off_t(bytes.size())) {
      EXPECT_EQ(::ftruncate(out, size), 0);  // sparse
    }
    ::close(out);
    auto fd = common::open_regular_file(path);
    Read r;
    if (!fd.ok()) {
      ADD_FAILURE() << path;
      return r;
    }
    r.ok = for_each_recorded_sample(fd->get(), id_second, 4, [&r](const TlmSample& s) { r.times_ms.push_back(s.unix_ms); });
    r.read_to = ::lseek(fd->get(), 0, SEEK_CUR);
    return r;
  }
  static std::string bytes_of(const TlmSample& s) {
    const TlmRecordBytes b = encode_tlm_sample(s);
    return std::string(b.begin(), b.end());
  }

  ostrane_test::TempDir tmp;
};

TEST_F(SessionRecordCheckFileTest, TimesThatStepStayAndTheFirstMalformedRecordEndsTheReading) {
  // A 1970 clock that a time fix steps to 2023, then a correction back.
  constexpr int64_t id = 1'000;
  const std::vector<int64_t> times = {1'000'000, 1'000'100, 1'700'000'000'000, 1'699'999'880'000, 1'699'999'880'100};
  std::string drive;
  for (int64_t t : times) drive += bytes_of(recorded(t));
  const Read whole = read(drive + std::string(50, 'x'), id);
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.times_ms, times);

  // A 1 GiB file whose third record no recorder writes: reading stops in
  // the chunk that holds it.
  TlmSample bad = recorded(1'000'200);
  bad.sample_flags = 0xff;
  const Read cut = read(drive.substr(0, 2 * tlm_record_bytes) + bytes_of(bad), id, off_t{1} << 30);
  EXPECT_TRUE(cut.ok);
  EXPECT_EQ(cut.times_ms, std::vector<int64_t>(times.begin(), times.begin() + 2));
  EXPECT_LE(cut.read_to, off_t(4 * tlm_record_bytes));

  // Named for 2023 and holding zeros: nothing, and no more than a chunk read.
  const Read zeros = read("", 1'700'006'400, off_t{1} << 30);
  EXPECT_TRUE(zeros.ok);
  EXPECT_TRUE(zeros.times_ms.empty());
  EXPECT_LE(zeros.read_to, off_t(4 * tlm_record_bytes));

  // A well-formed first record that disagrees with the id.
  EXPECT_TRUE(read(drive, 1'700'006'400).times_ms.empty());
}

}  // namespace
}  // namespace ostrane
