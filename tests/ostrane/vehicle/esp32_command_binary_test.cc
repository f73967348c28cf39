// Bridge commands and the live pull through the real server, a real gRPC
// client and a scripted bridge on loopback (tests/support/fake_bridge.h):
// the exact frames the bridge receives, the reply texts and fields, the
// requests refused without a connection, a flood of pulls on a silent
// bridge while the rest of the server answers at once, and a bridge name
// whose lookup never answers.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "esp32can-client/tcp.h"
#include "esp32can-client/testing/record_writer.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/preload_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using ostrane_test::FakeBridge;
using ostrane_test::hex_bytes;
using ostrane_test::reply_step;
using ostrane_test::scaled;
using testing::ServerProcess;
using Clock = std::chrono::steady_clock;

std::string as_string(const esp32can_client::testing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string https_url(size_t length, char fill = 'a') {
  std::string url = "https://";
  url.resize(length, fill);
  return url;
}

int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The server with its bridge address pointing at `address`.
class BridgeServer {
 public:
  explicit BridgeServer(const std::string& address, std::map<std::string, std::string> env = {}) : server_([&] {
    env["ESP32_TCP_ADDR"] = address;
    return env;
  }()) {
    EXPECT_TRUE(server_.wait_ready()) << server_.stdout_text() << server_.stderr_text();
    channel_ = testing::loopback_channel(server_.port());
    commands_ = ::navigation::Esp32CommandService::NewStub(channel_);
    telemetry_ = ::navigation::VehicleTelemetryService::NewStub(channel_);
  }

  grpc::Channel& channel() { return *channel_; }
  std::shared_ptr<grpc::Channel> channel_handle() { return channel_; }
  ::navigation::Esp32CommandService::Stub& commands() { return *commands_; }

  template <class Request, class Reply>
  Reply call(grpc::Status (::navigation::Esp32CommandService::Stub::*method)(grpc::ClientContext*, const Request&,
                                                                            Reply*),
             const Request& request) {
    return ostrane::testing::call_ok(*commands_, method, request, 200s);
  }

  ::navigation::PullEsp32LiveSnapshotResponse pull() {
    grpc::ClientContext context;
    ::navigation::PullEsp32LiveSnapshotResponse reply;
    const grpc::Status status = telemetry_->PullEsp32LiveSnapshot(&context, {}, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // The first update of a new telemetry stream.
  ::navigation::VehicleTelemetryUpdate first_stream_update() {
    const auto result = testing::stream_call(*channel_, "/navigation.VehicleTelemetryService/StreamVehicleTelemetry",
                                             {std::string()}, 1);
    EXPECT_FALSE(result.messages.empty());
    ::navigation::VehicleTelemetryUpdate update;
    if (!result.messages.empty()) EXPECT_TRUE(update.ParseFromString(result.messages[0]));
    return update;
  }

 private:
  ServerProcess server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::navigation::Esp32CommandService::Stub> commands_;
  std::unique_ptr<::navigation::VehicleTelemetryService::Stub> telemetry_;
};

using Stub = ::navigation::Esp32CommandService::Stub;

::navigation::CommandResponse reset_trip(BridgeServer& s, uint32_t slot) {
  ::navigation::ResetTripMeterRequest r;
  r.set_slot(slot);
  return s.call(&Stub::ResetTripMeter, r);
}
::navigation::CommandResponse sync_time(BridgeServer& s, uint64_t unix_ms) {
  ::navigation::SyncTimeRequest r;
  r.set_unix_ms(unix_ms);
  return s.call(&Stub::SyncTime, r);
}
::navigation::CommandResponse reset_power_peaks(BridgeServer& s) {
  return s.call(&Stub::ResetPowerPeaks, ::navigation::ResetPowerPeaksRequest());
}
::navigation::CommandResponse start_ota(BridgeServer& s, const std::string& url) {
  ::navigation::StartHttpsOtaRequest r;
  r.set_url(url);
  return s.call(&Stub::StartHttpsOta, r);
}
::navigation::PreflightHttpsOtaResponse preflight(BridgeServer& s, const std::string& url) {
  ::navigation::PreflightHttpsOtaRequest r;
  r.set_url(url);
  return s.call(&Stub::PreflightHttpsOta, r);
}

TEST(Esp32CommandBinaryTest, AcknowledgedCommandsSendExactFramesAndReportTheReply) {
  const std::string url20 = https_url(20);
  const std::string url384 = https_url(380) + "    ";  // trailing blanks are sent unchanged
  struct Case {
    const char* name;
    std::string reply;
    std::function<::navigation::CommandResponse(BridgeServer&)> call;
    std::string want_frame;
    bool want_success;
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {"reset trip", "aa", [](auto& s) { return reset_trip(s, 3); }, hex_bytes("06 03"), true,
       "trip meter slot 3 reset"},
      {"reset trip refused", "ff", [](auto& s) { return reset_trip(s, 3); }, hex_bytes("06 03"), false,
       "reset_trip: server returned NAK"},
      {"sync time", "aa", [](auto& s) { return sync_time(s, 1'700'000'000'000); },
       hex_bytes("0a 00 68 e5 cf 8b 01 00 00"), true, "time set to 1700000000000 ms"},
      {"power peaks, two-byte reply", "aa aa", [](auto& s) { return reset_power_peaks(s); }, hex_bytes("0b"), false,
       "reset_power_peaks: protocol error: expected 1-byte ACK/NAK"},
      {"power peaks", "aa", [](auto& s) { return reset_power_peaks(s); }, hex_bytes("0b"), true, "power peaks reset"},
      {"ota 20 bytes", "aa", [&](auto& s) { return start_ota(s, url20); }, hex_bytes("0c 14 00") + url20, true,
       "HTTPS OTA queued on ESP32"},
      {"ota 384 bytes refused", "ff", [&](auto& s) { return start_ota(s, url384); }, hex_bytes("0c 80 01") + url384,
       false, "server returned NAK"},
  };
  FakeBridge::PerConnection scripts;
  for (const Case& c : cases) scripts.scripts.push_back({reply_step(c.reply)});
  scripts.scripts.push_back({reply_step("aa")});  // SyncTime 0 below
  FakeBridge bridge(std::move(scripts));
  BridgeServer server(bridge.address());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ::navigation::CommandResponse reply = c.call(server);
    EXPECT_EQ(reply.success(), c.want_success) << c.name;
    EXPECT_EQ(reply.message(), c.want_message) << c.name;
    EXPECT_EQ(bridge.received(i), c.want_frame) << c.name;
  }

  // SyncTime 0 sends the server's clock and names the value it sent.
  const uint64_t before = static_cast<uint64_t>(unix_now_ms());
  const ::navigation::CommandResponse reply = sync_time(server, 0);
  const uint64_t after = static_cast<uint64_t>(unix_now_ms());
  const std::string frame = bridge.received(cases.size());
  ASSERT_EQ(frame.size(), 9u);
  EXPECT_EQ(frame[0], '\x0a');
  uint64_t sent = 0;
  for (int i = 8; i >= 1; --i) sent = sent << 8 | static_cast<uint8_t>(frame[static_cast<size_t>(i)]);
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "time set to " + std::to_string(sent) + " ms");
}

TEST(Esp32CommandBinaryTest, PreflightRepliesCellDataAndRefusalsWithoutConnection) {
  esp32can_client::VehicleState measured;
  measured.cell_readings.assign(96, 3700);
  measured.cell_capacities.assign(96, 0);
  measured.cell_capacities[0] = measured.cell_capacities[50] = measured.cell_capacities[95] = 120;
  FakeBridge bridge(FakeBridge::PerConnection{{
      {reply_step("aa 01 c8 01 80 80 40 00 00")},
      {reply_step("ff 01 02")},
      {reply_step("00")},
      {{{{as_string(esp32can_client::testing::encode(esp32can_client::VehicleState{})), 0ms}},
        FakeBridge::After::close}},
      {{{{as_string(esp32can_client::testing::encode(measured)), 0ms}}, FakeBridge::After::close}},
  }});
  BridgeServer server(bridge.address());
  const std::string url = "https://fw.example/a.bin";

  ::navigation::PreflightHttpsOtaResponse ok = preflight(server, url);
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.message(), "preflight ok");
  EXPECT_TRUE(ok.preflight_flag_1());
  EXPECT_EQ(ok.preflight_code_1(), 200u);
  EXPECT_EQ(ok.preflight_value(), 1'048'576u);
  EXPECT_FALSE(ok.preflight_flag_2());
  EXPECT_EQ(ok.preflight_code_2(), 0u);
  EXPECT_EQ(bridge.received(0), hex_bytes("0d 18 00") + url);

  // Refused: the reply holds fields 1 and 2 only (1 false is not sent).
  ::navigation::PreflightHttpsOtaRequest request;
  request.set_url(url);
  auto raw = testing::unary_call(server.channel(), "/navigation.Esp32CommandService/PreflightHttpsOta",
                                 request.SerializeAsString());
  ASSERT_TRUE(raw.status.ok());
  EXPECT_EQ(raw.messages.at(0), "\x12\x13server returned NAK");
  EXPECT_EQ(preflight(server, url).message(), "protocol error: unexpected preflight response prefix");

  // The bridge's default state: 93 readings, no capacity data, and both
  // lists sent packed although they hold only zeros.
  raw = testing::unary_call(server.channel(), "/navigation.Esp32CommandService/QueryCellData", "");
  ASSERT_TRUE(raw.status.ok());
  const std::string text = "93 cells (0 with capacity data)";
  EXPECT_EQ(raw.messages.at(0), "\x08\x01\x12" + std::string(1, static_cast<char>(text.size())) + text + "\x1a\x5d" +
                                    std::string(93, '\0') + "\x22\x5d" + std::string(93, '\0'));
  ::navigation::CellDataResponse cells = server.call(&Stub::QueryCellData, ::navigation::QueryCellDataRequest());
  EXPECT_EQ(cells.message(), "96 cells (3 with capacity data)");
  EXPECT_EQ(cells.cell_values_size(), 96);
  EXPECT_EQ(cells.cell_capacities(50), 120u);
  EXPECT_EQ(bridge.connection_count(), 5u);

  // Requests refused by their own check open no connection.
  struct Refusal {
    std::string url;
    std::string want;
  };
  for (const Refusal& r : std::vector<Refusal>{{"   ", "URL is empty"},
                                               {"http://fw.example/a.bin", "URL must start with https://"},
                                               {" https://fw.example/a.bin", "URL must start with https://"},
                                               {https_url(385), "URL exceeds 384 UTF-8 bytes"}}) {
    const ::navigation::CommandResponse started = start_ota(server, r.url);
    EXPECT_FALSE(started.success()) << r.url;
    EXPECT_EQ(started.message(), r.want) << r.url;
    const ::navigation::PreflightHttpsOtaResponse checked = preflight(server, r.url);
    EXPECT_FALSE(checked.success()) << r.url;
    EXPECT_EQ(checked.message(), r.want) << r.url;
  }
  const ::navigation::CommandResponse slot = reset_trip(server, 256);
  EXPECT_FALSE(slot.success());
  EXPECT_EQ(slot.message(), "slot must be 0..255");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bridge.connection_count(), 5u);

  // An unreachable bridge: the commands name the connect, the firmware
  // methods carry the error alone; no cell lists on the wire.
  bridge.stop();
  raw = testing::unary_call(server.channel(), "/navigation.Esp32CommandService/QueryCellData", "");
  ASSERT_TRUE(raw.status.ok());
  cells.ParseFromString(raw.messages.at(0));
  EXPECT_FALSE(cells.success());
  EXPECT_EQ(cells.message().rfind("connect: I/O error: ", 0), 0u) << cells.message();
  EXPECT_EQ(raw.messages.at(0).find('\x1a'), std::string::npos);
  EXPECT_EQ(preflight(server, url).message().rfind("I/O error: ", 0), 0u);
  EXPECT_EQ(start_ota(server, url).message().rfind("I/O error: ", 0), 0u);
}

