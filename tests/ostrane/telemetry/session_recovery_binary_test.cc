// Recovery of unindexed session files through the real binary: a link or a
// file of random bytes named like a session is never listed, and a
// recording whose tail holds other bytes is listed with its own records
// only; a stream gives every whole record of a file all the same. (That
// start-up answers before it reads them is shown in process, where
// recovery can be held back.)
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "ostrane/telemetry/session_file_name.h"
#include "ostrane/telemetry/telemetry_logger_format.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

class RecoveryServer {
 public:
  explicit RecoveryServer(const fs::path& telemetry) : server_({{"TELEMETRY_DIR", telemetry.string()}, {"OSTRANE_LOG", "warn"}}) {}

  bool wait_ready() { return server_.wait_ready(); }
  void connect() { stub_ = ::navigation::TelemetryLogService::NewStub(testing::loopback_channel(server_.port())); }
  std::string output() const { return server_.stdout_text() + server_.stderr_text(); }

  grpc::Status list(::navigation::TlmListSessionsResponse* reply) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    return stub_->ListSessions(&context, {}, reply);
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
  for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
    ASSERT_TRUE(server.list(&listed).ok());
    if (listed.sessions_size() > 0) break;
    std::this_thread::sleep_for(20ms);
  }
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

}  // namespace
}  // namespace ostrane
