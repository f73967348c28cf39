// The vehicle link as the real server runs it: a UDP sender standing in
// for the bridge (the records written by the project's record writer), a
// real gRPC client reading StreamVehicleTelemetry, and the server's log
// lines. The ports are fixed, so every test uses a loopback address of its
// own; nothing is sent beyond loopback. Skipped while the build does not
// serve the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "esp32can-client/testing/record_writer.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/free_port.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/time_scale.h"
#include "tests/support/udp_send.h"

namespace ostrane {
namespace {

using ::navigation::VehicleTelemetryUpdate;
using esp32can_client::ThermalSnapshot;
using esp32can_client::UdpVehicleFast;
using esp32can_client::UdpVehicleSlow;
using esp32can_client::VehicleState;
using esp32can_client::testing::Bytes;
using testing::ServerProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class... R>
Bytes datagram(std::string_view tag, const R&... records) {
  Bytes d = esp32can_client::testing::start_datagram(tag);
  (esp32can_client::testing::encode_to(d, records), ...);
  return d;
}

// soc 80 %, 360 V, 20 A, charging from an 11 kW charger.
UdpVehicleFast charging_fast() {
  UdpVehicleFast f;
  f.soc_percent = 80;
  f.pack_voltage_v = 360;
  f.pack_current_a = 20;
  f.is_charging = true;
  f.charger_power_kw = 11;
  f.odometer_km = 12345.5f;
  f.pack_power_kw = -7.25f;
  f.fast_value_2 = -1;
  f.fast_value_5 = -1;
  return f;
}

// Reads one StreamVehicleTelemetry call on a thread of its own.
class StreamReader {
 public:
  struct Item {
    Clock::time_point at;
    int64_t unix_ms;
    VehicleTelemetryUpdate update;
  };

  StreamReader(int port, double interval_s) : opened_(Clock::now()) {
    stub_ = ::navigation::VehicleTelemetryService::NewStub(testing::loopback_channel(port));
    ::navigation::StreamVehicleTelemetryRequest request;
    request.set_update_interval_seconds(interval_s);
    thread_ = std::thread([this, request] {
      auto reader = stub_->StreamVehicleTelemetry(&context_, request);
      VehicleTelemetryUpdate update;
      while (reader->Read(&update)) {
        std::lock_guard lock(mu_);
        items_.push_back({Clock::now(), unix_now_ms(), update});
      }
      grpc::Status status = reader->Finish();
      std::lock_guard lock(mu_);
      status_ = status;
    });
  }
  ~StreamReader() {
    context_.TryCancel();
    thread_.join();
  }

  Clock::time_point opened() const { return opened_; }
  std::vector<Item> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  // The first item from `from` on that `pred` accepts, waiting up to 5 s
  // (scaled).
  template <class Pred>
  std::optional<Item> wait_for(Pred pred, size_t from = 0) const {
    const auto end = Clock::now() + ostrane_test::scaled(5s);
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        for (size_t i = from; i < items_.size(); ++i) {
          if (pred(items_[i].update)) return items_[i];
        }
        if (status_) return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // True when the server does not serve the method.
  bool unimplemented() {
    wait_for([](const VehicleTelemetryUpdate&) { return true; });
    std::lock_guard lock(mu_);
    return items_.empty() && status_ && status_->error_code() == grpc::StatusCode::UNIMPLEMENTED;
  }

 private:
  const Clock::time_point opened_;
  std::unique_ptr<::navigation::VehicleTelemetryService::Stub> stub_;
  grpc::ClientContext context_;
  mutable std::mutex mu_;
  std::vector<Item> items_;              // guarded by mu_
  std::optional<grpc::Status> status_;   // guarded by mu_
  std::thread thread_;
};

::testing::AssertionResult wait_for_output(ServerProcess& server, const std::string& text) {
  return server.wait_for_output(text);
}

std::unique_ptr<ServerProcess> start_on(const std::string& host, std::map<std::string, std::string> env = {}) {
  env.emplace("ESP32_UDP_ENABLED", "true");
  env["ESP32_UDP_BIND"] = host + ":5555";
  env["OSTRANE_LOG"] = "ostrane=info,ostrane::esp32_telemetry=trace";
  auto server = std::make_unique<ServerProcess>(env);
  EXPECT_TRUE(server->wait_ready());
  return server;
}

#define SKIP_UNLESS_SERVED(reader) \
  if ((reader).unimplemented()) GTEST_SKIP() << "this build does not serve StreamVehicleTelemetry"

void expect_empty_trip_meters(const VehicleTelemetryUpdate& u) {
  ASSERT_EQ(u.trip_meters_size(), 10);
  for (const auto& m : u.trip_meters()) EXPECT_EQ(m.ByteSizeLong(), 0u);
}

TEST(VehicleTelemetryBinaryTest, ChargingDatagramThenOneUpdatePerTenthOfASecond) {
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  auto server = start_on(host);
  StreamReader stream(server->port(), 0.1);
  SKIP_UNLESS_SERVED(stream);
  EXPECT_TRUE(wait_for_output(*server, "ESP32 UDP ingest enabled bind=" + host + ":5555"));
  EXPECT_TRUE(wait_for_output(*server, "ESP32 UDP ingest (multi-port)"));
  // Before any datagram: the no-data update.
  const auto first = stream.wait_for([](const VehicleTelemetryUpdate&) { return true; });
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->update.valid());
  EXPECT_EQ(first->update.received_unix_ms(), 0);

