// Whether a file named like a session is a recording: every record the
// recorder's own builder makes is well formed, a first record agrees with
// the id whatever the clock said, and the reader stops at the first record
// the recorder cannot have written or at a tail of zeros.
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
#include "esp32can-client/protocol.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/telemetry/active_session.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

// The records the recorder's own builder makes over a drive of `ticks`
// ticks, the vehicle's and the fix's values all `value` (NaN, infinities,
// off the globe) and every combination of the vehicle flags, with the
// snapshot and the fix there, absent or not valid in turn: whatever the
// bridge and the GPS can send.
std::vector<TlmSample> built_records(int64_t start_ms, float value, size_t ticks) {
  ActiveSession session;
  std::vector<TlmSample> out;
  for (size_t i = 0; i < ticks; ++i) {
    esp32can_client::VehicleState v;
    for (float* f : {&v.soc_percent, &v.fast_value_2, &v.pack_voltage_v, &v.pack_current_a, &v.fast_value_6,
                     &v.slow_value_5, &v.speed_kmh, &v.odometer_km, &v.pack_power_kw}) {
      *f = value;
    }
    const unsigned bits = unsigned(i);
    v.is_driving = bits & 1;
    v.slow_flag_1 = bits & 2;
    v.slow_flag_2 = bits & 4;
    v.slow_flag_3 = bits & 8;
    v.slow_flag_4 = bits & 16;
    v.is_charging = bits & 32;
    GpsFix fix;
    fix.latitude = fix.longitude = double(value) * 3;  // beyond ±90 and ±180 for large values
    fix.altitude_m = fix.speed_kmh = fix.heading_deg = value;
    fix.unix_ms = start_ms + int64_t(i / 2) * 100;  // new every other tick
    fix.valid = (i % 3) != 0;
    const bool with_vehicle = (i % 5) != 4;
    const bool with_fix = (i % 7) != 6;
    out.push_back(build_record(start_ms + int64_t(i) * 100, with_vehicle ? &v : nullptr, with_fix ? &fix : nullptr,
                               session));
  }
  return out;
}

const float built_values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 95.0f, -1e30f, 0.0f, -0.0f};

TEST(SessionRecordCheckTest, EveryRecordTheRecorderBuildsIsWellFormed) {
  for (float value : built_values) {
    const std::vector<TlmSample> records = built_records(1'700'000'000'000, value, 128);
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_TRUE(record_well_formed(records[i])) << "value " << value << ", tick " << i;
      EXPECT_FALSE(record_all_zero(records[i])) << "value " << value << ", tick " << i;
    }
  }
}

TEST(SessionRecordCheckTest, BytesTheRecorderNeverSetsAreNotWellFormed) {
  struct Case {
    const char* name;
    std::function<void(TlmSample&)> change;
  };
  const Case cases[] = {
      {"a sample flag never set", [](TlmSample& s) { s.sample_flags |= 8; }},
      {"a vehicle flag never set", [](TlmSample& s) { s.vehicle_flags |= 0x20; }},
      {"reserved byte 93", [](TlmSample& s) { s.reserved_93 = 1; }},
      {"reserved byte 95", [](TlmSample& s) { s.reserved_95 = 0x80; }},
      {"charging without a vehicle", [](TlmSample& s) { s.sample_flags = tlm_flag_charging; s.vehicle_flags = 0; }},
      {"vehicle flags without a vehicle", [](TlmSample& s) { s.sample_flags = 0; s.vehicle_flags = 1; }},
  };
  for (const Case& c : cases) {
    TlmSample s = built_records(1'700'000'000'000, 1.0f, 1).front();
    ASSERT_TRUE(record_well_formed(s));
    c.change(s);
    EXPECT_FALSE(record_well_formed(s)) << c.name;
  }
  EXPECT_TRUE(record_all_zero(TlmSample{}));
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

TEST_F(SessionRecordCheckFileTest, EveryBuiltRecordIsReadBack) {
  // Records built over values the bridge or the GPS can send, NaN from the
  // first record on: all of them, as the stream gives them.
  constexpr int64_t id = 1'700'006'400;
  for (float value : built_values) {
    const std::vector<TlmSample> records = built_records(id * 1000, value, 300);
    std::string drive;
    std::vector<int64_t> want;
    for (const TlmSample& s : records) {
      drive += bytes_of(s);
      want.push_back(s.unix_ms);
    }
    const Read r = read(drive, id);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.times_ms, want) << "value " << value;
  }
}

TEST_F(SessionRecordCheckFileTest, AZeroTailEndsTheReadingAtItsStart) {
  constexpr int64_t id = 1'700'006'400;
  std::string drive;
  std::vector<int64_t> want;
  for (const TlmSample& s : built_records(id * 1000, 10.0f, 10)) {
    drive += bytes_of(s);
    want.push_back(s.unix_ms);
  }
  // 4 KiB of zeros written, and an 8 GiB hole: the records alone, and no
  // more than a chunk of the zeros read.
  const Read written = read(drive + std::string(4096, '\0'), id);
  EXPECT_EQ(written.times_ms, want);
  const Read sparse = read(drive, id, off_t{8} << 30);
  EXPECT_TRUE(sparse.ok);
  EXPECT_EQ(sparse.times_ms, want);
  EXPECT_LE(sparse.read_to, off_t((want.size() + 4) * tlm_record_bytes));
}

TEST_F(SessionRecordCheckFileTest, TimesThatStepStayAndTheFirstMalformedRecordEndsTheReading) {
  // A 1970 clock that a time fix steps to 2023, then a correction back.
  constexpr int64_t id = 1'000;
  const std::vector<int64_t> times = {1'000'000, 1'000'100, 1'700'000'000'000, 1'699'999'880'000, 1'699'999'880'100};
  std::string drive;
  for (int64_t t : times) drive += bytes_of(built_records(t, 1.0f, 1).front());
  const Read whole = read(drive + std::string(50, 'x'), id);
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.times_ms, times);

  // A 1 GiB file whose third record no recorder writes: reading stops in
  // the chunk that holds it.
  TlmSample bad = built_records(1'000'200, 1.0f, 1).front();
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
