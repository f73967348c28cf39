// The telemetry logger in process, with a manual clock and ticks driven by
// the test: record and index bytes, the computed fields, the
// automatic-recording rules, deletes and prunes as the index on disk sees
// them, the session limit, session ids (a deleted one free again once its
// delete is written) and index writes that never hold up the recorder. The
// index format, recovery and the pruning pass have test files of their own.
#include "ostrane/telemetry/telemetry_logger.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "esp32can-client/protocol.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/session_recovery.h"
#include "ostrane/telemetry/session_summary.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_files.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "tests/ostrane/telemetry/telemetry_logger_fixture.h"
#include "tests/ostrane/telemetry/telemetry_test_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using esp32can_client::VehicleState;
namespace fs = std::filesystem;

using telemetry_test::read_file;
using telemetry_test::t0_ms;
using telemetry_test::write_file;

template <class T>
T at(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

using telemetry_test::TelemetryLoggerTest;

TEST_F(TelemetryLoggerTest, ManualSessionWritesExactRecordsAndIndex) {
  ostrane_test::LogCapture log("ostrane::telemetry_logger", "info");
  open();
  const StartSessionOutcome started = start("bench", {"a", "b"});
  ASSERT_EQ(started.session_id, "20231114T221320");
  EXPECT_EQ(start("again").failure, "Session already active");

  // No vehicle, no fix: the absent values from offset 36 on.
  now_ms = t0_ms + 100;
  tick();
  // A vehicle and a fix that is not valid: the fix's values, bit 0 clear.
  VehicleState v;
  v.speed_kmh = 36.0f;
  v.soc_percent = 81.5f;
  v.fast_value_2 = 2.5f;
  v.pack_voltage_v = 355.0f;
  v.pack_current_a = -12.0f;
  v.pack_power_kw = 10.0f;
  v.odometer_km = 12345.5f;
  v.fast_value_6 = 6.0f;
  v.slow_value_5 = 5.0f;
  v.is_driving = true;
  v.is_charging = true;
  v.slow_flag_2 = true;
  v.slow_flag_4 = true;
  set_vehicle(v);
  gps->replace(GpsFix{47.5, 8.25, t0_ms, 410.5f, 35.0f, 271.0f, 3.0f, 7, false});
  now_ms = t0_ms + 300;
  tick();

  const std::string bytes = read_file(file("20231114T221320.tlm"));
  ASSERT_EQ(bytes.size(), 2 * tlm_record_bytes);
  struct Field {
    size_t offset;
    char kind;  // 'q' i64, 'd' f64, 'f' f32, 'b' byte
    double want0, want1;
  };
  for (const Field& f : std::vector<Field>{
           {0, 'q', double(t0_ms + 100), double(t0_ms + 300)},
           {8, 'd', 0.0, 47.5}, {16, 'd', 0.0, 8.25}, {24, 'f', 0.0, 410.5}, {28, 'f', 0.0, 35.0},
           {32, 'f', 0.0, 271.0}, {36, 'f', 0.0, 36.0}, {40, 'f', 0.0, 81.5}, {44, 'f', -1.0, 2.5},
           {48, 'f', -1.0, 355.0}, {52, 'f', -999.0, -12.0}, {56, 'f', 0.0, 10.0}, {60, 'd', -1.0, 12345.5},
           {68, 'f', 0.0, 6.0}, {72, 'f', -1000.0, 5.0}, {76, 'f', 0.0, 0.0},
           // 10 kW at 36 km/h; the mean holds this one value.
           {80, 'f', 0.0, 10000.0f / 36.0f}, {84, 'f', 0.0, 10000.0f / 36.0f},
           // 0 to 36 km/h in 0.2 s.
           {88, 'f', 0.0, 50.0},
           {92, 'b', 0, 2 | 4}, {93, 'b', 0, 0}, {94, 'b', 0, 1 | 4 | 16}, {95, 'b', 0, 0},
       }) {
    for (int record = 0; record < 2; ++record) {
      const size_t o = record * tlm_record_bytes + f.offset;
      const double want = record == 0 ? f.want0 : f.want1;
      double got = 0;
      switch (f.kind) {
        case 'q': got = double(at<int64_t>(bytes, o)); break;
        case 'd': got = at<double>(bytes, o); break;
        case 'f': got = at<float>(bytes, o); break;
        default: got = uint8_t(bytes[o]);
      }
      EXPECT_FLOAT_EQ(got, want) << "record " << record << " offset " << f.offset;
    }
  }
  EXPECT_EQ(decode_tlm_sample(reinterpret_cast<const uint8_t*>(bytes.data()) + tlm_record_bytes).odometer_km, 12345.5);

  now_ms = t0_ms + 5000;
  EXPECT_EQ(stop(), "20231114T221320");
  EXPECT_EQ(stop(), std::nullopt);
  EXPECT_EQ(read_file(file("sessions.json")),
            "[\n"
            "  {\n"
            "    \"session_id\": \"20231114T221320\",\n"
            "    \"label\": \"bench\",\n"
            "    \"tags\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ],\n"
            "    \"start_unix_ms\": 1700000000123,\n"
            "    \"end_unix_ms\": 1700000005123,\n"
            "    \"sample_count\": 2,\n"
            "    \"distance_km\": 0.0,\n"
            "    \"avg_wh_per_km\": 0.0,\n"
            "    \"is_charging_session\": false\n"
            "  }\n"
            "]");
  set_auto_record(true);
  EXPECT_EQ(read_file(file("config.json")), R"({"auto_record_enabled":true})");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Telemetry session started",
                                                    "INFO Telemetry session stopped",
                                                    "INFO TelemetryLogger auto-record set"}));
  EXPECT_EQ(log.events()[0].fields["is_charging"], "false");

  // A restart reads both back.
  logger.reset();
  open();
  EXPECT_TRUE(status().auto_record_enabled);
  EXPECT_EQ(rt.block_on([this] { return logger->list_sessions(0, 0); }).total_count, 1u);
}

