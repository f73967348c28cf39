// navigation.TelemetryLogService through the real server and a real gRPC
// client, on a telemetry directory of the test's own: manual sessions,
// a seeded index with its statistics and record streams, refused streams,
// a cancelled stream and calls racing several streams, and changes that
// cannot reach the disk.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ostrane/base/request_limits.h"
#include "ostrane/telemetry/telemetry_logger_format.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using namespace ::navigation;
using testing::ServerProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string record_bytes(const TlmSample& s) {
  const TlmRecordBytes b = encode_tlm_sample(s);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

class TelemetryServiceTest : public ::testing::Test {
 protected:
  void start_server() {
    fs::create_directories(dir());
    server = std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"TELEMETRY_DIR", dir()}});
    ASSERT_TRUE(server->wait_ready());
    stub = TelemetryLogService::NewStub(testing::loopback_channel(server->port()));
  }
  std::string dir() const { return tmp.path() + "/telemetry"; }

  template <class Req, class Rep>
  grpc::Status call(grpc::Status (TelemetryLogService::Stub::*method)(grpc::ClientContext*, const Req&, Rep*),
                    const Req& request, Rep& reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    return (stub.get()->*method)(&context, request, &reply);
  }

  // The records of one stream and its status; cancelled after `cancel_after`.
  struct StreamResult {
    std::vector<TlmRecord> records;
    grpc::Status status;
  };
  StreamResult stream(const std::string& id, size_t cancel_after = 0) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    TlmSessionIdRequest request;
    request.set_session_id(id);
    auto reader = stub->StreamSessionData(&context, request);
    StreamResult result;
    TlmRecord record;
    while (reader->Read(&record)) {
      result.records.push_back(record);
      if (cancel_after > 0 && result.records.size() == cancel_after) context.TryCancel();
    }
    result.status = reader->Finish();
    return result;
  }

  // Kills the server as a power cut would and starts it again.
  void restart() {
    server->kill_and_restart();
    ASSERT_TRUE(server->wait_ready());
    stub = TelemetryLogService::NewStub(testing::loopback_channel(server->port()));
  }
  std::string file_of(const std::string& id) const { return dir() + "/" + id + ".tlm"; }
  // A session of at least two records, stopped; its id.
  std::string record_session() {
    TlmStartSessionResponse started;
    EXPECT_TRUE(call(&TelemetryLogService::Stub::StartSession, TlmStartSessionRequest(), started).ok());
    EXPECT_TRUE(ostrane_test::eventually([&] {
      TlmSessionStatusResponse status;
      return call(&TelemetryLogService::Stub::GetSessionStatus, TlmGetSessionStatusRequest(), status).ok() &&
             status.sample_count() >= 2;
    }));
    TlmStopSessionResponse stopped;
    EXPECT_TRUE(call(&TelemetryLogService::Stub::StopSession, TlmStopSessionRequest(), stopped).ok());
    EXPECT_TRUE(stopped.success());
    return started.session_id();
  }
  // DeleteSession's status; UNKNOWN with the reply's text when it answered
  // false.
  grpc::Status remove(const std::string& id) {
    TlmSessionIdRequest request;
    request.set_session_id(id);
    TlmDeleteSessionResponse reply;
    grpc::Status status = call(&TelemetryLogService::Stub::DeleteSession, request, reply);
    if (status.ok() && !reply.success()) return grpc::Status(grpc::StatusCode::UNKNOWN, reply.message());
    return status;
  }
  // The ids listed, newest first (the first page holds them all).
  std::vector<std::string> listed() {
    TlmListSessionsResponse reply;
    EXPECT_TRUE(call(&TelemetryLogService::Stub::ListSessions, TlmListSessionsRequest(), reply).ok());
    std::vector<std::string> ids;
    for (const TlmSessionInfo& s : reply.sessions()) ids.push_back(s.session_id());
    return ids;
  }

  ostrane_test::TempDir tmp;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<TelemetryLogService::Stub> stub;
};

