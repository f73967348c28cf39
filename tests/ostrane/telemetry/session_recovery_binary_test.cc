// Recovery of unindexed session files through the real binary: a link or a
// file of random bytes named like a session is never listed, and a
// recording whose tail holds other bytes is listed with its own records
// only; a stream gives every whole record of a file all the same. (That
// start-up answers before it reads them is shown in process, where
// recovery can be held back.)
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <fstream>
#include <random>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "esp32can-client/protocol.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/telemetry/active_session.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_logger_format.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/preload_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t s0 = 1'704'067'200;  // 2024-01-01T00:00:00Z

// `count` records from `first_ms`, 100 ms apart, driving north.
std::string drive(int64_t first_ms, size_t count) {
  std::string out;
  out.reserve(count * tlm_record_bytes);
  for (size_t i = 0; i < count; ++i) {
    TlmSample s;
    s.unix_ms = first_ms + int64_t(i) * 100;
    s.lat = 47.0 + 0.0001 * double(i % 1000);
    s.lon = 8.0;
    s.pack_power_kw = 10.0f;
    s.sample_flags = tlm_flag_new_fix | tlm_flag_vehicle;
    const TlmRecordBytes bytes = encode_tlm_sample(s);
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// `count` records as the recorder builds them, 100 ms apart from `first_ms`,
// a new fix at each, the pack power and latitude `power_kw(i)` and
// `lat(i)`: what the bridge and gpsd sent.
std::string built_drive(int64_t first_ms, size_t count, const std::function<float(size_t)>& power_kw,
                        const std::function<double(size_t)>& lat) {
  ActiveSession session;
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    esp32can_client::VehicleState v;
    v.pack_power_kw = power_kw(i);
    v.is_driving = true;
    GpsFix fix;
    fix.latitude = lat(i);
    fix.longitude = 8.0;
    fix.unix_ms = first_ms + int64_t(i) * 100;
    fix.valid = true;
    const TlmRecordBytes bytes = encode_tlm_sample(build_record(fix.unix_ms, &v, &fix, session));
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

// An index of session `id`, labelled "Holiday" with the tags `tags_json`,
// its three records starting at s0.
std::string holiday_index(const std::string& id, const std::string& tags_json) {
  return "[{\"session_id\":\"" + id + "\",\"label\":\"Holiday\",\"tags\":" + tags_json +
         ",\"start_unix_ms\":" + std::to_string(s0 * 1000) + ",\"end_unix_ms\":" + std::to_string(s0 * 1000 + 200) +
         ",\"sample_count\":3,\"distance_km\":0.0,\"avg_wh_per_km\":0.0,\"is_charging_session\":false}]";
}

// The server's environment in which every open of the index fails (EIO),
// as a passing read error makes it.
std::map<std::string, std::string> index_unreadable_env() {
  std::map<std::string, std::string> env = ostrane_test::preload_env(FAILING_OPEN_PRELOAD);
  env["FAILING_OPEN_NAME"] = "sessions.json";
  return env;
}

class RecoveryServer {
 public:
  explicit RecoveryServer(const fs::path& telemetry, std::map<std::string, std::string> env = {})
      : server_(with(std::move(env), {{"TELEMETRY_DIR", telemetry.string()}, {"OSTRANE_LOG", "warn"}})) {}

  bool wait_ready() { return server_.wait_ready(); }
  void connect() { stub_ = ::navigation::TelemetryLogService::NewStub(testing::loopback_channel(server_.port())); }
  std::string output() const { return server_.stdout_text() + server_.stderr_text(); }

  grpc::Status list(::navigation::TlmListSessionsResponse* reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    return stub_->ListSessions(&context, {}, reply);
  }
  // Lists until `done` holds of the reply or 20 s (scaled) have passed; the
  // status of the last call, which ends the wait when it failed.
  grpc::Status list_until(const std::function<bool(const ::navigation::TlmListSessionsResponse&)>& done,
                          ::navigation::TlmListSessionsResponse* reply) {
    grpc::Status status;
    ostrane_test::eventually(
        [&] {
          status = list(reply);
          return !status.ok() || done(*reply);
        },
        20s);
    return status;
  }
  // Starts a session, waits until it holds `records` records, and stops
  // it; the stop's status, and in `id` (when given) the session's id.
  grpc::Status start_and_stop(::navigation::TlmStopSessionResponse* reply, size_t records = 0,
                              std::string* id = nullptr) {
    grpc::ClientContext start_context, stop_context;
    start_context.set_deadline(std::chrono::system_clock::now() + 20s);
    stop_context.set_deadline(std::chrono::system_clock::now() + 20s);
    ::navigation::TlmStartSessionResponse started;
    const grpc::Status start = stub_->StartSession(&start_context, {}, &started);
    if (!start.ok() || !started.success()) return grpc::Status(grpc::StatusCode::UNKNOWN, "not started");
    if (id != nullptr) *id = started.session_id();
    const bool taken = records == 0 || ostrane_test::eventually([&] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 20s);
      ::navigation::TlmSessionStatusResponse status;
      return stub_->GetSessionStatus(&context, {}, &status).ok() && status.sample_count() >= records;
    });
    if (!taken) return grpc::Status(grpc::StatusCode::UNKNOWN, "no records taken");
    return stub_->StopSession(&stop_context, {}, reply);
  }
  grpc::Status summary(const std::string& id, ::navigation::TlmSessionSummaryResponse* reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(id);
    return stub_->GetSessionSummary(&context, request, reply);
  }
  // The records streamed for `id` and the final status.
  std::pair<size_t, grpc::Status> stream(const std::string& id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(id);
    auto reader = stub_->StreamSessionData(&context, request);
    ::navigation::TlmRecord record;
    size_t n = 0;
    while (reader->Read(&record)) ++n;
    return {n, reader->Finish()};
  }

 private:
  static std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                                 const std::map<std::string, std::string>& more) {
    env.insert(more.begin(), more.end());
    return env;
  }

  testing::ServerProcess server_;
  std::unique_ptr<::navigation::TelemetryLogService::Stub> stub_;
};