// The recorder on a clock that reads 1970 or steps in the middle of a
// drive: the statistics count every record it wrote, and its file, found
// unindexed (as after a kill), is recovered whole.
TEST_F(TelemetryLoggerTest, RecordingsOnAWrongClockAreCountedAndRecoveredWhole) {
  struct Case {
    const char* name;
    int64_t start_ms;
    int64_t step_ms;  // before the sixth of ten ticks
  };
  const Case cases[] = {
      {"a 1970 clock", 16'050, 0},
      {"stepped back two minutes", t0_ms, -120'000},
      {"1970 until a time fix", 60'000, t0_ms},
  };
  open();
  VehicleState v;
  v.pack_power_kw = 10.0f;
  set_vehicle(v);
  for (const Case& c : cases) {
    now_ms = c.start_ms;
    const std::optional<std::string> id = start("drive").session_id;
    ASSERT_TRUE(id) << c.name;
    for (int i = 0; i < 10; ++i) {
      if (i == 5) now_ms += c.step_ms;
      now_ms += 100;
      tick();
    }
    ASSERT_EQ(stop(), id) << c.name;
    const std::string path = file(*id + ".tlm");
    const std::optional<SummaryStats> stats = compute_summary_stats(path);
    ASSERT_TRUE(stats) << c.name;
    EXPECT_NEAR(stats->energy_mj, 10 * 10.0 / 10.0 / 1000.0, 1e-12) << c.name;

    ostrane_test::TempDir after_kill;
    fs::copy_file(path, after_kill.file(*id + ".tlm"));
    SessionStore::Options options;
    options.dir = after_kill.path();
    auto store = SessionStore::open(std::move(options));
    ASSERT_TRUE(store.ok()) << store.error().debug();
    rt.block_on([&store] { return recover_orphaned_sessions(store.value()); });
    const std::vector<SessionMeta> index = load_session_index(after_kill.path()).sessions;
    ASSERT_EQ(index.size(), 1u) << c.name;
    EXPECT_EQ(index[0].sample_count, 10) << c.name;
    EXPECT_EQ(index[0].start_unix_ms, c.start_ms + 100) << c.name;
    EXPECT_EQ(index[0].end_unix_ms, c.start_ms + c.step_ms + 1000) << c.name;
  }
}

// build_record, and write_record on a session writing to /dev/null.
TEST(TelemetryRecordTest, ComputedFields) {
  VehicleState v;
  v.odometer_km = 10.0f;
  ActiveSession s;
  GpsFix fix{0, 0, 1, 100.0f, 0, 0, 0, 0, true};
  TlmSample first = build_record(1000, &v, &fix, s);
  EXPECT_EQ(first.grade_percent, 0.0f);
  v.odometer_km = 10.0625f;
  fix = GpsFix{0, 0, 2, 101.25f, 0, 0, 0, 0, true};
  EXPECT_FLOAT_EQ(build_record(1100, &v, &fix, s).grade_percent, 2.0f);

  // The first sample of a session at 36 km/h: 10 m/s over 0.1 s.
  ActiveSession fresh;
  v.speed_kmh = 36.0f;
  EXPECT_FLOAT_EQ(build_record(5000, &v, nullptr, fresh).accel_mps2, 100.0f);
  // Without a snapshot the speed counts as 0 (and is the next previous speed).
  EXPECT_FLOAT_EQ(build_record(5100, nullptr, nullptr, fresh).accel_mps2, -100.0f);
  EXPECT_EQ(fresh.prev_speed_kmh, 0.0f);

  // 10 kW at 50 km/h; then 101 positive values: the mean of the last 100.
  ActiveSession rolling;
  v.pack_power_kw = 10.0f;
  v.speed_kmh = 50.0f;
  EXPECT_FLOAT_EQ(build_record(1, &v, nullptr, rolling).wh_per_km, 200.0f);
  for (int i = 1; i <= 100; ++i) {
    v.pack_power_kw = float(i) / 10.0f;
    v.speed_kmh = 100.0f;  // wh_per_km = i
    build_record(1 + i, &v, nullptr, rolling);
  }
  v.pack_power_kw = 0.0f;
  const TlmSample zero = build_record(200, &v, nullptr, rolling);
  EXPECT_EQ(zero.wh_per_km, 0.0f);
  EXPECT_NEAR(zero.rolling_wh_per_km, 50.5f, 1e-3);  // 1..100, the 200 dropped
  v.speed_kmh = 1.0f;
  v.pack_power_kw = 5.0f;
  EXPECT_EQ(build_record(300, &v, nullptr, rolling).wh_per_km, 0.0f) << "speed must be above 1";

  // Energy: 36 kW for ten ticks is 10 Wh; zero, negative, infinite and
  // NaN power add nothing. Distance counts from the first new fix.
  RecorderState state;
  state.active.emplace();
  state.active->file = common::FileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (float p : {36.0f, 0.0f, -5.0f, INFINITY, NAN}) {
    for (int i = 0; i < (p == 36.0f ? 10 : 1); ++i) {
      TlmSample r;
      r.pack_power_kw = p;
      state.write_record(r);
    }
  }
  EXPECT_DOUBLE_EQ(state.active->energy_wh, 10.0);
  EXPECT_EQ(state.active->meta.sample_count, 14);
  TlmSample at_fix;
  at_fix.lat = 47.0;
  at_fix.lon = 8.0;
  state.write_record(at_fix);  // no new fix: nothing
  at_fix.sample_flags = tlm_flag_new_fix;
  state.write_record(at_fix);  // the start point only
  EXPECT_EQ(state.active->meta.distance_km, 0.0);
  at_fix.lat = 47.01;
  state.write_record(at_fix);
  EXPECT_NEAR(state.active->meta.distance_km, 1.1119, 1e-3);  // 0.01 degree of latitude
}

// Distance counts only between new fixes on the globe: a position that is
// not finite or lies off the globe (as a receiver can send) adds nothing,
// and the next one on the globe counts from the last one on it. So the
// distance, and the average made of it, stay finite.
TEST(TelemetryRecordTest, FixesOffTheGlobeAddNoDistance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr double hundredth_degree_km = 1.11195;  // 0.01 degree of a great circle
  struct Fix {
    double lat, lon;
  };
  struct Case {
    const char* name;
    std::vector<Fix> fixes;  // each a new fix
    double want_km;
  };
  for (const Case& c : std::vector<Case>{
           {"on the globe", {{47.0, 8.0}, {47.01, 8.0}}, hundredth_degree_km},
           {"NaN latitude between", {{47.0, 8.0}, {nan, 8.0}, {47.01, 8.0}}, hundredth_degree_km},
           {"NaN longitude between", {{47.0, 8.0}, {47.0, nan}, {47.01, 8.0}}, hundredth_degree_km},
           {"infinite longitude between", {{47.0, 8.0}, {47.0, -inf}, {47.01, 8.0}}, hundredth_degree_km},
           {"latitude 95 between", {{47.0, 8.0}, {95.0, 8.0}, {47.01, 8.0}}, hundredth_degree_km},
           {"longitude 180.5 between", {{47.0, 8.0}, {47.0, 180.5}, {47.01, 8.0}}, hundredth_degree_km},
           {"the first off the globe", {{-90.5, 8.0}, {47.0, 8.0}, {47.01, 8.0}}, hundredth_degree_km},
           {"all off the globe", {{nan, nan}, {95.0, 8.0}, {inf, 8.0}}, 0.0},
           {"at the poles' and the date line's edges", {{90.0, 180.0}, {89.99, -180.0}}, hundredth_degree_km},
           {"antipodes", {{0.0, 0.0}, {0.0, 180.0}}, 20015.087},
       }) {
    ActiveSession s;
    for (const Fix& f : c.fixes) {
      TlmSample r;
      r.lat = f.lat;
      r.lon = f.lon;
      r.pack_power_kw = 36.0f;
      r.sample_flags = tlm_flag_new_fix;
      count_sample(s, r);
    }
    set_average_consumption(s);
    EXPECT_NEAR(s.meta.distance_km, c.want_km, 1e-3) << c.name;
    EXPECT_TRUE(std::isfinite(s.meta.avg_wh_per_km)) << c.name;
  }
}

// A session's summary takes only finite values: the bridge's infinities,
// recorded as sent, neither lift a sum or an extreme to infinity.
TEST(TelemetrySummaryTest, ValuesThatAreNotFiniteAreSkipped) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::string bytes;
  const auto add = [&bytes](float soc, float power_kw, float speed_kmh) {
    TlmSample r;
    r.soc_percent = soc;
    r.pack_power_kw = power_kw;
    r.speed_kmh = speed_kmh;
    const TlmRecordBytes b = encode_tlm_sample(r);
    bytes.append(b.begin(), b.end());
  };
  add(50.0f, 36.0f, 60.0f);
  add(inf, inf, inf);
  add(nan, -inf, nan);
  add(40.0f, -20.0f, 30.0f);
  ostrane_test::TempDir tmp;
  write_file(tmp.file("s.tlm"), bytes);
  const std::optional<SummaryStats> stats = compute_summary_stats(tmp.file("s.tlm"));
  ASSERT_TRUE(stats);
  const SummaryStats& got = *stats;
  EXPECT_EQ(std::vector<double>({got.min_soc, got.max_soc, got.energy_mj, got.peak_regen_kw, got.mean_moving_speed_kmh,
                                 got.min_alt_m, got.max_alt_m, got.first_soc, got.last_soc}),
            std::vector<double>({40, 50, 36.0 / 10 / 1000, 20, 45, 0, 0, 50, 40}));
}

TEST_F(TelemetryLoggerTest, AutomaticRecordingRules) {
  open();
  VehicleState driving;
  driving.is_driving = true;
  VehicleState charging;
  charging.is_charging = true;
  VehicleState parked;

  // Auto on but no snapshot: nothing starts.
  set_auto_record(true);
  tick();
  EXPECT_FALSE(status().active);

  // Driving: "Auto" starts and writes its first record in that tick.
  set_vehicle(driving);
  tick();
  SessionStatus s = status();
  ASSERT_TRUE(s.active);
  EXPECT_EQ(s.meta.label, "Auto");
  EXPECT_FALSE(s.meta.is_charging_session);
  EXPECT_EQ(fs::file_size(file(s.meta.session_id + ".tlm")), tlm_record_bytes);
  const std::string auto_id = s.meta.session_id;

  // Charging begins: the driving session stops without a record, and a
  // "Charging" session starts at the next tick.
  VehicleState driving_and_charging = driving;
  driving_and_charging.is_charging = true;
  set_vehicle(driving_and_charging);
  tick();
  EXPECT_FALSE(status().active);
  EXPECT_EQ(fs::file_size(file(auto_id + ".tlm")), tlm_record_bytes);
  now_ms += 1000;
  tick();
  s = status();
  ASSERT_TRUE(s.active);
  EXPECT_EQ(s.meta.label, "Charging");
  EXPECT_TRUE(s.meta.is_charging_session);
  // A charging session ignores driving; it stops when charging ends.
  set_vehicle(charging);
  tick();
  EXPECT_TRUE(status().active);
  set_vehicle(parked);
  tick();
  EXPECT_FALSE(status().active);

  // A manual session stops at the next tick when the car does not drive;
  // with the slot left as it is and auto off, it goes on.
  now_ms += 1000;
  ASSERT_TRUE(start("manual").session_id);
  tick();
  EXPECT_FALSE(status().active);
  set_auto_record(false);
  now_ms += 1000;
  ASSERT_TRUE(start("manual").session_id);
  tick();
  EXPECT_TRUE(status().active);
  EXPECT_EQ(status().meta.sample_count, 1);

  const auto page = rt.block_on([this] { return logger->list_sessions(10, 0); });
  ASSERT_EQ(page.total_count, 3u);
  EXPECT_EQ(page.sessions[2].label, "Auto");
  EXPECT_EQ(page.sessions[1].label, "Charging");
  EXPECT_EQ(page.sessions[0].label, "manual");
}

TEST_F(TelemetryLoggerTest, SessionsOfOneSecondGetTheirOwnIdsAndFiles) {
  open();
  // A file left by an earlier run holds the first id: it is never reused.
  write_file(file("20231114T221320.tlm"), "old");
  const auto a = start("a").session_id;
  stop();
  const auto b = start("b").session_id;
  stop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "20231114T221321");
  EXPECT_EQ(*b, "20231114T221322");
  EXPECT_EQ(read_file(file("20231114T221320.tlm")), "old");
  EXPECT_TRUE(fs::exists(file(*a + ".tlm")));
  EXPECT_TRUE(fs::exists(file(*b + ".tlm")));
  // start_unix_ms stays the real time.
  const auto page = rt.block_on([this] { return logger->list_sessions(0, 0); });
  EXPECT_EQ(page.sessions[0].start_unix_ms, t0_ms);
}

// A deleted id is free again only once an index without its entry is
// written: a session that took it sooner could, after a kill, find the old
// entry back on disk naming its file. The clock stands still, so every
// start asks for the same second.
TEST_F(TelemetryLoggerTest, ADeletedIdIsFreeOnlyOnceItsDeleteIsWritten) {
  std::atomic<bool> hold{false};
  std::atomic<bool> fail_next{false};
  std::atomic<int> writes_begun{0};
  open(telemetry_prune_threshold_bytes, [&] {
    ++writes_begun;
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fail_next.exchange(false)) throw std::runtime_error("disk full");
  });
  const auto started = [this](const std::string& label) { return start(label).session_id.value_or("none"); };
  const auto remove = [this](const std::string& id) {
    return rt.block_on([this, &id]() { return logger->delete_session(id); });
  };
  const std::string x = "20231114T221320";
  const std::string x1 = "20231114T221321";
  const std::string x2 = "20231114T221322";
  ASSERT_EQ(started("a"), x);
  stop();

  // The delete's index write hangs: its id is not handed out meanwhile.
  hold = true;
  const int before = writes_begun;
  std::atomic<bool> deleted{false};
  runtime::spawn(rt.executor(), [this, &x, &deleted]() -> asio::awaitable<void> {
    const common::Result<bool> done = co_await logger->delete_session(x);
    deleted = done.ok() && done.value();
  });
  for (int i = 0; i < 2000 && writes_begun == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(writes_begun, before + 1) << "the delete's index write never began";
  // Removing comes last: the file and the entry stay until it is written.
  EXPECT_TRUE(fs::exists(file(x + ".tlm")));
  EXPECT_TRUE(find(x));
  EXPECT_EQ(started("b"), x1);
  hold = false;
  for (int i = 0; i < 2000 && !deleted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(fs::exists(file(x + ".tlm")));
  EXPECT_FALSE(find(x));
  stop();

  // Written: the id is free, and the session that takes it keeps its file
  // and entry (with a later label) through a reopen from disk.
  ASSERT_EQ(started("c"), x);
  tick();
  stop();
  // Named: the call reads its arguments only once awaited.
  const std::string new_label = "c2";
  const std::vector<std::string> no_tags;
  EXPECT_TRUE(rt.block_on([&]() { return logger->update_session_label(x, new_label, no_tags); }).value());
  EXPECT_TRUE(rt.block_on([this] { return logger->index_written(); }).ok());
  open();
  ASSERT_TRUE(find(x));
  EXPECT_EQ(find(x)->label, "c2");
  EXPECT_EQ(find(x)->sample_count, 1);
  EXPECT_EQ(fs::file_size(file(x + ".tlm")), tlm_record_bytes);
  ASSERT_TRUE(find(x1));
  EXPECT_EQ(find(x1)->label, "b");

  // A failed write deletes nothing: the session stays, and its id in use.
  open(telemetry_prune_threshold_bytes, [&fail_next] {
    if (fail_next.exchange(false)) throw std::runtime_error("disk full");
  });
  fail_next = true;
  const common::Result<bool> failed = remove(x);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain_text(), "write sessions.json: disk full");
  EXPECT_EQ(started("d"), x2);
  stop();
  EXPECT_EQ(started("e"), "20231114T221323");
  stop();
  ASSERT_TRUE(find(x));
  EXPECT_EQ(find(x)->label, "c2");
}

// A delete is whole or not at all. A failed index write or a file that
// cannot be removed answers an error, and the session stays: listed, its
// file kept, and in the index on disk, which the failure's own write put
// back; a delete that succeeds leaves neither the entry nor the file, and
// a file already gone is no failure.
TEST_F(TelemetryLoggerTest, ADeleteIsWholeOrNotAtAll) {
  std::atomic<bool> fail_next{false};
  open(telemetry_prune_threshold_bytes, [&fail_next] {
    if (fail_next.exchange(false)) throw std::runtime_error("disk full");
  });
  ostrane_test::LogCapture log("ostrane::telemetry_logger", "info");
  const auto record = [this](const std::string& label) {
    const std::string id = start(label).session_id.value_or("none");
    tick();
    stop();
    now_ms += 1000;
    return id;
  };
  const auto remove = [this](const std::string& id) {
    return rt.block_on([this, &id]() { return logger->delete_session(id); });
  };
  const auto on_disk = [this] {
    EXPECT_TRUE(rt.block_on([this] { return logger->index_written(); }).ok());
    const std::vector<SessionMeta> index = parse_session_index(read_file(file("sessions.json"))).value();
    std::vector<std::string> ids;
    for (const SessionMeta& m : index) ids.push_back(m.session_id);
    return ids;
  };
  const std::string a = record("a");
  const std::string b = record("b");

  fail_next = true;
  const common::Result<bool> unwritten = remove(a);
  ASSERT_FALSE(unwritten.ok());
  EXPECT_EQ(unwritten.error().chain_text(), "write sessions.json: disk full");
  ASSERT_TRUE(find(a));
  EXPECT_EQ(find(a)->label, "a");
  EXPECT_EQ(fs::file_size(file(a + ".tlm")), tlm_record_bytes);
  EXPECT_EQ(on_disk(), (std::vector<std::string>{a, b}));

  fs::remove(file(b + ".tlm"));
  fs::create_directories(file(b + ".tlm/inner"));
  const common::Result<bool> unremoved = remove(b);
  ASSERT_FALSE(unremoved.ok());
  EXPECT_EQ(unremoved.error().chain_text(), "delete " + b + ".tlm: Is a directory (os error 21)");
  EXPECT_TRUE(find(b));
  EXPECT_EQ(on_disk(), (std::vector<std::string>{a, b}));
  const std::vector<std::string> lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR Telemetry session file could not be deleted; the session stays listed"),
            lines.end());

  EXPECT_TRUE(remove(a).value());
  EXPECT_FALSE(find(a));
  EXPECT_FALSE(fs::exists(file(a + ".tlm")));
  EXPECT_EQ(on_disk(), std::vector<std::string>{b});
  fs::remove_all(file(b + ".tlm"));
  EXPECT_TRUE(remove(b).value());
  EXPECT_EQ(on_disk(), std::vector<std::string>{});
  EXPECT_FALSE(remove(b).value());
}