// One live pull against a scripted bridge, on a server of its own.
struct PullRun {
  ::navigation::PullEsp32LiveSnapshotResponse reply;
  std::vector<FakeBridge::Frame> frames;
  Clock::time_point sent_at;
  std::optional<Clock::time_point> closed_at;
  int64_t before_ms = 0, after_ms = 0;
  ::navigation::VehicleTelemetryUpdate stream_after;
};

// A record reply ends after one read timeout of silence, and the pull asks
// for energy again after a pause: both short here, so that the runs below
// take seconds, not the bridge's 5 s per silence.
constexpr auto test_read_timeout = 1000ms;
constexpr auto test_retry_pause = 100ms;

std::map<std::string, std::string> short_bridge_waits(std::chrono::milliseconds read_timeout = test_read_timeout) {
  return {{"ESP32_TCP_READ_TIMEOUT_MS", std::to_string(read_timeout.count())},
          {"ESP32_TCP_RETRY_PAUSE_MS", std::to_string(test_retry_pause.count())}};
}

PullRun run_pull(FakeBridge::Script script, std::chrono::milliseconds read_timeout = test_read_timeout) {
  FakeBridge bridge(std::move(script));
  BridgeServer server(bridge.address(), short_bridge_waits(read_timeout));
  PullRun run;
  run.before_ms = unix_now_ms();
  run.sent_at = Clock::now();
  run.reply = server.pull();
  run.after_ms = unix_now_ms();
  run.frames = bridge.frames(0);
  // The bridge notices the server's close on its own thread, soon after.
  ostrane_test::eventually([&] { return bridge.closed_by_client_at(0).has_value(); }, 2s);
  run.closed_at = bridge.closed_by_client_at(0);
  run.stream_after = server.first_stream_update();
  return run;
}