TEST_F(TelemetryServiceTest, ManualSession) {
  start_server();
  TlmStartSessionRequest start;
  start.set_label("bench");
  start.add_tags("a");
  start.add_tags("b");
  TlmStartSessionResponse started;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::StartSession, start, started).ok());
  EXPECT_TRUE(started.success());
  EXPECT_EQ(started.session_id().size(), 15u);  // field 3
  EXPECT_EQ(started.message(), "");
  TlmStartSessionResponse again;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::StartSession, start, again).ok());
  EXPECT_FALSE(again.success());
  EXPECT_EQ(again.session_id(), "");
  EXPECT_EQ(again.message(), "Session already active");  // field 2

  // Two records taken (a tick each) before the checks below.
  EXPECT_TRUE(ostrane_test::eventually([&] {
    TlmSessionStatusResponse taken;
    return call(&TelemetryLogService::Stub::GetSessionStatus, TlmGetSessionStatusRequest(), taken).ok() &&
           taken.sample_count() >= 2;
  }));
  TlmUpdateLabelRequest relabel;
  relabel.set_session_id(started.session_id());
  relabel.set_label("renamed");
  TlmUpdateLabelResponse relabelled;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::UpdateSessionLabel, relabel, relabelled).ok());
  EXPECT_TRUE(relabelled.success());
  TlmSessionStatusResponse status;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::GetSessionStatus, TlmGetSessionStatusRequest(), status).ok());
  EXPECT_TRUE(status.active());
  EXPECT_FALSE(status.auto_record_enabled());
  EXPECT_EQ(status.session_id(), started.session_id());
  EXPECT_EQ(status.label(), "renamed");
  EXPECT_GE(status.sample_count(), 2u);
  EXPECT_GT(status.start_unix_ms(), 0);

  // The active session's file streams too.
  EXPECT_GE(stream(started.session_id()).records.size(), 2u);

  TlmStopSessionResponse stopped;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::StopSession, TlmStopSessionRequest(), stopped).ok());
  EXPECT_TRUE(stopped.success());
  EXPECT_EQ(stopped.message(), started.session_id());
  ASSERT_TRUE(call(&TelemetryLogService::Stub::StopSession, TlmStopSessionRequest(), stopped).ok());
  EXPECT_FALSE(stopped.success());
  EXPECT_EQ(stopped.message(), "No active session");

  TlmListSessionsResponse list;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::ListSessions, TlmListSessionsRequest(), list).ok());
  ASSERT_EQ(list.total_count(), 1);
  ASSERT_EQ(list.sessions_size(), 1);
  EXPECT_EQ(list.sessions(0).label(), "renamed");
  EXPECT_EQ(list.sessions(0).tags_size(), 0) << "tags replaced as given";
  EXPECT_EQ(list.sessions(0).sample_count() * tlm_record_bytes,
            fs::file_size(dir() + "/" + started.session_id() + ".tlm"));

  TlmSetAutoRecordRequest off;
  off.set_enabled(false);
  TlmSetAutoRecordResponse set;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::SetAutoRecord, off, set).ok());
  EXPECT_TRUE(set.auto_record_enabled());
}