// A prune removes a session's file only once an index without its entry is
// on disk. While that write hangs (a kill now) or after it failed, every
// session the index on disk names still has its file, so a restart lists
// nothing it cannot stream; the file goes with the next write that
// succeeds, one the recorder's tick leaves to a task of its own too. With
// a threshold of 0 every stop prunes every older session.
TEST_F(TelemetryLoggerTest, APruneRemovesFilesOnlyOnceTheIndexWithoutThemIsOnDisk) {
  std::atomic<bool> hold{false};
  std::atomic<bool> fail_next{false};
  std::atomic<int> writes_begun{0};
  open(0, [&] {
    ++writes_begun;
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fail_next.exchange(false)) throw std::runtime_error("disk full");
  });
  const auto record = [this](const std::string& label) {
    const std::string id = start(label).session_id.value_or("none");
    tick();
    now_ms += 1000;
    return id;
  };
  // The ids the index on disk names, each with whether its file is there.
  const auto on_disk = [this] {
    std::vector<std::pair<std::string, bool>> named;
    const std::vector<SessionMeta> index = parse_session_index(read_file(file("sessions.json"))).value();
    for (const SessionMeta& m : index) {
      named.emplace_back(m.session_id, fs::exists(file(m.session_id + ".tlm")));
    }
    return named;
  };
  using Named = std::vector<std::pair<std::string, bool>>;
  const std::string a = record("a");
  EXPECT_EQ(stop(), a);
  EXPECT_EQ(on_disk(), (Named{{a, true}}));

  // The write of the stop that prunes a hangs.
  hold = true;
  const std::string b = record("b");
  const int before = writes_begun;
  std::atomic<bool> answered{false};
  runtime::spawn(rt.executor(), [this, &answered]() -> asio::awaitable<void> {
    const common::Result<std::optional<std::string>> stopped = co_await logger->stop_session();
    EXPECT_TRUE(stopped.ok());
    answered = true;
  });
  ASSERT_TRUE(ostrane_test::eventually([&] { return writes_begun > before; })) << "the stop's index write never began";
  EXPECT_FALSE(find(a));
  EXPECT_EQ(on_disk(), (Named{{a, true}}));
  hold = false;
  ASSERT_TRUE(ostrane_test::eventually([&] { return answered.load(); }));
  EXPECT_EQ(on_disk(), (Named{{b, true}}));
  EXPECT_FALSE(fs::exists(file(a + ".tlm")));

  // The write of the stop that prunes b fails: b's file stays, and goes
  // with the next write that succeeds.
  fail_next = true;
  const std::string c = record("c");
  const common::Result<std::optional<std::string>> unwritten = rt.block_on([this] { return logger->stop_session(); });
  ASSERT_FALSE(unwritten.ok());
  EXPECT_EQ(unwritten.error().chain_text(), "write sessions.json: disk full");
  EXPECT_FALSE(find(b));
  EXPECT_EQ(on_disk(), (Named{{b, true}}));
  const std::string relabelled = "c2";
  const std::vector<std::string> no_tags;
  EXPECT_TRUE(rt.block_on([&]() { return logger->update_session_label(c, relabelled, no_tags); }).value());
  EXPECT_EQ(on_disk(), (Named{{c, true}}));
  EXPECT_FALSE(fs::exists(file(b + ".tlm")));

  // A stop by the automatic rules: the tick leaves the write, and the
  // removal after it, to a task of its own.
  const std::string d = auto_drive();
  EXPECT_TRUE(ostrane_test::eventually([&] { return !fs::exists(file(c + ".tlm")); }));
  EXPECT_TRUE(rt.block_on([this] { return logger->index_written(); }).ok());
  EXPECT_EQ(on_disk(), (Named{{d, true}}));
}

