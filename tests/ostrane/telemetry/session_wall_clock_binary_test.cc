// Sessions recorded by the real server on a wall clock that is wrong or
// steps, as a car's is: the clock is set through a preloaded library
// (tests/support/wall_clock_preload.cc) while the server runs. Every record
// the recorder wrote is streamed and counted, and a session a kill left
// unindexed is recovered whole.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "esp32can-client/testing/record_writer.h"
#include "ostrane/telemetry/telemetry_logger_format.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/free_port.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/preload_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"
#include "tests/support/udp_send.h"

namespace ostrane {
namespace {

using namespace ::navigation;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The offset the preloaded library adds to the server's wall clock, in a
// file both map.
class WallClockOffset {
 public:
  explicit WallClockOffset(const std::string& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, sizeof(int64_t)), 0);
    void* mapped = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(mapped, MAP_FAILED);
    if (mapped != MAP_FAILED) offset_ = static_cast<int64_t*>(mapped);
  }
  ~WallClockOffset() {
    if (offset_ != nullptr) ::munmap(offset_, sizeof(int64_t));
  }
  WallClockOffset(const WallClockOffset&) = delete;
  WallClockOffset& operator=(const WallClockOffset&) = delete;

  void set_ms(int64_t offset_ms) {
    if (offset_ != nullptr) std::atomic_ref<int64_t>(*offset_).store(offset_ms);
  }

  // The server's environment: the library preloaded, this file named.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env = ostrane_test::preload_env(WALL_CLOCK_PRELOAD);
    env["WALL_CLOCK_OFFSET_FILE"] = path_;
    return env;
  }

 private:
  std::string path_;
  int64_t* offset_ = nullptr;
};

int64_t real_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class WallClockTest : public ::testing::Test {
 protected:
  void start_server(std::map<std::string, std::string> env = {}) {
    fs::create_directories(dir());
    env.merge(clock.env());
    env["TELEMETRY_DIR"] = dir();
    env["OSTRANE_LOG"] = "ostrane=info";
    server = std::make_unique<testing::ServerProcess>(env);
    ASSERT_TRUE(server->wait_ready()) << server->stdout_text() << server->stderr_text();
    connect();
  }
  void connect() { stub = TelemetryLogService::NewStub(testing::loopback_channel(server->port())); }
  std::string dir() const { return tmp.path() + "/telemetry"; }

  template <class Req, class Rep>
  Rep call(grpc::Status (TelemetryLogService::Stub::*method)(grpc::ClientContext*, const Req&, Rep*),
           const Req& request) {
    return testing::call_ok(*stub, method, request, 20s);
  }
  std::string start_session() {
    const TlmStartSessionResponse started = call(&TelemetryLogService::Stub::StartSession, TlmStartSessionRequest());
    EXPECT_TRUE(started.success()) << started.message();
    return started.session_id();
  }
  // Waits until the active session holds at least `count` samples, calling
  // `each_poll` (when given) before each look.
  ::testing::AssertionResult wait_for_samples(uint64_t count, const std::function<void()>& each_poll = {}) {
    uint64_t seen = 0;
    if (ostrane_test::eventually([&] {
          if (each_poll) each_poll();
          seen = call(&TelemetryLogService::Stub::GetSessionStatus, TlmGetSessionStatusRequest()).sample_count();
          return seen >= count;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "waited for " << count << " samples, saw " << seen;
  }
  std::vector<TlmRecord> stream(const std::string& id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    TlmSessionIdRequest request;
    request.set_session_id(id);
    auto reader = stub->StreamSessionData(&context, request);
    std::vector<TlmRecord> records;
    for (TlmRecord record; reader->Read(&record);) records.push_back(record);
    const grpc::Status status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return records;
  }
  TlmListSessionsResponse list() { return call(&TelemetryLogService::Stub::ListSessions, TlmListSessionsRequest()); }
  uint64_t records_on_disk(const std::string& id) const {
    return fs::file_size(dir() + "/" + id + ".tlm") / tlm_record_bytes;
  }

  ostrane_test::TempDir tmp;
  WallClockOffset clock{tmp.path() + "/wall-clock-offset"};
  std::unique_ptr<testing::ServerProcess> server;
  std::unique_ptr<TelemetryLogService::Stub> stub;
};

// A time fix corrects a fast clock by two minutes in the middle of a drive.
TEST_F(WallClockTest, ASessionAcrossABackwardStepStreamsAndCountsEveryRecord) {
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  start_server({{"ESP32_UDP_ENABLED", "true"}, {"ESP32_UDP_BIND", host + ":5555"}});
  // Every record holds 10 kW and 55 %.
  esp32can_client::UdpVehicleFast fast;
  fast.soc_percent = 55.0f;
  fast.pack_power_kw = 10.0f;
  esp32can_client::testing::Bytes datagram = esp32can_client::testing::start_datagram("ESPF");
  esp32can_client::testing::encode_to(datagram, fast);
  ostrane_test::UdpSender bridge;
  // Sent again while waiting: the ingest may bind its port after the
  // server answers.
  const auto send_vehicle = [&] { (void)bridge.send(host, 5555, datagram); };

  const std::string id = start_session();
  ASSERT_TRUE(wait_for_samples(10, send_vehicle));
  clock.set_ms(-120'000);
  const uint64_t before_step =
      call(&TelemetryLogService::Stub::GetSessionStatus, TlmGetSessionStatusRequest()).sample_count();
  ASSERT_TRUE(wait_for_samples(before_step + 10));
  const TlmStopSessionResponse stopped = call(&TelemetryLogService::Stub::StopSession, TlmStopSessionRequest());
  ASSERT_TRUE(stopped.success());

  const TlmListSessionsResponse listed = list();
  ASSERT_EQ(listed.sessions_size(), 1);
  const uint64_t samples = listed.sessions(0).sample_count();
  EXPECT_EQ(samples, records_on_disk(id));
  const std::vector<TlmRecord> records = stream(id);
  ASSERT_EQ(records.size(), samples);
  size_t steps_back = 0;
  for (size_t i = 1; i < records.size(); ++i) steps_back += records[i].unix_ms() + 100'000 < records[i - 1].unix_ms();
  EXPECT_EQ(steps_back, 1u);

  TlmSessionIdRequest request;
  request.set_session_id(id);
  const TlmSessionSummaryResponse summary = call(&TelemetryLogService::Stub::GetSessionSummary, request);
  double energy_mj = 0;
  for (const TlmRecord& r : records) energy_mj += r.pack_power_kw() > 0 ? r.pack_power_kw() / 10.0 / 1000.0 : 0.0;
  EXPECT_NEAR(summary.energy_sum(), energy_mj, 1e-12);
  // The records after the step hold the vehicle's values, and the summary
  // ends with them.
  EXPECT_EQ(records.back().pack_power_kw(), 10.0f);
  EXPECT_EQ(summary.soc_end_percent(), 55.0);
}

// A board without a real-time clock reads 1970 until its first time fix;
// the power goes before the session stops.
TEST_F(WallClockTest, ASessionOnA1970ClockStreamsAndIsRecoveredWholeAfterAKill) {
  constexpr int64_t clock_ms = 1'000'000;  // 1970-01-01T00:16:40Z
  clock.set_ms(clock_ms - real_unix_ms());
  start_server();
  const std::string id = start_session();
  ASSERT_TRUE(id.starts_with("19700101T00")) << id;
  ASSERT_TRUE(wait_for_samples(10));
  const std::vector<TlmRecord> live = stream(id);
  ASSERT_GE(live.size(), 10u);
  EXPECT_LT(live.back().unix_ms(), clock_ms + 3'600'000);

  server->kill_and_restart();
  ASSERT_TRUE(server->wait_ready()) << server->stdout_text() << server->stderr_text();
  connect();
  const uint64_t on_disk = records_on_disk(id);
  TlmListSessionsResponse listed;
  ASSERT_TRUE(ostrane_test::eventually([&] {
    listed = list();
    return listed.sessions_size() > 0;
  })) << server->stdout_text();
  ASSERT_EQ(listed.sessions_size(), 1);
  const TlmSessionInfo& recovered = listed.sessions(0);
  EXPECT_EQ(recovered.session_id(), id);
  EXPECT_EQ(recovered.label(), "Recovered");
  EXPECT_EQ(recovered.sample_count(), on_disk);
  EXPECT_EQ(recovered.start_unix_ms(), live.front().unix_ms());
  EXPECT_EQ(stream(id).size(), on_disk);
}

}  // namespace
}  // namespace ostrane