TEST_F(TelemetryServiceTest, SeededIndexStatisticsStreamsAndRefusals) {
  fs::create_directories(dir());
  write_file(dir() + "/sessions.json",
             R"([["20231231T000000","link",[],1000,1000,0,0,0,false],)"
             R"({"session_id":"20240101T000000","label":"seed","tags":["x"],"start_unix_ms":1000,)"
             R"("end_unix_ms":2000,"sample_count":2,"distance_km":1.5,"avg_wh_per_km":120.5,)"
             R"("is_charging_session":false},)"
             R"(["20240101T000100","arr",[],3000,4000,0,0,0,true]])");
  // Records dated long before the session's id (2024-01-01T00:00:00Z), as a
  // clock that reads 1970 writes them: streamed and counted all the same.
  constexpr int64_t seed_ms = 1'000;
  TlmSample a;
  a.unix_ms = seed_ms;
  a.soc_percent = 50.0f;
  a.pack_power_kw = 36.0f;
  a.speed_kmh = 60.0f;
  a.gps_alt_m = 100.0f;
  a.pack_current_a = -123.456f;
  a.accel_mps2 = 1e-30f;
  a.sample_flags = tlm_flag_new_fix;
  TlmSample b;
  b.unix_ms = seed_ms + 100;
  b.soc_percent = 40.0f;
  b.pack_power_kw = -20.0f;
  b.gps_alt_m = 500.0f;  // no new fix: not counted
  b.lat = 47.123456789;
  b.odometer_km = 12345.678;
  b.vehicle_flags = 9;
  write_file(dir() + "/20240101T000000.tlm", record_bytes(a) + record_bytes(b) + std::string(58, '\xff'));
  ASSERT_EQ(::mkfifo((dir() + "/pipe.tlm").c_str(), 0600), 0);
  // An indexed session whose file is a link to another session's file.
  fs::create_symlink("20240101T000000.tlm", dir() + "/20231231T000000.tlm");
  start_server();

  TlmListSessionsRequest page;
  page.set_offset(-5);
  TlmListSessionsResponse list;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::ListSessions, page, list).ok());
  ASSERT_EQ(list.total_count(), 3);
  ASSERT_EQ(list.sessions_size(), 3);
  EXPECT_EQ(list.sessions(0).session_id(), "20240101T000100");
  EXPECT_TRUE(list.sessions(0).is_charging_session());
  EXPECT_EQ(list.sessions(1).avg_wh_per_km(), 120.5);

  TlmStorageStatsResponse stats;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::GetStorageStats, TlmGetStorageStatsRequest(), stats).ok());
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir())) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    total += uint64_t(st.st_size);
  }
  EXPECT_EQ(stats.session_count(), 3u);
  EXPECT_EQ(stats.total_bytes(), total);
  EXPECT_EQ(stats.oldest_start_unix_ms(), 1000);
  EXPECT_EQ(stats.budget_bytes(), 193273528320u);

  TlmSessionIdRequest id;
  id.set_session_id("20240101T000000");
  TlmSessionSummaryResponse summary;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::GetSessionSummary, id, summary).ok());
  EXPECT_EQ(summary.session().label(), "seed");
  EXPECT_EQ(std::vector<double>({summary.soc_min_percent(), summary.soc_max_percent(), summary.energy_sum(),
                                 summary.max_regen_kw(), summary.avg_speed_kmh(), summary.altitude_min_m(),
                                 summary.altitude_max_m(), summary.soc_start_percent(), summary.soc_end_percent()}),
            std::vector<double>({40, 50, 36.0 / 10 / 1000, 20, 60, 100, 100, 50, 40}));
  // Indexed without a file, or with a link in its place (never followed).
  for (const char* no_file : {"20240101T000100", "20231231T000000"}) {
    id.set_session_id(no_file);
    ASSERT_TRUE(call(&TelemetryLogService::Stub::GetSessionSummary, id, summary).ok());
    EXPECT_EQ(summary.session().session_id(), no_file);
    EXPECT_EQ(std::vector<double>({summary.soc_min_percent(), summary.soc_max_percent(), summary.energy_sum(),
                                   summary.max_regen_kw(), summary.avg_speed_kmh(), summary.altitude_min_m(),
                                   summary.altitude_max_m(), summary.soc_start_percent(), summary.soc_end_percent()}),
              std::vector<double>({0, 100, 0, 0, 0, 0, 0, 0, 0}))
        << no_file;
  }
  id.set_session_id("nope");
  const grpc::Status missing = call(&TelemetryLogService::Stub::GetSessionSummary, id, summary);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "Session not found");

  const StreamResult two = stream("20240101T000000");
  EXPECT_TRUE(two.status.ok()) << two.status.error_message();
  ASSERT_EQ(two.records.size(), 2u);
  EXPECT_EQ(two.records[0].unix_ms(), seed_ms);
  EXPECT_EQ(two.records[0].pack_current_a(), -123.456f);
  EXPECT_EQ(two.records[0].acceleration_mps2(), 1e-30f);
  EXPECT_EQ(two.records[0].flags(), 1u);
  EXPECT_EQ(two.records[1].latitude(), 47.123456789);
  EXPECT_EQ(two.records[1].odometer_km(), 12345.678);
  EXPECT_EQ(two.records[1].value_9(), 0.0f);
  EXPECT_EQ(two.records[1].vehicle_flags(), 9u);

  // Ids that lead out of the directory, cut the path short, name a pipe or
  // a link.
  for (const std::string& refused : {std::string("a/b"), std::string("../telemetry/20240101T000000"),
                                     std::string("sessions.json\0", 14), std::string("pipe"),
                                     std::string("20231231T000000")}) {
    const auto began = Clock::now();
    const StreamResult r = stream(refused);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::NOT_FOUND) << refused;
    EXPECT_EQ(r.status.error_message(), "Session file not found") << refused;
    EXPECT_TRUE(r.records.empty());
    EXPECT_LT(Clock::now() - began, ostrane_test::scaled(5s)) << refused;
  }

  // Delete: the file and the entry go; the index file is rewritten.
  TlmSessionIdRequest del;
  del.set_session_id("20240101T000000");
  TlmDeleteSessionResponse deleted;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::DeleteSession, del, deleted).ok());
  EXPECT_TRUE(deleted.success());
  EXPECT_FALSE(fs::exists(dir() + "/20240101T000000.tlm"));
  std::stringstream index;
  index << std::ifstream(dir() + "/sessions.json").rdbuf();
  ASSERT_EQ(parse_session_index(index.str()).value().size(), 2u);
  ASSERT_TRUE(call(&TelemetryLogService::Stub::DeleteSession, del, deleted).ok());
  EXPECT_FALSE(deleted.success());
  EXPECT_EQ(deleted.message(), "Session not found");
}