TEST_F(TelemetryLoggerTest, StopAtTheSessionLimitPrunesTheOldest) {
  std::vector<SessionMeta> full(limits::max_telemetry_sessions);
  for (size_t i = 0; i < full.size(); ++i) full[i].session_id = "s" + std::to_string(i);
  fs::create_directories(dir());
  write_file(file("sessions.json"), session_index_text(full).value());
  write_file(file("s0.tlm"), std::string(tlm_record_bytes, 'x'));
  write_file(file("s1.tlm"), std::string(tlm_record_bytes, 'x'));
  ostrane_test::LogCapture log("ostrane::telemetry_logger", "info");
  open();
  EXPECT_EQ(list(1).total_count, limits::max_telemetry_sessions);

  // A start is never refused at the limit; its stop makes room.
  const auto id = start("new").session_id;
  ASSERT_TRUE(id);
  EXPECT_EQ(stop(), id);
  const SessionPage page = list(1);
  EXPECT_EQ(page.total_count, limits::max_telemetry_sessions);
  EXPECT_EQ(page.sessions.at(0).session_id, *id);
  EXPECT_FALSE(find("s0"));
  EXPECT_TRUE(find("s1"));
  EXPECT_FALSE(fs::exists(file("s0.tlm")));
  EXPECT_TRUE(fs::exists(file("s1.tlm")));
  const std::vector<std::string> lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO Pruned oldest telemetry session (session limit)"), lines.end());
  // The reply came after the index was written.
  const auto index = parse_session_index(read_file(file("sessions.json"))).value();
  ASSERT_EQ(index.size(), limits::max_telemetry_sessions);
  EXPECT_EQ(index.front().session_id, "s1");
  EXPECT_EQ(index.back().session_id, *id);
}