TEST(Esp32CommandBinaryTest, LivePullRetriesTheEnergyQueryOnlyAfterSilence) {
  esp32can_client::VehicleState vehicle;
  vehicle.soc_percent = 64.5f;
  const std::string state_bytes = as_string(esp32can_client::testing::encode(vehicle));
  esp32can_client::EnergyState energy;
  energy.usable_kwh = 14.5f;
  const std::string energy_bytes = as_string(esp32can_client::testing::encode(energy));
  std::string oversized = energy_bytes;
  oversized.resize(2 * 1024 * 1024, '\x05');
  const FakeBridge::Step state_step{{{state_bytes, 0ms}}, FakeBridge::After::next_command};
  const FakeBridge::Step silence{{}, FakeBridge::After::next_command};

  // Four runs at once, each on a server and bridge of its own: every
  // record reply lasts until one read timeout of silence.
  auto two_silent = std::async(std::launch::async, [&] {
    return run_pull({state_step, silence, silence, {{{energy_bytes, 0ms}}, FakeBridge::After::close}});
  });
  auto all_silent = std::async(std::launch::async, [&] { return run_pull({state_step}); });
  // Its own longer silence: the close must come well before one of them.
  const std::chrono::milliseconds capped_read_timeout = scaled(3000ms);
  auto capped = std::async(std::launch::async, [&] {
    return run_pull({state_step, {{{oversized, 0ms}}, FakeBridge::After::next_command}}, capped_read_timeout);
  });
  auto refused = std::async(std::launch::async, [&] { return run_pull({state_step, reply_step("ff")}); });

  const PullRun ok = two_silent.get();
  EXPECT_TRUE(ok.reply.success());
  EXPECT_EQ(ok.reply.message(), "ok");
  ASSERT_EQ(ok.frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ok.frames[i].bytes, i == 0 ? "\x03" : "\x05");
  // Each retry follows a whole read timeout and the pause. Measured from
  // the first frame's arrival, which comes before the bridge answers it:
  // the state reply ends after a read timeout of silence, then the energy
  // query waits one more and the pause before each retry.
  constexpr auto read_and_retry = test_read_timeout + test_retry_pause;
  EXPECT_GE(ok.frames[2].at - ok.frames[0].at, test_read_timeout + read_and_retry - 10ms);
  EXPECT_GE(ok.frames[3].at - ok.frames[0].at, test_read_timeout + 2 * read_and_retry - 10ms);
  EXPECT_TRUE(ok.reply.has_update());
  EXPECT_FLOAT_EQ(ok.reply.update().soc_percent(), 64.5);
  const int64_t pulled_at = ok.reply.update().received_unix_ms();
  EXPECT_GE(pulled_at, ok.before_ms);
  EXPECT_LE(pulled_at, ok.after_ms);
  EXPECT_EQ(ok.stream_after.received_unix_ms(), pulled_at);  // the pull filled the slot

  const PullRun failed = all_silent.get();
  EXPECT_FALSE(failed.reply.success());
  EXPECT_EQ(failed.reply.message(), "get_energy: timeout waiting for TCP response");
  ASSERT_EQ(failed.frames.size(), 4u);
  EXPECT_TRUE(failed.reply.has_update());
  EXPECT_FALSE(failed.reply.update().valid());
  EXPECT_EQ(failed.reply.update().received_unix_ms(), 0);
  EXPECT_EQ(failed.stream_after.received_unix_ms(), 0);  // the slot stayed empty

  // A refusal is no record, and only silence is asked again.
  const PullRun nak = refused.get();
  EXPECT_FALSE(nak.reply.success());
  EXPECT_EQ(nak.reply.message(), "get_energy: record codec decode/encode error: end of input");
  EXPECT_EQ(nak.frames.size(), 2u);

  // 2 MiB in one go: the reply ends at 1 MiB, and the server drops the
  // connection at once instead of waiting for the bridge to fall silent.
  const PullRun big = capped.get();
  EXPECT_TRUE(big.reply.success()) << big.reply.message();
  ASSERT_EQ(big.frames.size(), 2u);
  ASSERT_TRUE(big.closed_at.has_value());
  EXPECT_LT(*big.closed_at - big.frames[1].at, capped_read_timeout / 2);
}