// True while some process holds `path` open.
bool file_is_open_somewhere(const std::string& path) {
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == path) return true;
    }
  }
  return false;
}

// An index of entries written under the earlier limits (64 tags of 128
// bytes each): a page asked of all of them holds what fits its bound,
// newest first, and counts the whole index.
TEST_F(TelemetryServiceTest, APageOfLargeEntriesHoldsWhatFitsItsBound) {
  fs::create_directories(dir());
  constexpr int entries = 400;
  std::string tags = "[";
  for (int t = 0; t < 64; ++t) tags += (t > 0 ? ",\"" : "\"") + std::string(128, char('a' + t % 26)) + "\"";
  tags += "]";
  std::string index = "[";
  for (int i = 0; i < entries; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20240101T%02d%02d%02d", i / 3600, i / 60 % 60, i % 60);
    index += (i > 0 ? "," : "") + std::string("[\"") + id + "\",\"" + std::string(256, 'l') + "\"," + tags + "," +
             std::to_string(1000 + i) + "," + std::to_string(2000 + i) + ",0,0,0,false]";
  }
  write_file(dir() + "/sessions.json", index + "]");
  start_server();
  TlmListSessionsRequest all;
  all.set_max_results(entries);
  TlmListSessionsResponse page;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::ListSessions, all, page).ok());
  EXPECT_EQ(page.total_count(), entries);
  EXPECT_LE(page.ByteSizeLong(), limits::max_session_page_bytes);
  ASSERT_GT(page.sessions_size(), 0);
  EXPECT_LT(page.sessions_size(), entries);
  EXPECT_GT(page.ByteSizeLong() + 2 * size_t(page.sessions(0).ByteSizeLong()), limits::max_session_page_bytes)
      << "as many as fit";
  EXPECT_EQ(page.sessions(0).session_id(), "20240101T000639") << "newest first";
  EXPECT_EQ(page.sessions(0).tags_size(), 64);
}

TEST_F(TelemetryServiceTest, CancelledStreamStopsItsReaderAndCallsRaceStreams) {
  fs::create_directories(dir());
  const std::string big_id = "20240202T000000";
  const std::string big = dir() + "/" + big_id + ".tlm";
  const std::string small_id = "20240202T000001";
  constexpr int64_t big_ms = 1'706'832'000'000;  // the big session's second
  for (const auto& [path, count] : {std::pair{big, 100'000}, std::pair{dir() + "/" + small_id + ".tlm", 5'000}}) {
    std::ofstream out(path, std::ios::binary);
    TlmSample s;
    for (int i = 0; i < count; ++i) {
      s.unix_ms = big_ms + 1000 + i;
      out << record_bytes(s);
    }
  }
  start_server();
  const StreamResult cut = stream(big_id, 10);
  EXPECT_EQ(cut.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_LT(cut.records.size(), 100'000u);
  ostrane_test::eventually([&] { return !file_is_open_somewhere(big); });
  EXPECT_FALSE(file_is_open_somewhere(big)) << "the reader still holds the file";

  // Several whole streams, each record in file order, while sessions
  // start, stop, change and go.
  std::atomic<int> streamed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto s = TelemetryLogService::NewStub(testing::loopback_channel(server->port()));
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 60s);
      TlmSessionIdRequest request;
      request.set_session_id(small_id);
      auto reader = s->StreamSessionData(&context, request);
      TlmRecord record;
      int n = 0;  // records in file order so far (unix_ms counts up by 1)
      while (reader->Read(&record)) {
        if (record.unix_ms() == big_ms + 1000 + n) ++n;
      }
      if (reader->Finish().ok() && n == 5'000) ++streamed;
    });
  }
  for (int round = 0; round < 5; ++round) {
    TlmStartSessionResponse started;
    TlmStartSessionRequest start;
    ASSERT_TRUE(call(&TelemetryLogService::Stub::StartSession, start, started).ok());
    ASSERT_TRUE(started.success()) << started.message();
    TlmUpdateLabelRequest relabel;
    relabel.set_session_id(started.session_id());
    relabel.set_label("r");
    TlmUpdateLabelResponse relabelled;
    ASSERT_TRUE(call(&TelemetryLogService::Stub::UpdateSessionLabel, relabel, relabelled).ok());
    TlmStopSessionResponse stopped;
    ASSERT_TRUE(call(&TelemetryLogService::Stub::StopSession, TlmStopSessionRequest(), stopped).ok());
    EXPECT_TRUE(stopped.success());
    TlmSessionIdRequest del;
    del.set_session_id(started.session_id());
    TlmDeleteSessionResponse deleted;
    ASSERT_TRUE(call(&TelemetryLogService::Stub::DeleteSession, del, deleted).ok());
    EXPECT_TRUE(deleted.success());
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(streamed.load(), 4);
}