TEST(SessionRecoveryBinaryTest, LinksAndRandomFilesNamedLikeSessionsAreNotTaken) {
  ostrane_test::TempDir tmp;
  const fs::path telemetry = fs::path(tmp.path()) / "telemetry";
  fs::create_directories(telemetry);
  const std::string linked = session_id_at(s0);
  const std::string random = session_id_at(s0 + 60);
  const std::string control = session_id_at(s0 + 120);
  const std::string overwritten = session_id_at(s0 + 180);
  // The link names a file of well-formed records in its window: only the
  // link itself keeps it out.
  write_file(fs::path(tmp.path()) / "elsewhere", drive((s0 + 1) * 1000, 3));
  fs::create_symlink(fs::path(tmp.path()) / "elsewhere", telemetry / session_file_name(linked));
  std::mt19937 bytes(11);
  std::string noise(tlm_record_bytes * 200, '\0');
  for (char& c : noise) c = char(bytes());
  write_file(telemetry / session_file_name(random), noise);
  write_file(telemetry / session_file_name(control), drive((s0 + 121) * 1000, 3));
  // Four records of 10 kW, then other bytes.
  write_file(telemetry / session_file_name(overwritten), drive((s0 + 181) * 1000, 4) + noise);

  RecoveryServer server(telemetry);
  ASSERT_TRUE(server.wait_ready()) << server.output();
  server.connect();
  ::navigation::TlmListSessionsResponse listed;
  ASSERT_TRUE(server.list_until([](const auto& l) { return l.sessions_size() > 0; }, &listed).ok());
  ASSERT_EQ(listed.sessions_size(), 2) << server.output();
  EXPECT_EQ(listed.sessions(0).session_id(), overwritten);
  EXPECT_EQ(listed.sessions(0).sample_count(), 4u);
  EXPECT_EQ(listed.sessions(1).session_id(), control);
  EXPECT_EQ(listed.sessions(1).sample_count(), 3u);
  EXPECT_EQ(listed.sessions(1).start_unix_ms(), (s0 + 121) * 1000);

  // Streamed by id, a file gives every whole record, a link nothing.
  struct Case {
    const std::string& id;
    grpc::StatusCode code;
    size_t records;
  };
  for (const Case& c : {Case{linked, grpc::StatusCode::NOT_FOUND, 0}, Case{random, grpc::StatusCode::OK, 200},
                        Case{control, grpc::StatusCode::OK, 3}, Case{overwritten, grpc::StatusCode::OK, 204}}) {
    const auto [records, status] = server.stream(c.id);
    EXPECT_EQ(status.error_code(), c.code) << c.id << ": " << status.error_message();
    EXPECT_EQ(records, c.records) << c.id;
  }
  // A recovered session's summary: a tenth of a second at 10 kW each.
  ::navigation::TlmSessionSummaryResponse summary;
  ASSERT_TRUE(server.summary(control, &summary).ok());
  EXPECT_DOUBLE_EQ(summary.energy_sum(), 3 * 10.0 / 10.0 / 1000.0);
  EXPECT_EQ(summary.max_regen_kw(), 0.0);
  EXPECT_NE(server.output().find("Unindexed session file has no readable record"), std::string::npos)
      << server.output();
}

