// Recovery of unindexed session files through the real binary: a link or a
// file of random bytes named like a session is neither streamed nor listed
// with values no recording has, and hundreds of megabytes of orphaned
// sessions do not hold back the first answered call.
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
  // The link names a file of well-formed records in its window: only the
  // link itself keeps it out.
  write_file(fs::path(tmp.path()) / "elsewhere", drive((s0 + 1) * 1000, 3));
  fs::create_symlink(fs::path(tmp.path()) / "elsewhere", telemetry / session_file_name(linked));
  std::mt19937 bytes(11);
  std::string noise(tlm_record_bytes * 200, '\0');
  for (char& c : noise) c = char(bytes());
  write_file(telemetry / session_file_name(random), noise);
  write_file(telemetry / session_file_name(control), drive((s0 + 121) * 1000, 3));

  RecoveryServer server(telemetry);
  ASSERT_TRUE(server.wait_ready()) << server.output();
  server.connect();
  ::navigation::TlmListSessionsResponse listed;
  for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
    ASSERT_TRUE(server.list(&listed).ok());
    if (listed.sessions_size() > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(listed.sessions_size(), 1) << server.output();
  EXPECT_EQ(listed.sessions(0).session_id(), control);
  EXPECT_EQ(listed.sessions(0).sample_count(), 3u);
  EXPECT_EQ(listed.sessions(0).start_unix_ms(), (s0 + 121) * 1000);

  const auto [linked_records, linked_status] = server.stream(linked);
  EXPECT_EQ(linked_status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(linked_records, 0u);
  EXPECT_EQ(server.stream(control).first, 3u);
  EXPECT_NE(server.output().find("Unindexed session file has no readable record"), std::string::npos)
      << server.output();
}

// Start-up does not read the orphaned sessions before it answers. The bound
// is the same server's first answer on an empty directory plus 2 s, so a
// loaded machine does not fail it; reading 600 MB before answering does.
TEST(SessionRecoveryBinaryTest, OrphanedSessionsDoNotDelayTheFirstAnswer) {
  ostrane_test::TempDir tmp;
  auto first_answer = [](const fs::path& telemetry) {
    const auto started = Clock::now();
    RecoveryServer server(telemetry);
    EXPECT_TRUE(server.wait_ready()) << server.output();
    server.connect();
    ::navigation::TlmListSessionsResponse listed;
    EXPECT_TRUE(server.list(&listed).ok());
    return Clock::now() - started;
  };
  const fs::path empty = fs::path(tmp.path()) / "empty";
  const auto baseline = first_answer(empty);

  // 300 sessions of 2 MB each: hard links of one file, so the test writes
  // 2 MB, while recovery has 600 MB to read by name.
  const fs::path telemetry = fs::path(tmp.path()) / "telemetry";
  fs::create_directories(telemetry);
  constexpr size_t sessions = 300;
  const size_t records = (size_t{2} << 20) / tlm_record_bytes;
  const fs::path original = fs::path(tmp.path()) / "drive";
  write_file(original, drive((s0 + int64_t(sessions)) * 1000, records));
  for (size_t i = 0; i < sessions; ++i) {
    fs::create_hard_link(original, telemetry / session_file_name(session_id_at(s0 + int64_t(i))));
  }
  const auto with_orphans = first_answer(telemetry);
  EXPECT_LT(with_orphans, baseline + 2s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(with_orphans).count() << " ms, baseline "
      << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count() << " ms";
}

}  // namespace
}  // namespace ostrane