// A change the index cannot hold on disk (a directory in its place) is not
// acknowledged: relabelling, deleting and stopping each answer INTERNAL
// "write sessions.json: ...", naming no path of the server's.
TEST_F(TelemetryServiceTest, ChangesTheIndexCannotHoldAnswerAnError) {
  start_server();
  const auto start = [&] {
    TlmStartSessionResponse started;
    EXPECT_TRUE(call(&TelemetryLogService::Stub::StartSession, TlmStartSessionRequest(), started).ok());
    return started.session_id();
  };
  const auto stop = [&](TlmStopSessionResponse& stopped) {
    return call(&TelemetryLogService::Stub::StopSession, TlmStopSessionRequest(), stopped);
  };
  const std::string first = start();
  TlmStopSessionResponse stopped;
  ASSERT_TRUE(stop(stopped).ok());
  ASSERT_TRUE(stopped.success());
  const std::string second = start();
  ASSERT_NE(second, "");
  fs::remove(dir() + "/sessions.json");
  fs::create_directories(dir() + "/sessions.json/kept");

  const auto refused = [&](const grpc::Status& status, const char* call_name) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << call_name << ": " << status.error_message();
    EXPECT_TRUE(status.error_message().starts_with("write sessions.json: ")) << call_name << ": " << status.error_message();
    EXPECT_EQ(status.error_message().find(tmp.path()), std::string::npos) << call_name << ": " << status.error_message();
  };
  TlmUpdateLabelRequest relabel;
  relabel.set_session_id(first);
  relabel.set_label("renamed");
  TlmUpdateLabelResponse relabelled;
  refused(call(&TelemetryLogService::Stub::UpdateSessionLabel, relabel, relabelled), "UpdateSessionLabel");
  // The active session alone is relabelled in memory: nothing to write.
  relabel.set_session_id(second);
  ASSERT_TRUE(call(&TelemetryLogService::Stub::UpdateSessionLabel, relabel, relabelled).ok());
  EXPECT_TRUE(relabelled.success());
  refused(stop(stopped), "StopSession");
  TlmSessionIdRequest remove;
  remove.set_session_id(first);
  TlmDeleteSessionResponse deleted;
  refused(call(&TelemetryLogService::Stub::DeleteSession, remove, deleted), "DeleteSession");
  EXPECT_TRUE(fs::is_directory(dir() + "/sessions.json/kept"));
}