// Whatever the bridge or gpsd sent is a recording, and a power cut's tail
// of zeros is not: after a kill, each drive is listed with as many records
// as the stream gives of it, ends at its last real record, and has a
// finite distance (a fix off the globe adds none).
TEST(SessionRecoveryBinaryTest, EveryRecordTheRecorderWroteIsRecoveredAndNoZeroTail) {
  ostrane_test::TempDir tmp;
  const fs::path telemetry = fs::path(tmp.path()) / "telemetry";
  fs::create_directories(telemetry);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto kw = [](float middle, size_t from, size_t to) {
    return [=](size_t i) { return i >= from && i < to ? middle : 10.0f; };
  };
  const auto north = [](size_t i) { return 47.0 + 0.0001 * double(i); };
  struct Case {
    const char* name;
    std::string id;
    std::string bytes;
    int64_t records;
    int64_t streamed;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, int64_t second, size_t count, const std::function<float(size_t)>& power,
                 const std::function<double(size_t)>& lat, const std::string& tail, size_t whole_records) {
    cases.push_back({name, session_id_at(second), built_drive(second * 1000, count, power, lat) + tail,
                     int64_t(count), int64_t(whole_records)});
  };
  add("NaN in the middle", s0, 35, kw(nan, 15, 20), north, "", 35);
  add("infinity in the middle", s0 + 60, 35, kw(inf, 15, 20), north, "", 35);
  add("NaN from the first record", s0 + 120, 20, kw(nan, 0, 20), north, "", 20);
  add("a fix off the globe", s0 + 180, 12, kw(10.0f, 0, 0), [](size_t i) { return i == 3 ? 95.0 : 47.0; }, "", 12);
  add("4 KiB of zeros after", s0 + 240, 100, kw(10.0f, 0, 0), north, std::string(4096, '\0'), 100 + 4096 / 96);
  for (const Case& c : cases) write_file(telemetry / session_file_name(c.id), c.bytes);
  // 10 records and an 8 GiB hole, as a power cut can leave a file's size.
  const std::string sparse = session_id_at(s0 + 300);
  write_file(telemetry / session_file_name(sparse), built_drive((s0 + 300) * 1000, 10, kw(10.0f, 0, 0), north));
  fs::resize_file(telemetry / session_file_name(sparse), uintmax_t{8} << 30);

  RecoveryServer server(telemetry);
  ASSERT_TRUE(server.wait_ready()) << server.output();
  server.connect();
  ::navigation::TlmListSessionsResponse listed;
  ASSERT_TRUE(server.list_until([&](const auto& l) { return l.sessions_size() == int(cases.size()) + 1; }, &listed)
                  .ok());
  ASSERT_EQ(listed.sessions_size(), int(cases.size()) + 1) << server.output();
  EXPECT_EQ(listed.sessions(0).session_id(), sparse);
  EXPECT_EQ(listed.sessions(0).sample_count(), 10u);
  EXPECT_EQ(listed.sessions(0).end_unix_ms(), (s0 + 300) * 1000 + 900);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ::navigation::TlmSessionInfo& info = listed.sessions(int(cases.size() - i));
    EXPECT_EQ(info.session_id(), c.id) << c.name;
    EXPECT_EQ(int64_t(info.sample_count()), c.records) << c.name;
    EXPECT_EQ(info.end_unix_ms(), info.start_unix_ms() + (c.records - 1) * 100) << c.name;
    // At most 0.0001 degree north per record, and nothing to or from a fix
    // off the globe.
    EXPECT_LE(info.distance_km(), double(c.records) * 0.0112) << c.name;
    const auto [streamed, status] = server.stream(c.id);
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    EXPECT_EQ(int64_t(streamed), c.streamed) << c.name;
  }
}

// An index that cannot be read at start for a passing cause (an open that
// fails with EIO) is left as it is: the server starts without it for now
// (one ERROR line), recovers nothing over it, answers a stop that cannot
// reach the index with an error instead of replacing the file, and the
// next start reads it whole, labels and tags included.
TEST(SessionRecoveryBinaryTest, AnIndexUnreadableForNowIsLeftForTheNextStart) {
  ostrane_test::TempDir tmp;
  const fs::path telemetry = fs::path(tmp.path()) / "telemetry";
  fs::create_directories(telemetry);
  const std::string id = session_id_at(s0);
  const std::string index = holiday_index(id, "[\"alps\"]");
  write_file(telemetry / "sessions.json", index);
  write_file(telemetry / session_file_name(id), drive(s0 * 1000, 3));
  std::string stopped_id;
  {
    RecoveryServer server(telemetry, index_unreadable_env());
    ASSERT_TRUE(server.wait_ready()) << server.output();
    server.connect();
    ::navigation::TlmStopSessionResponse stopped;
    const grpc::Status stop = server.start_and_stop(&stopped, 0, &stopped_id);
    EXPECT_EQ(stop.error_code(), grpc::StatusCode::INTERNAL) << stop.error_message();
    EXPECT_TRUE(stop.error_message().starts_with("write sessions.json: left as it is")) << stop.error_message();
    EXPECT_EQ(stop.error_message().find(tmp.path()), std::string::npos) << stop.error_message();
    ::navigation::TlmListSessionsResponse listed;
    ASSERT_TRUE(server.list(&listed).ok());
    EXPECT_EQ(listed.total_count(), 1) << "only the session stopped now";
    const std::string output = server.output();
    EXPECT_NE(output.find("could not be read (Input/output error (os error 5)); left in place; starting without it "
                          "for now"),
              std::string::npos)
        << output;
  }
  std::ifstream in(telemetry / "sessions.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), index);
  for (const auto& entry : fs::directory_iterator(telemetry)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("sessions.json.unreadable")) << entry.path();
  }

  RecoveryServer again(telemetry);
  ASSERT_TRUE(again.wait_ready()) << again.output();
  again.connect();
  // The session stopped meanwhile is recovered from its file if the
  // recorder took a record before the stop (a slow machine), and stays
  // unindexed if it took none; the indexed drive is listed either way.
  ::navigation::TlmListSessionsResponse listed;
  ASSERT_TRUE(again.list(&listed).ok());
  const ::navigation::TlmSessionInfo* found = nullptr;
  for (const auto& info : listed.sessions()) {
    if (info.session_id() == id) {
      found = &info;
    } else {
      EXPECT_EQ(info.session_id(), stopped_id) << again.output();
    }
  }
  ASSERT_NE(found, nullptr) << again.output();
  const ::navigation::TlmSessionInfo& kept = *found;
  EXPECT_EQ(kept.session_id(), id);
  EXPECT_EQ(kept.label(), "Holiday");
  ASSERT_EQ(kept.tags_size(), 1);
  EXPECT_EQ(kept.tags(0), "alps");
}

// With the index left unread, the store does not know what the directory
// holds: a car at its storage budget (here a sparse file of an indexed
// drive) stops a drive, and nothing is pruned by bytes, least of all that
// drive, the only one the store knows. After a start that reads the index,
// both are listed: the old one as indexed, the new one recovered from its
// file.
TEST(SessionRecoveryBinaryTest, ADriveStoppedWhileTheIndexIsUnreadKeepsItsFile) {
  ostrane_test::TempDir tmp;
  const fs::path telemetry = fs::path(tmp.path()) / "telemetry";
  fs::create_directories(telemetry);
  const std::string old_id = session_id_at(s0);
  write_file(telemetry / "sessions.json", holiday_index(old_id, "[]"));
  write_file(telemetry / session_file_name(old_id), drive(s0 * 1000, 3));
  fs::resize_file(telemetry / session_file_name(old_id), uintmax_t{163} << 30);  // above the prune threshold
  std::string new_id;
  uintmax_t new_bytes = 0;
  {
    RecoveryServer server(telemetry, index_unreadable_env());
    ASSERT_TRUE(server.wait_ready()) << server.output();
    server.connect();
    ::navigation::TlmStopSessionResponse stopped;
    const grpc::Status stop = server.start_and_stop(&stopped, 2, &new_id);
    EXPECT_EQ(stop.error_code(), grpc::StatusCode::INTERNAL) << stop.error_message();
    ASSERT_TRUE(fs::exists(telemetry / session_file_name(new_id))) << server.output();
    new_bytes = fs::file_size(telemetry / session_file_name(new_id));
    EXPECT_NE(server.output().find("Telemetry storage above the prune threshold; nothing pruned while the session "
                                   "index is left unread"),
              std::string::npos)
        << server.output();
  }
  EXPECT_TRUE(fs::exists(telemetry / session_file_name(old_id)));

  RecoveryServer again(telemetry);
  ASSERT_TRUE(again.wait_ready()) << again.output();
  again.connect();
  ::navigation::TlmListSessionsResponse listed;
  ASSERT_TRUE(again.list_until([](const auto& l) { return l.sessions_size() == 2; }, &listed).ok());
  ASSERT_EQ(listed.sessions_size(), 2) << again.output();
  EXPECT_EQ(listed.sessions(0).session_id(), new_id);
  EXPECT_EQ(listed.sessions(0).label(), "Recovered");
  EXPECT_EQ(listed.sessions(0).sample_count() * tlm_record_bytes, new_bytes);
  EXPECT_EQ(listed.sessions(1).session_id(), old_id);
  EXPECT_EQ(listed.sessions(1).label(), "Holiday");
}

}  // namespace
}  // namespace ostrane
