// Start-up recovery of the session files a power cut left unindexed: which
// files are recordings, what their entries hold, and the order of recovered
// sessions beside calls and sessions stopped while recovery runs.
#include "ostrane/telemetry/session_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ostrane/navigation/gps_store.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/session_store.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_files.h"
#include "ostrane/telemetry/telemetry_logger.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "tests/ostrane/telemetry/telemetry_test_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using telemetry_test::t0_ms;
using telemetry_test::write_file;

// Session files that no index entry names (the session was recording when
// the process was killed) are indexed after start from their records, up to
// the first record the recorder cannot have written, whatever their times:
// a file is a recording when its first record agrees with its id.
TEST(TelemetryRecoveryTest, UnindexedSessionFilesBecomeStoppedSessions) {
  ostrane_test::TempDir tmp;
  auto record = [](int64_t unix_ms, double lat, float power_kw, uint8_t flags) {
    TlmSample s;
    s.unix_ms = unix_ms;
    s.lat = lat;
    s.lon = 8.0;
    s.pack_power_kw = power_kw;
    s.sample_flags = flags;
    const TlmRecordBytes bytes = encode_tlm_sample(s);
    return std::string(bytes.begin(), bytes.end());
  };
  const uint8_t fix = tlm_flag_new_fix | tlm_flag_vehicle;
  const int64_t t1_ms = 1'700'003'700'000;  // 20231114T231500
  // 0.01 degrees of latitude apart: about 1.11 km.
  write_file(tmp.file("20231114T221320.tlm"), record(t0_ms, 47.0, 10.0f, fix) + record(t0_ms + 100, 47.01, 10.0f, fix) +
                                                  record(t0_ms + 200, 47.01, 0.0f, tlm_flag_vehicle) +
                                                  std::string(40, 'x'));  // a record cut short by the cut
  write_file(tmp.file("20231114T230000.tlm"), "");  // killed before its first record
  write_file(tmp.file("20231114T231500.tlm"),
             record(t1_ms + 5000, 0, 0.0f, tlm_flag_vehicle | tlm_flag_charging) +
                 record(t1_ms + 5100, 0, std::numeric_limits<float>::infinity(), tlm_flag_vehicle) +
                 record(t1_ms + 5200, 0, 0.0f, tlm_flag_vehicle));
  // Files whose first record is not one of their recording's.
  const std::pair<const char*, std::string> impossible[] = {
      // Before the earliest start whose session could take this id: 63
      // seconds (ids in use) and the first record's margin before the start.
      {"20231115T000000.tlm", record(1'700'006'400'000 - 63'000 - max_start_to_first_record_ms - 1, 47.0, 0.0f, fix)},
      {"20231115T000001.tlm", record(4'102'444'800'000, 47.0, 0.0f, fix)},       // long after its id
      {"20231115T000004.tlm", std::string(960, '\xff')},
  };
  for (const auto& [name, bytes] : impossible) write_file(tmp.file(name), bytes);
  // Whatever the GPS says is recorded as it said it: a fix off the globe,
  // one at no latitude.
  write_file(tmp.file("20231115T000002.tlm"), record(1'700'006'402'000, 91.0, 0.0f, fix));
  write_file(tmp.file("20231115T000003.tlm"), record(1'700'006'403'000, std::nan(""), 0.0f, fix));
  // A session that took the id of a later second, its own being in use.
  const int64_t bumped_ms = 1'700'006'460'000 - 63'500;
  write_file(tmp.file("20231115T000100.tlm"), record(bumped_ms, 47.0, 0.0f, fix));
  // A board that read 1970 until a time fix stepped its clock to 2023, and a
  // correction back by two minutes: one session all the same.
  const int64_t fixed_ms = 1'700'000'000'000;
  write_file(tmp.file("19700101T000016.tlm"), record(16'050, 0, 0.0f, 0) + record(16'150, 0, 0.0f, 0) +
                                                  record(fixed_ms, 0, 0.0f, 0) +
                                                  record(fixed_ms - 120'000, 0, 0.0f, 0));
  std::mt19937 random(7);
  std::string noise(96 * 50, '\0');
  for (char& c : noise) c = char(random());
  write_file(tmp.file("20231115T000005.tlm"), noise);
  write_file(tmp.file("secret"), record(t0_ms, 47.0, 0.0f, fix));
  fs::create_symlink(tmp.file("secret"), tmp.file("20231115T000006.tlm"));  // not followed
  write_file(tmp.file("20230231T000000.tlm"), record(t0_ms, 47.0, 0.0f, fix));  // no such day
  write_file(tmp.file("20231101T000000.tlm"), record(1, 0, 0.0f, 0));  // named by the index
  write_file(tmp.file("notes.tlm"), record(2, 0, 0.0f, 0));          // not a session's name
  write_file(tmp.file("20231114T2213.tlm"), record(3, 0, 0.0f, 0));
  write_file(tmp.file("sessions.json.tmp-a1b2c3"), "[");             // an interrupted index write
  write_file(tmp.file("sessions.json"),
             "[{\"session_id\":\"20231101T000000\",\"label\":\"Old\",\"tags\":[],\"start_unix_ms\":1,"
             "\"end_unix_ms\":2,\"sample_count\":1,\"distance_km\":0.0,\"avg_wh_per_km\":0.0,"
             "\"is_charging_session\":false}]");

  TelemetryLoggerOptions options;
  options.dir = tmp.path();
  auto created = TelemetryLogger::create(std::make_shared<Esp32SnapshotSlot>(), std::make_shared<GpsStore>(), options);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  EXPECT_FALSE(fs::exists(tmp.file("sessions.json.tmp-a1b2c3")));
  // Opening the store reads no session file: recovery comes after.
  EXPECT_EQ(load_session_index(tmp.path()).sessions.size(), 1u);
  runtime::Runtime rt{1};
  rt.block_on([&created] { return recover_orphaned_sessions(created.value()->store()); });

  const std::vector<SessionMeta> index = load_session_index(tmp.path()).sessions;
  ASSERT_EQ(index.size(), 7u);
  EXPECT_EQ(index[0].session_id, "20231101T000000");
  EXPECT_EQ(index[1].session_id, "19700101T000016");
  EXPECT_EQ(index[1].sample_count, 4);
  EXPECT_EQ(index[1].start_unix_ms, 16'050);
  EXPECT_EQ(index[1].end_unix_ms, fixed_ms - 120'000);
  const SessionMeta& drive = index[2];
  EXPECT_EQ(drive.session_id, "20231114T221320");
  EXPECT_EQ(drive.label, "Recovered");
  EXPECT_EQ(drive.start_unix_ms, t0_ms);
  EXPECT_EQ(drive.end_unix_ms, t0_ms + 200);
  EXPECT_EQ(drive.sample_count, 3);
  EXPECT_NEAR(drive.distance_km, 1.112, 0.002);
  // Two ticks of 10 kW: 2 x 10000 / 36000 Wh over the distance.
  EXPECT_NEAR(drive.avg_wh_per_km, (20000.0 / 36000.0) / drive.distance_km, 1e-9);
  EXPECT_FALSE(drive.is_charging_session);
  // Read whole, its record of infinite power too.
  EXPECT_EQ(index[3].session_id, "20231114T231500");
  EXPECT_TRUE(index[3].is_charging_session);
  EXPECT_EQ(index[3].sample_count, 3);
  EXPECT_EQ(index[3].end_unix_ms, t1_ms + 5200);
  EXPECT_EQ(index[4].session_id, "20231115T000002");
  EXPECT_EQ(index[5].session_id, "20231115T000003");
  EXPECT_EQ(index[6].session_id, "20231115T000100");
  EXPECT_EQ(index[6].start_unix_ms, bumped_ms);
}

// Start-up never waits for the files a power cut left unindexed, and a
// file read slowly holds back no session read before it: with the reading
// of each file held back in turn, a call is answered before any is read,
// and the newer session is listed while the older file is still held. An
// order, so no machine is too fast for it.
TEST(TelemetryRecoveryTest, CallsAreAnsweredBeforeRecoveryReadsTheFiles) {
  ostrane_test::TempDir tmp;
  const std::string older = "20231114T221320";
  const std::string newer = "20231114T231500";
  for (const auto& [id, unix_ms] : {std::pair{older, t0_ms}, std::pair{newer, int64_t{1'700'003'700'000}}}) {
    TlmSample sample;
    sample.unix_ms = unix_ms;
    const TlmRecordBytes bytes = encode_tlm_sample(sample);
    write_file(tmp.file(id + ".tlm"), std::string(bytes.begin(), bytes.end()));
  }
  std::promise<void> release_newer, release_older;
  std::shared_future<void> newer_released = release_newer.get_future().share();
  std::shared_future<void> older_released = release_older.get_future().share();
  std::atomic<bool> newer_reached{false};
  TelemetryLoggerOptions options;
  options.dir = tmp.path();
  options.test_before_recovery = [&newer, newer_released, older_released, &newer_reached](const std::string& id) {
    if (id == newer) newer_reached = true;
    (id == newer ? newer_released : older_released).wait();
  };
  auto created = TelemetryLogger::create(std::make_shared<Esp32SnapshotSlot>(), std::make_shared<GpsStore>(), options);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  const std::shared_ptr<TelemetryLogger> logger = created.value();
  runtime::Runtime rt{2};
  TelemetryLogger::spawn_recorder(logger, rt.executor());
  auto list = [&rt, &logger] { return rt.block_on([&logger] { return logger->list_sessions(0, 0); }); };
  std::future<SessionPage> first = std::async(std::launch::async, list);
  const bool answered = first.wait_for(ostrane_test::scaled(std::chrono::seconds(10))) == std::future_status::ready;
  const bool reached = newer_reached.load();
  release_newer.set_value();
  if (!answered) release_older.set_value();
  ASSERT_TRUE(answered) << "no answer while recovery was held back (recovery reached: " << reached << ")";
  EXPECT_EQ(first.get().total_count, 0u);

  SessionPage page;
  const bool newer_listed = ostrane_test::eventually([&] {
    page = list();
    return page.total_count > 0;
  });
  const SessionPage while_held = page;
  release_older.set_value();
  ASSERT_TRUE(newer_listed) << "the newer session waited for the older file";
  ASSERT_EQ(while_held.total_count, 1u);
  EXPECT_EQ(while_held.sessions[0].session_id, newer);

  ASSERT_TRUE(ostrane_test::eventually([&] {
    page = list();
    return page.total_count > 1;
  })) << "recovery never indexed the older file";
  ASSERT_EQ(page.total_count, 2u);
  EXPECT_EQ(page.sessions[0].session_id, newer);  // newest first
  EXPECT_EQ(page.sessions[1].session_id, older);
  // The index file follows: recovery writes it once more at its end.
  std::vector<SessionMeta> index;
  EXPECT_TRUE(ostrane_test::eventually([&] {
    index = load_session_index(tmp.path()).sessions;
    return index.size() == 2;
  })) << index.size() << " entries written";
  EXPECT_TRUE(rt.block_on([&logger] { return logger->index_written(); }).ok());
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].session_id, older);
}

// A session stopped while recovery runs is newer than every recovered one,
// the first recovered included, also when nothing was indexed before: it
// is listed first, and pruning (oldest first) takes the recovered drive
// before it.
TEST(TelemetryRecoveryTest, SessionsStoppedDuringRecoveryStayNewerThanTheRecovered) {
  ostrane_test::TempDir tmp;
  const std::string orphan = "20231114T221320";
  TlmSample sample;
  sample.unix_ms = t0_ms;
  const TlmRecordBytes bytes = encode_tlm_sample(sample);
  write_file(tmp.file(orphan + ".tlm"), std::string(bytes.begin(), bytes.end()));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reached{false};
  TelemetryLoggerOptions options;
  options.dir = tmp.path();
  options.test_before_recovery = [released, &reached](const std::string&) {
    reached = true;
    released.wait();
  };
  auto created = TelemetryLogger::create(std::make_shared<Esp32SnapshotSlot>(), std::make_shared<GpsStore>(), options);
  ASSERT_TRUE(created.ok()) << created.error().debug();
  const std::shared_ptr<TelemetryLogger> logger = created.value();
  runtime::Runtime rt{2};
  TelemetryLogger::spawn_recorder(logger, rt.executor());
  const bool held = ostrane_test::eventually([&] { return reached.load(); });
  std::optional<std::string> stopped;
  if (held) {
    const std::string label = "during recovery";
    const std::vector<std::string> no_tags;
    ASSERT_TRUE(rt.block_on([&] { return logger->start_session(label, no_tags); }).session_id);
    common::Result<std::optional<std::string>> stop = rt.block_on([&] { return logger->stop_session(); });
    if (stop.ok()) stopped = stop.value();
  }
  release.set_value();
  ASSERT_TRUE(held) << "recovery never read the file";
  ASSERT_TRUE(stopped);

  SessionPage page;
  ASSERT_TRUE(ostrane_test::eventually([&] {
    page = rt.block_on([&logger] { return logger->list_sessions(0, 0); });
    return page.total_count == 2;
  })) << page.total_count << " sessions listed";
  EXPECT_EQ(page.sessions[0].session_id, *stopped);  // newest first
  EXPECT_EQ(page.sessions[1].session_id, orphan);
  EXPECT_TRUE(ostrane_test::eventually([&] { return load_session_index(tmp.path()).sessions.size() == 2; }));
  EXPECT_TRUE(rt.block_on([&logger] { return logger->index_written(); }).ok());
  const std::vector<SessionMeta> index = load_session_index(tmp.path()).sessions;
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].session_id, orphan);
  EXPECT_EQ(index[1].session_id, *stopped);
}

// Recovered sessions keep their files' order behind a newer session,
// recovered or stopped since recovery began, that is relabelled (a new
// entry for the same session) or deleted while the next file is read.
TEST(TelemetryRecoveryTest, RecoveryOrderHoldsWhileNewerSessionsChange) {
  const std::string oldest = "20231114T221320";
  const std::string middle = "20231114T231500";
  const std::string newest = "20231115T000000";
  const std::string stopped = "20231115T010000";
  struct Case {
    const char* name;
    std::string held;  // recovery waits before reading this file meanwhile
    std::function<asio::awaitable<void>(SessionStore&)> meanwhile;
    std::vector<std::string> want;  // the index, oldest first
  };
  const Case cases[] = {
      {"the last recovered relabelled", oldest,
       [&middle](SessionStore& store) -> asio::awaitable<void> {
         const std::string label = "Holiday";
         const std::vector<std::string> tags{"alps"};
         EXPECT_TRUE(co_await store.relabel(middle, label, tags));
       },
       {oldest, middle, newest}},
      {"the last recovered deleted", oldest,
       [&middle](SessionStore& store) -> asio::awaitable<void> {
         const common::Result<bool> deleted = co_await store.delete_session(middle);
         EXPECT_TRUE(deleted.ok() && *deleted);
       },
       {oldest, newest}},
      {"a session stopped, then relabelled", newest,
       [&stopped](SessionStore& store) -> asio::awaitable<void> {
         SessionMeta meta;
         meta.session_id = stopped;
         meta.label = "during recovery";
         co_await store.add_stopped(meta);
         const std::string label = "Holiday";
         const std::vector<std::string> tags;
         EXPECT_TRUE(co_await store.relabel(stopped, label, tags));
       },
       {oldest, middle, newest, stopped}},
  };
  runtime::Runtime rt{2};
  for (const Case& c : cases) {
    ostrane_test::TempDir tmp;
    for (const std::string& id : {oldest, middle, newest}) {
      TlmSample sample;
      sample.unix_ms = *session_id_second(id) * 1000;
      const TlmRecordBytes bytes = encode_tlm_sample(sample);
      write_file(tmp.file(id + ".tlm"), std::string(bytes.begin(), bytes.end()));
    }
    SessionStore::Options options;
    options.dir = tmp.path();
    auto store = SessionStore::open(std::move(options));
    ASSERT_TRUE(store.ok()) << store.error().debug();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> reached{false};
    auto before = [&c, released, &reached](const std::string& id) {
      if (id != c.held) return;
      reached = true;
      released.wait();
    };
    std::future<void> recovery = std::async(std::launch::async, [&rt, &store, &before] {
      rt.block_on([&store, &before] { return recover_orphaned_sessions(store.value(), before); });
    });
    const bool held = ostrane_test::eventually([&reached] { return reached.load(); });
    if (held) rt.block_on([&c, &store] { return c.meanwhile(*store.value()); });
    release.set_value();
    recovery.get();
    ASSERT_TRUE(held) << c.name << ": recovery never reached " << c.held;
    std::vector<std::string> ids;
    for (const SessionMeta& m : load_session_index(tmp.path()).sessions) ids.push_back(m.session_id);
    EXPECT_EQ(ids, c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrane
