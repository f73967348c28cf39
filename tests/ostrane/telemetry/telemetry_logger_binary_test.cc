// The telemetry recorder in the real server: hand-made vehicle datagrams on
// loopback steer automatic recording, the files are read as they lie in the
// telemetry directory, and start-up refuses a directory it cannot create.
// Every test uses a loopback address of its own for the fixed UDP ports.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "esp32can-client/testing/record_writer.h"
#include "ostrane/telemetry/telemetry_logger_format.h"
#include "tests/support/free_port.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"
#include "tests/support/udp_send.h"

namespace ostrane {
namespace {

using esp32can_client::UdpVehicleFast;
using esp32can_client::UdpVehicleSlow;
using esp32can_client::testing::Bytes;
using testing::ServerProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

Bytes slow_datagram(bool driving) {
  UdpVehicleSlow slow;
  slow.is_driving = driving;
  Bytes d = esp32can_client::testing::start_datagram("ESPS");
  esp32can_client::testing::encode_to(d, slow);
  return d;
}

Bytes fast_datagram(bool charging) {
  UdpVehicleFast fast;
  fast.is_charging = charging;
  fast.soc_percent = 55.0f;
  Bytes d = esp32can_client::testing::start_datagram("ESPF");
  esp32can_client::testing::encode_to(d, fast);
  return d;
}

// Waits until `text` occurs `count` times in the server's standard output.
::testing::AssertionResult wait_for_output(ServerProcess& server, const std::string& text, size_t count = 1,
                                           std::chrono::milliseconds limit = 10s) {
  return server.wait_for_output(text, count, limit);
}

// Waits until the file of the `n`th session the server started (1 for the
// first) holds `records` records.
::testing::AssertionResult wait_for_records(ServerProcess& server, const std::string& dir, size_t n, size_t records) {
  const std::string started = "Telemetry session started session_id=";
  const std::string out = server.stdout_text();
  size_t at = out.find(started);
  for (size_t i = 1; i < n && at != std::string::npos; ++i) at = out.find(started, at + 1);
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no session " << n << " in:\n" << out;
  at += started.size();
  const std::string file = dir + "/" + out.substr(at, out.find_first_of(" \n", at) - at) + ".tlm";
  const auto size = [&] {
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    return ec ? std::uintmax_t{0} : bytes;
  };
  if (ostrane_test::eventually([&] { return size() >= records * tlm_record_bytes; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << file << " holds " << size() << " bytes, waited for " << records
                                       << " records; the server's output:\n" << server.stdout_text();
}

std::vector<SessionMeta> index_of(const std::string& dir) {
  return parse_session_index(read_file(dir + "/sessions.json")).value_or(std::vector<SessionMeta>{});
}

// The index once it holds exactly `count` entries (an automatic stop's
// entry is written just after its tick), or as it is after 10 s.
std::vector<SessionMeta> index_with(const std::string& dir, size_t count) {
  std::vector<SessionMeta> index = index_of(dir);
  for (int i = 0; i < 1000 && index.size() != count; ++i) {
    std::this_thread::sleep_for(10ms);
    index = index_of(dir);
  }
  return index;
}

class TelemetryBinaryTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServerProcess> start_server(const std::string& host) {
    auto server = std::make_unique<ServerProcess>(std::map<std::string, std::string>{
        {"TELEMETRY_DIR", dir()},
        {"ESP32_UDP_ENABLED", "true"},
        {"ESP32_UDP_BIND", host + ":5555"},
        {"OSTRANE_LOG", "ostrane=info"}});
    EXPECT_TRUE(server->wait_ready());
    EXPECT_TRUE(wait_for_output(*server, "Telemetry logger started dir=" + dir()));
    return server;
  }
  std::string dir() const { return tmp.path() + "/telemetry"; }

  ostrane_test::TempDir tmp;
  ostrane_test::UdpSender bridge;
};

TEST_F(TelemetryBinaryTest, AutomaticSessionsFromVehicleDatagrams) {
  fs::create_directories(dir());
  write_file(dir() + "/config.json", R"({"auto_record_enabled":true})");
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  {
    auto server = start_server(host);
    // Driving: "Auto" starts and takes its first record in the same tick.
    ASSERT_TRUE(bridge.send(host, 5555, slow_datagram(true)));
    ASSERT_TRUE(wait_for_output(*server, "Telemetry session started"));
    ASSERT_TRUE(wait_for_records(*server, dir(), 1, 2));
    // Driving cleared: it stops, and that tick writes nothing.
    ASSERT_TRUE(bridge.send(host, 5556, slow_datagram(false)));
    ASSERT_TRUE(wait_for_output(*server, "Telemetry session stopped"));
    std::vector<SessionMeta> index = index_with(dir(), 1);
    ASSERT_EQ(index.size(), 1u);
    const SessionMeta& first = index[0];
    EXPECT_EQ(first.label, "Auto");
    EXPECT_FALSE(first.is_charging_session);
    const std::string bytes = read_file(dir() + "/" + first.session_id + ".tlm");
    ASSERT_GE(bytes.size(), 2 * tlm_record_bytes);
    EXPECT_EQ(bytes.size(), size_t(first.sample_count) * tlm_record_bytes);
    const TlmSample r0 = decode_tlm_sample(reinterpret_cast<const uint8_t*>(bytes.data()));
    // The tick's time is read before the start, the start time after.
    EXPECT_LE(r0.unix_ms, first.start_unix_ms);
    EXPECT_GT(r0.unix_ms + 100, first.start_unix_ms);
    EXPECT_EQ(r0.vehicle_flags & 1, 1);
    EXPECT_EQ(fs::file_size(dir() + "/" + first.session_id + ".tlm"), bytes.size()) << "no record after the stop";

    // Driving again, then charging: the driving session stops at once and a
    // "Charging" session starts at the next tick.
    ASSERT_TRUE(bridge.send(host, 5557, slow_datagram(true)));
    ASSERT_TRUE(wait_for_output(*server, "Telemetry session started", 2));
    ASSERT_TRUE(wait_for_records(*server, dir(), 2, 2));
    ASSERT_TRUE(bridge.send(host, 5558, fast_datagram(true)));
    ASSERT_TRUE(wait_for_output(*server, "is_charging=true"));
    index = index_with(dir(), 2);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[1].label, "Auto");
    const std::string out = server->stdout_text();
    EXPECT_LT(out.find("Telemetry session stopped session_id=" + index[1].session_id),
              out.find("is_charging=true"));
    EXPECT_NE(index[1].session_id, index[0].session_id);
  }
  // A restart keeps the setting: driving starts a session again (the
  // charging session of the killed run is never indexed).
  EXPECT_EQ(read_file(dir() + "/config.json"), R"({"auto_record_enabled":true})");
  auto server = start_server(host);
  ASSERT_TRUE(bridge.send(host, 5555, slow_datagram(true)));
  ASSERT_TRUE(wait_for_output(*server, "Telemetry session started session_id="));
  EXPECT_NE(server->stdout_text().find("is_charging=false"), std::string::npos);
}

// Above the budget a stop prunes the oldest sessions until the rest is
// within the threshold, and removes their files once the index without
// them is written; a file that cannot be removed (a directory in its
// place) stays, with an ERROR naming its path.
TEST_F(TelemetryBinaryTest, PruningAboveTheBudgetWithASparseFile) {
  fs::create_directories(dir());
  write_file(dir() + "/config.json", R"({"auto_record_enabled":true})");
  // Three indexed sessions; the third one's file is a directory.
  std::string index = "[";
  for (const char* id : {"20200101T000001", "20200101T000002", "20200101T000003"}) {
    index += std::string(index.size() > 1 ? "," : "") + R"({"session_id":")" + id +
             R"(","label":"x","start_unix_ms":1,"end_unix_ms":2,"sample_count":0,"distance_km":0,)"
             R"("avg_wh_per_km":0,"is_charging_session":false})";
  }
  write_file(dir() + "/sessions.json", index + "]");
  write_file(dir() + "/20200101T000001.tlm", std::string(960, 'x'));
  write_file(dir() + "/20200101T000002.tlm", std::string(960, 'x'));
  fs::create_directory(dir() + "/20200101T000003.tlm");
  const std::string sparse = dir() + "/ballast";
  ASSERT_EQ(std::system(("truncate -s 173946175488 " + sparse).c_str()), 0);

  const std::string host = ostrane_test::free_udp_host(5555, 4);
  auto server = start_server(host);
  ASSERT_TRUE(bridge.send(host, 5555, slow_datagram(true)));
  ASSERT_TRUE(wait_for_output(*server, "Telemetry session started"));
  ASSERT_TRUE(bridge.send(host, 5555, slow_datagram(false)));
  ASSERT_TRUE(wait_for_output(*server, "Telemetry session stopped"));
  ASSERT_TRUE(wait_for_output(*server, "Pruned oldest telemetry session (storage budget)", 3));
  EXPECT_TRUE(wait_for_output(*server, "Pruned telemetry session file could not be deleted"));
  const std::string out = server->stdout_text() + server->stderr_text();
  for (const char* id : {"20200101T000001", "20200101T000002", "20200101T000003"}) {
    EXPECT_NE(out.find(std::string("Pruned oldest telemetry session (storage budget) session_id=") + id),
              std::string::npos)
        << out;
  }
  EXPECT_NE(out.find("Pruned telemetry session file could not be deleted path=" + dir() + "/20200101T000003.tlm"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(dir() + "/20200101T000001.tlm"));
  EXPECT_FALSE(fs::exists(dir() + "/20200101T000002.tlm"));
  EXPECT_TRUE(fs::is_directory(dir() + "/20200101T000003.tlm"));
  // The new session alone is indexed; the ballast is never indexed and stays.
  const std::vector<SessionMeta> left = index_with(dir(), 1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].label, "Auto");
  EXPECT_TRUE(fs::exists(sparse));
}

TEST(TelemetryStartupTest, DirectoryThatCannotBeCreatedEndsStartUp) {
  ostrane_test::TempDir tmp;
  write_file(tmp.file("plain"), "x");
  testing::RunOptions options;
  options.env["TELEMETRY_DIR"] = tmp.file("plain/telemetry");
  const testing::RunResult run = testing::run_binary(OSTRANE_BINARY, options);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE((run.out + run.err).find("Failed to initialise telemetry logger: create telemetry dir: " +
                                      tmp.file("plain/telemetry") + ": Not a directory"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_EQ(run.err.find("Error: "), std::string::npos);
}

}  // namespace
}  // namespace ostrane