// Sets or clears the immutable flag of `path`; false where the test may not
// (a file system without it, or no CAP_LINUX_IMMUTABLE).
bool set_immutable(const std::string& path, bool immutable) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A delete is whole or not at all. While the index cannot be written (a
// directory in its place) DeleteSession answers INTERNAL and the recording
// stays, listed and streamable, through a kill too; a session file that
// cannot be removed answers INTERNAL "delete <id>.tlm: ..." with an ERROR
// line, and the session stays listed, after a kill too.
TEST_F(TelemetryServiceTest, ADeleteIsWholeOrNotAtAll) {
  start_server();
  const std::string unwritten = record_session();
  const size_t records = fs::file_size(file_of(unwritten)) / tlm_record_bytes;
  ASSERT_GE(records, 2u);
  fs::remove(dir() + "/sessions.json");
  fs::create_directories(dir() + "/sessions.json/kept");
  const grpc::Status refused = remove(unwritten);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL) << refused.error_message();
  EXPECT_TRUE(refused.error_message().starts_with("write sessions.json: ")) << refused.error_message();
  EXPECT_EQ(listed(), std::vector<std::string>{unwritten});
  EXPECT_EQ(stream(unwritten).records.size(), records);
  // After a kill, with the directory gone, the recording is found again.
  fs::remove_all(dir() + "/sessions.json");
  restart();
  ASSERT_TRUE(ostrane_test::eventually([&] { return listed() == std::vector<std::string>{unwritten}; }))
      << server->stdout_text();
  EXPECT_EQ(stream(unwritten).records.size(), records);

  // An immutable file where the test may make one, else a directory in the
  // file's place: neither can be unlinked.
  const std::string kept = record_session();
  struct Mutable {
    std::string path;  // cleared at the end, or the temporary directory stays
    ~Mutable() {
      if (!path.empty()) set_immutable(path, false);
    }
  } immutable;
  if (set_immutable(file_of(kept), true)) {
    immutable.path = file_of(kept);
  } else {
    fs::remove(file_of(kept));
    fs::create_directories(file_of(kept) + "/inner");
  }
  const grpc::Status unremoved = remove(kept);
  EXPECT_EQ(unremoved.error_code(), grpc::StatusCode::INTERNAL) << unremoved.error_message();
  EXPECT_TRUE(unremoved.error_message().starts_with("delete " + kept + ".tlm: ")) << unremoved.error_message();
  EXPECT_EQ(unremoved.error_message().find(tmp.path()), std::string::npos) << unremoved.error_message();
  EXPECT_TRUE(server->wait_for_output("Telemetry session file could not be deleted; the session stays listed"));
  EXPECT_EQ(listed(), (std::vector<std::string>{kept, unwritten}));
  // The other is deleted whole: its entry and its file.
  EXPECT_TRUE(remove(unwritten).ok());
  EXPECT_FALSE(fs::exists(file_of(unwritten)));
  EXPECT_EQ(listed(), std::vector<std::string>{kept});
  restart();
  EXPECT_EQ(listed(), std::vector<std::string>{kept}) << server->stdout_text();
}

// SetAutoRecord answers once its setting is on disk: with config.json
// unwritable (a directory in its place) it answers INTERNAL "write
// config.json: ..." naming no path of the server's, and logs an ERROR; the
// setting applies in memory all the same, and the next write that succeeds
// keeps it through a kill.
TEST_F(TelemetryServiceTest, ASettingThatCannotBeWrittenAnswersAnError) {
  start_server();
  fs::create_directories(dir() + "/config.json/kept");
  TlmSetAutoRecordRequest on;
  on.set_enabled(true);
  TlmSetAutoRecordResponse set;
  const grpc::Status refused = call(&TelemetryLogService::Stub::SetAutoRecord, on, set);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL) << refused.error_message();
  EXPECT_TRUE(refused.error_message().starts_with("write config.json: ")) << refused.error_message();
  EXPECT_EQ(refused.error_message().find(tmp.path()), std::string::npos) << refused.error_message();
  EXPECT_TRUE(server->wait_for_output("Telemetry setting not written path=" + dir() + "/config.json"));
  TlmSessionStatusResponse status;
  ASSERT_TRUE(call(&TelemetryLogService::Stub::GetSessionStatus, TlmGetSessionStatusRequest(), status).ok());
  EXPECT_TRUE(status.auto_record_enabled());

  fs::remove_all(dir() + "/config.json");
  ASSERT_TRUE(call(&TelemetryLogService::Stub::SetAutoRecord, on, set).ok());
  EXPECT_TRUE(set.auto_record_enabled());
  restart();
  ASSERT_TRUE(call(&TelemetryLogService::Stub::GetSessionStatus, TlmGetSessionStatusRequest(), status).ok());
  EXPECT_TRUE(status.auto_record_enabled());
}

}  // namespace
}  // namespace ostrane