TEST(Esp32CommandBinaryTest, AFailedPullLeavesThePulledSnapshotInPlace) {
  esp32can_client::EnergyState energy;
  FakeBridge bridge({{{{as_string(esp32can_client::testing::encode(esp32can_client::VehicleState{})), 0ms}},
                      FakeBridge::After::next_command},
                     {{{as_string(esp32can_client::testing::encode(energy)), 0ms}}, FakeBridge::After::close}});
  BridgeServer server(bridge.address(), short_bridge_waits());
  const ::navigation::PullEsp32LiveSnapshotResponse ok = server.pull();
  ASSERT_TRUE(ok.success()) << ok.message();
  const int64_t pulled_at = ok.update().received_unix_ms();

  bridge.stop();
  const ::navigation::PullEsp32LiveSnapshotResponse failed = server.pull();
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.message().rfind("tcp connect: I/O error: ", 0), 0u) << failed.message();
  EXPECT_TRUE(failed.has_update());
  EXPECT_EQ(failed.update().received_unix_ms(), 0);
  EXPECT_EQ(server.first_stream_update().received_unix_ms(), pulled_at);
}

// A screen polling a silent bridge: 600 live pulls, each with a 2 s
// deadline. The bridge's own executor takes a few of them and answers the
// rest at once; the shared blocking pool stays free for the state files.
TEST(Esp32CommandBinaryTest, AFloodOfPullsOnASilentBridgeHoldsNothingElse) {
  ostrane_test::TempDir state_dir;
  FakeBridge bridge(FakeBridge::Script{});  // never answers
  // The pulls that reach the bridge wait for a minute, and their callers
  // for longer: a server whose flood held the pool would hold the calls
  // below for that long, far beyond their bound.
  BridgeServer server(bridge.address(),
                      {{"OSTRANE_STATE_DIR", state_dir.path()}, {"ESP32_TCP_READ_TIMEOUT_MS", "60000"}});
  auto navigation = ::navigation::NavigationService::NewStub(server.channel_handle());
  auto trip_meters = ::navigation::TripMetersPersistenceService::NewStub(server.channel_handle());
  ASSERT_TRUE(testing::unary_call(server.channel(), "/navigation.PingService/Ping", "").status.ok());

  constexpr int pulls = 600;
  grpc::GenericStub stub(server.channel_handle());
  struct Pull {
    grpc::ClientContext context;
    grpc::ByteBuffer in, out;
    std::promise<grpc::Status> done;
  };
  std::atomic<int> finished{0};
  std::vector<std::unique_ptr<Pull>> waiting;
  for (int i = 0; i < pulls; ++i) {
    auto pull = std::make_unique<Pull>();
    pull->context.set_deadline(std::chrono::system_clock::now() + 120s);
    pull->in = testing::to_buffer("");
    Pull& p = *pull;
    stub.UnaryCall(&p.context, "/navigation.VehicleTelemetryService/PullEsp32LiveSnapshot", grpc::StubOptions(),
                   &p.in, &p.out, [&p, &finished](grpc::Status status) {
                     p.done.set_value(std::move(status));
                     ++finished;
                   });
    waiting.push_back(std::move(pull));
  }
  ASSERT_TRUE(ostrane_test::eventually([&] { return bridge.connection_count() > 0; }));

  auto start = Clock::now();
  {
    grpc::ClientContext context;
    ::navigation::SetDestinationRequest request;
    request.mutable_destination()->set_latitude(48.1);
    request.mutable_destination()->set_longitude(11.5);
    request.set_name("Home");
    ::navigation::SetDestinationResponse reply;
    EXPECT_TRUE(navigation->SetDestination(&context, request, &reply).ok());
  }
  {
    grpc::ClientContext context;
    ::navigation::SetTripMetersStateRequest request;
    request.mutable_state()->mutable_current_trip()->set_distance_km(12.5);
    ::navigation::SetTripMetersStateResponse reply;
    EXPECT_TRUE(trip_meters->SetTripMetersState(&context, request, &reply).ok());
    EXPECT_TRUE(reply.success()) << reply.message();
  }
  // Both replies come after their files were written on the shared pool.
  EXPECT_LT(Clock::now() - start, scaled(2s));
  const std::filesystem::path file = std::filesystem::path(state_dir.path()) / "navigation_session.json";
  EXPECT_TRUE(ostrane_test::eventually([&] { return std::filesystem::exists(file); }));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(state_dir.path()) / "trip_meters.json"));

  // Every pull ends once its caller goes: refused at once as busy, or given
  // up. The bridge saw only the few the executor runs.
  EXPECT_TRUE(ostrane_test::eventually([&] { return finished >= pulls - 40; }))
      << finished << " of " << pulls << " pulls answered";
  for (auto& p : waiting) p->context.TryCancel();
  int busy = 0;
  for (auto& p : waiting) {
    const grpc::Status status = p->done.get_future().get();
    if (!status.ok()) continue;
    ::navigation::PullEsp32LiveSnapshotResponse reply;
    ASSERT_TRUE(reply.ParseFromString(testing::to_string(p->out)));
    busy += reply.message() == "vehicle bridge busy: too many exchanges waiting";
  }
  EXPECT_GT(busy, pulls / 2);
  EXPECT_LT(bridge.connection_count(), 40u);
}