  ostrane_test::UdpSender bridge;
  ASSERT_TRUE(bridge.send(host, 5555, datagram("ESPF", charging_fast())));
  const auto item = stream.wait_for([](const VehicleTelemetryUpdate& u) { return u.valid(); });
  ASSERT_TRUE(item.has_value());
  const VehicleTelemetryUpdate& u = item->update;
  EXPECT_EQ(u.soc_percent(), 80);
  EXPECT_EQ(u.pack_voltage_v(), 360);
  EXPECT_EQ(u.odometer_km(), 12345.5);
  EXPECT_TRUE(u.is_charging());
  EXPECT_EQ(u.pack_usable_kwh(), 16);
  EXPECT_EQ(u.energy_remaining_kwh(), 12.8);
  EXPECT_EQ(u.energy_to_full_kwh(), 3.2);
  EXPECT_NEAR(u.charge_time_to_full_h(), 0.4280335, 1e-7);
  // now + 1,540,920 ms, "now" being the server's clock at the update.
  EXPECT_NEAR(double(u.full_charge_eta_ms() - item->unix_ms), 1'540'920.0, 2000.0);
  EXPECT_GE(u.full_charge_eta_ms() - u.received_unix_ms(), 1'540'920);
  EXPECT_EQ(u.value_44(), -1000);
  EXPECT_EQ(u.thermal_45(), -1000);
  EXPECT_EQ(u.thermal_46(), -1000);
  EXPECT_EQ(u.thermal_47(), -1000);
  EXPECT_EQ(u.thermal_48(), -1000);
  EXPECT_EQ(u.pack_power_kw(), -7.25);
  expect_empty_trip_meters(u);