TEST_F(TelemetryLoggerTest, AnIndexWrittenUnderLargerLimitsLoadsWholeAndTheNextStopPrunes) {
  // An earlier version kept more sessions, and more and longer tags.
  const size_t over = 3;
  std::vector<SessionMeta> old(limits::max_telemetry_sessions + over);
  for (size_t i = 0; i < old.size(); ++i) old[i].session_id = "s" + std::to_string(i);
  SessionMeta& legacy = old.back();
  legacy.tags.assign(limits::max_tags * 8, std::string(limits::max_tag_bytes * 4, 't'));
  fs::create_directories(dir());
  write_file(file("sessions.json"), session_index_text(old).value());
  open();
  EXPECT_EQ(list(1).total_count, old.size());
  EXPECT_EQ(find(legacy.session_id), legacy);

  const auto id = start("new").session_id;
  ASSERT_TRUE(id);
  EXPECT_EQ(stop(), id);
  const auto index = parse_session_index(read_file(file("sessions.json"))).value();
  ASSERT_EQ(index.size(), limits::max_telemetry_sessions);
  EXPECT_EQ(index.front().session_id, "s" + std::to_string(over + 1));
  EXPECT_EQ(index[index.size() - 2], legacy);  // kept as it was written
  EXPECT_EQ(index.back().session_id, *id);
}