// The server with its bridge named "bridge.lookup-hangs.test", a name
// whose lookup never answers (tests/support/hanging_lookup_preload.cc);
// `lookups()` counts the lookups begun.
class HangingLookupServer : public BridgeServer {
 public:
  explicit HangingLookupServer(const std::string& log)
      : BridgeServer("bridge.lookup-hangs.test:5570", preload_env(log)), log_(log) {}

  size_t lookups() const {
    std::ifstream in(log_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  static std::map<std::string, std::string> preload_env(const std::string& log) {
    std::map<std::string, std::string> env = ostrane_test::preload_env(HANGING_LOOKUP_PRELOAD);
    env["HANGING_LOOKUP_LOG"] = log;
    return env;
  }

  std::string log_;
};

// A unary bridge command whose caller can leave.
struct PendingCommand {
  grpc::ClientContext context;
  grpc::ByteBuffer in, out;
  std::promise<grpc::Status> done;
  std::future<grpc::Status> status = done.get_future();

  PendingCommand(grpc::GenericStub& stub, std::chrono::milliseconds deadline) {
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    in = testing::to_buffer("");
    stub.UnaryCall(&context, "/navigation.Esp32CommandService/ResetPowerPeaks", grpc::StubOptions(), &in, &out,
                   [this](grpc::Status s) { done.set_value(std::move(s)); });
  }
  // The call's callback refers to this object.
  ~PendingCommand() {
    context.TryCancel();
    if (status.valid()) status.wait();
  }
  // The reply's message once the call has ended with OK.
  std::string message() {
    const grpc::Status ended = status.get();
    if (!ended.ok()) return "status " + std::to_string(ended.error_code()) + ": " + ended.error_message();
    ::navigation::CommandResponse reply;
    EXPECT_TRUE(reply.ParseFromString(testing::to_string(out)));
    EXPECT_FALSE(reply.success());
    return reply.message();
  }
};

// The lookup and the connect together end within the 3 s connect limit;
// the unanswered lookup stays behind on a thread of its own.
TEST(Esp32CommandBinaryTest, ANameLookupWithoutAnswerEndsAtTheConnectLimit) {
  ostrane_test::TempDir dir;
  HangingLookupServer server(dir.file("lookups"));
  grpc::GenericStub stub(server.channel_handle());
  const auto start = Clock::now();
  PendingCommand command(stub, scaled(20s));
  EXPECT_EQ(command.message(), "connect: I/O error: failed to lookup address information: no answer in time");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 3s + scaled(2s));
  EXPECT_EQ(server.lookups(), 1u);
}

// A caller that leaves during the lookup frees the bridge's thread at once:
// with two threads, a third lookup begins only after a caller left. The
// unanswered lookups stay behind, up to a cap; beyond it a command fails
// at once instead of leaving one more thread.
TEST(Esp32CommandBinaryTest, ACallerLeavingDuringTheLookupFreesItsThread) {
  ostrane_test::TempDir dir;
  HangingLookupServer server(dir.file("lookups"));
  grpc::GenericStub stub(server.channel_handle());
  const auto start = Clock::now();
  for (int i = 1; i <= esp32can_client::max_lookups_under_way; ++i) {
    PendingCommand command(stub, 60s);
    ASSERT_TRUE(ostrane_test::eventually([&] { return server.lookups() >= size_t(i); }))
        << "lookups begun: " << server.lookups() << ", want " << i;
    command.context.TryCancel();
    EXPECT_EQ(command.status.get().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Each caller left at once; a thread held to the connect limit would
  // have taken 3 s for every second command.
  EXPECT_LT(Clock::now() - start, scaled(3s));

  PendingCommand beyond_the_cap(stub, 60s);
  EXPECT_EQ(beyond_the_cap.message(),
            "connect: I/O error: failed to lookup address information: too many lookups under way");
  EXPECT_EQ(server.lookups(), size_t(esp32can_client::max_lookups_under_way));
}

}  // namespace
}  // namespace ostrane