  // One update per 0.1 s: update k comes no sooner than k periods after the
  // call opened (missed ticks come back to back, so gaps are not checked),
  // and ten more in about a second.
  const size_t from = stream.size();
  const auto waited = Clock::now();
  ASSERT_TRUE(stream.wait_for([](const VehicleTelemetryUpdate&) { return true; }, from + 9).has_value())
      << stream.size() - from << " updates in " << ostrane_test::scaled(5s).count() << " ms";
  const auto items = stream.items();
  for (size_t k = 1; k < items.size(); ++k) EXPECT_GE(items[k].at - stream.opened(), k * 100ms) << k;
  EXPECT_LT(items[from + 9].at - waited, ostrane_test::scaled(2s));
}

TEST(VehicleTelemetryBinaryTest, DatagramKindsAndRefusals) {
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  auto server = start_on(host);
  StreamReader stream(server->port(), 0.1);
  SKIP_UNLESS_SERVED(stream);
  ASSERT_TRUE(wait_for_output(*server, "ESP32 UDP ingest (multi-port)"));
  ostrane_test::UdpSender bridge;
  const std::string src = "src=" + bridge.local_address();

  // "ESPC" with the default state: the defaults, energy all zero.
  ASSERT_TRUE(bridge.send(host, 5555, datagram("ESPC", VehicleState{})));
  auto got = stream.wait_for([](const VehicleTelemetryUpdate& u) { return u.valid(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->update.soc_percent(), 0);
  EXPECT_EQ(got->update.pack_voltage_v(), -1);
  EXPECT_EQ(got->update.pack_current_a(), -999);
  EXPECT_EQ(got->update.odometer_km(), -1);
  EXPECT_EQ(got->update.value_26(), 0);
  const int64_t espc_time = got->update.received_unix_ms();

  // A thermal record shows; then "ESPT" puts the thermal values back.
  ThermalSnapshot thermal;
  thermal.thermal_value_1 = 21.5f;
  ASSERT_TRUE(bridge.send(host, 5558, datagram("ESPX", thermal)));
  ASSERT_TRUE(stream.wait_for([](const VehicleTelemetryUpdate& u) { return u.thermal_45() == 21.5; }));
  UdpVehicleFast fast = charging_fast();
  fast.soc_percent = 42;
  ASSERT_TRUE(bridge.send(host, 5556, datagram("ESPT", fast, UdpVehicleSlow{})));
  got = stream.wait_for([](const VehicleTelemetryUpdate& u) { return u.soc_percent() == 42; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->update.thermal_45(), -1000);

  // Refused: 3 bytes, "ESPQ", and "ESPC" with 10 stray bytes (not
  // published: the updates keep showing soc 42); the next good "ESPF"
  // publishes the state that "ESPC" brought.
  ASSERT_TRUE(bridge.send(host, 5555, Bytes{'E', 'S', 'P'}));
  ASSERT_TRUE(bridge.send(host, 5557, datagram("ESPQ", fast)));
  VehicleState espc_state;
  espc_state.slow_value_1 = 7.5f;
  Bytes espc = datagram("ESPC", espc_state);
  espc.insert(espc.end(), 10, 0);
  ASSERT_TRUE(bridge.send(host, 5556, espc));
  EXPECT_TRUE(wait_for_output(*server, "ESP32 UDP decode failed on :5555 " + src + " len=3"));
  EXPECT_TRUE(wait_for_output(*server, "ESP32 UDP decode failed on :5557 " + src));
  EXPECT_TRUE(wait_for_output(*server, "ESP32 UDP decode failed on :5556 " + src));
  const size_t seen = stream.size();
  std::this_thread::sleep_for(300ms);
  for (const auto& item : stream.items()) {
    if (item.update.valid()) EXPECT_NE(item.update.value_18(), 7.5);
  }
  UdpVehicleFast after = charging_fast();
  after.soc_percent = 43;
  ASSERT_TRUE(bridge.send(host, 5558, datagram("ESPF", after)));
  got = stream.wait_for([](const VehicleTelemetryUpdate& u) { return u.soc_percent() == 43; }, seen);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->update.value_18(), 7.5);
  EXPECT_GT(got->update.received_unix_ms(), espc_time);
  // The "ESPF" came in on 5558: the thermal label.
  EXPECT_TRUE(wait_for_output(*server, "ESP32 UDP (thermal) " + src));
}

TEST(VehicleTelemetryBinaryTest, StaleSnapshotGivesTheNoDataUpdateWithItsTime) {
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  // Long enough that the stream shows the fresh snapshot first however the
  // machine delays it.
  const int64_t stale_ms = ostrane_test::scaled(1s).count();
  auto server = start_on(host, {{"ESP32_STALE_MS", std::to_string(stale_ms)}});
  StreamReader stream(server->port(), 0.1);
  SKIP_UNLESS_SERVED(stream);
  ASSERT_TRUE(wait_for_output(*server, "ESP32 UDP ingest (multi-port)"));
  ostrane_test::UdpSender bridge;
  ASSERT_TRUE(bridge.send(host, 5555, datagram("ESPF", charging_fast())));
  const auto fresh = stream.wait_for([](const VehicleTelemetryUpdate& u) { return u.valid(); });
  ASSERT_TRUE(fresh.has_value()) << server->stdout_text();
  const int64_t received = fresh->update.received_unix_ms();
  const auto stale = stream.wait_for(
      [](const VehicleTelemetryUpdate& u) { return !u.valid() && u.received_unix_ms() != 0; });
  ASSERT_TRUE(stale.has_value()) << server->stdout_text();
  EXPECT_EQ(stale->update.received_unix_ms(), received);
  EXPECT_GT(stale->unix_ms - received, stale_ms);
  EXPECT_EQ(stale->update.soc_percent(), 0);
  EXPECT_EQ(stale->update.thermal_48(), -1000);
  expect_empty_trip_meters(stale->update);
}

TEST(VehicleTelemetryBinaryTest, IngestSwitchedOffBindsNothing) {
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  auto server = start_on(host, {{"ESP32_UDP_ENABLED", "OFF"}});
  StreamReader stream(server->port(), 0.1);
  SKIP_UNLESS_SERVED(stream);
  EXPECT_TRUE(wait_for_output(*server,
                              "ESP32 UDP ingest disabled (ESP32_UDP_ENABLED=false / 0 / no / off; default is "
                              "enabled when the variable is unset)"));
  // The four ports are free for anyone.
  for (uint16_t port = 5555; port <= 5558; ++port) {
    EXPECT_TRUE(ostrane_test::HeldUdpPort(host, port).bound()) << port;
  }
  EXPECT_EQ(server->stdout_text().find("ESP32 UDP ingest (multi-port)"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  for (const auto& item : stream.items()) EXPECT_FALSE(item.update.valid());
}

TEST(VehicleTelemetryBinaryTest, BusyPortEndsTheIngestWhileGrpcKeepsServing) {
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  auto held = std::make_optional<ostrane_test::HeldUdpPort>(host, 5556);
  ASSERT_TRUE(held->bound());
  auto server = start_on(host);
  StreamReader stream(server->port(), 0.1);
  const bool served = !stream.unimplemented();
  held.reset();
  if (!served) GTEST_SKIP() << "this build does not serve StreamVehicleTelemetry";
  EXPECT_TRUE(wait_for_output(*server, "ESP32 UDP listener failed: Address already in use (os error 98)"));
  // The sockets bound before the failure are closed again.
  EXPECT_TRUE(ostrane_test::HeldUdpPort(host, 5555).bound());
  // gRPC goes on: the stream keeps delivering (no-data) updates.
  const size_t before = stream.size();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(stream.size(), before);
  EXPECT_FALSE(server->exit_status(0ms).has_value());
}

}  // namespace
}  // namespace ostrane