TEST_F(TelemetryLoggerTest, IndexWritesNeverHoldUpTheRecorder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  open(telemetry_prune_threshold_bytes, [&writes, released] {
    ++writes;
    released.wait();
  });
  const auto wait_for_writes = [&writes](int n) {
    ostrane_test::eventually([&] { return writes >= n; });
    return writes.load();
  };
  const std::string auto_id = auto_drive();  // its index write blocks
  ASSERT_EQ(wait_for_writes(1), 1);

  // The recorder ticks, and a session starts and records, while the write hangs.
  set_auto_record(false);
  now_ms += 1000;
  const auto manual = start("manual").session_id;
  ASSERT_TRUE(manual);
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(status().meta.sample_count, 5);

  // StopSession answers only once its change is written, after the hung
  // write; a second stop meanwhile adds no write of its own.
  std::atomic<bool> answered{false};
  runtime::spawn(rt.executor(), [this, &answered]() -> asio::awaitable<void> {
    co_await logger->stop_session();
    answered = true;
  });
  while (status().active) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tick();
  EXPECT_EQ(rt.block_on([this] { return logger->stop_session(); }).value(), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(answered);
  EXPECT_EQ(writes, 1);

  release.set_value();
  EXPECT_TRUE(ostrane_test::eventually([&] { return answered.load(); }));
  EXPECT_EQ(writes, 2);
  const auto index = parse_session_index(read_file(file("sessions.json"))).value();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].session_id, auto_id);
  EXPECT_EQ(index[1].session_id, *manual);
}

// The setting is switched in memory at once and written on the blocking
// pool without the recorder's lock: while its write hangs, the recorder
// starts a session, ticks and answers, and the reply waits for the write.
// Switches made meanwhile share the next write, which takes the setting as
// it is when its turn comes, so the file ends with the last one.
TEST_F(TelemetryLoggerTest, TheSettingIsWrittenWithoutHoldingUpTheRecorder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  open(telemetry_prune_threshold_bytes, {}, [&writes, released] {
    ++writes;
    released.wait();
  });
  std::atomic<int> answered{0};
  const auto set_later = [this, &answered](bool enabled) {
    runtime::spawn(rt.executor(), [this, &answered, enabled]() -> asio::awaitable<void> {
      const common::Result<void> set = co_await logger->set_auto_record(enabled);
      EXPECT_TRUE(set.ok()) << set.error().debug();
      ++answered;
    });
  };
  set_later(true);
  const bool began = ostrane_test::eventually([&writes] { return writes == 1; });
  std::future<SessionStatus> meanwhile = std::async(std::launch::async, [this] {
    start("meanwhile");
    tick();
    tick();
    return status();
  });
  const bool recorded = meanwhile.wait_for(ostrane_test::scaled(std::chrono::seconds(10))) == std::future_status::ready;
  if (!began || !recorded) release.set_value();
  ASSERT_TRUE(began) << "the setting's write never began";
  ASSERT_TRUE(recorded) << "the recorder waited for the setting's write";
  const SessionStatus during = meanwhile.get();
  EXPECT_TRUE(during.auto_record_enabled);
  EXPECT_EQ(during.meta.sample_count, 2);

  set_later(false);
  EXPECT_TRUE(ostrane_test::eventually([this] { return !status().auto_record_enabled; }));
  set_later(true);
  EXPECT_TRUE(ostrane_test::eventually([this] { return status().auto_record_enabled; }));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(writes, 1);
  release.set_value();
  EXPECT_TRUE(ostrane_test::eventually([&answered] { return answered == 3; })) << answered << " answered";
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(read_file(file("config.json")), R"({"auto_record_enabled":true})");
  stop();
}

}  // namespace
}  // namespace ostrane
