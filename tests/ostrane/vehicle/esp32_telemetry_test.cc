// The vehicle UDP ingest: its settings, and the listener on loopback
// addresses of its own (the ports are fixed, so every test that binds uses
// an address of its own, free_udp_host) with a UDP sender standing in for
// the bridge.
#include "ostrane/vehicle/esp32_telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "esp32can-client/testing/record_writer.h"
#include "ostrane/runtime/runtime.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/time_scale.h"
#include "tests/support/udp_send.h"

namespace ostrane {
namespace {

using esp32can_client::EnergySnapshot;
using esp32can_client::ThermalSnapshot;
using esp32can_client::UdpVehicleFast;
using esp32can_client::UdpVehicleSlow;
using esp32can_client::VehicleState;
using esp32can_client::testing::Bytes;
using esp32can_client::testing::encode_to;
using esp32can_client::testing::start_datagram;

void set_env(const char* name, const std::optional<std::string>& value) {
  value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
}

TEST(Esp32TelemetrySettingsTest, Readers) {
  struct EnabledCase {
    std::optional<std::string> value;
    bool want;
  };
  for (const EnabledCase& c : std::vector<EnabledCase>{
           {std::nullopt, true}, {"OFF", false}, {"False", false}, {"0", false}, {"no", false},
           {"NO", false},        {" off", true}, {"off ", true},   {"disabled", true}, {"", true},
           {"\xff", true},  // not valid text: as if unset
       }) {
    set_env("ESP32_UDP_ENABLED", c.value);
    EXPECT_EQ(esp32_udp_enabled(), c.want) << c.value.value_or("(unset)");
  }
  set_env("ESP32_UDP_ENABLED", std::nullopt);

  struct StaleCase {
    std::optional<std::string> value;
    int64_t want;
  };
  for (const StaleCase& c : std::vector<StaleCase>{
           {std::nullopt, 2000}, {"+250", 250}, {"1", 1}, {"0", 2000}, {"-5", 2000}, {" 100", 2000},
           {"1e3", 2000}, {"", 2000}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 2000},
       }) {
    set_env("ESP32_STALE_MS", c.value);
    EXPECT_EQ(esp32_stale_ms(), c.want) << c.value.value_or("(unset)");
  }
  {
    ostrane_test::LogCapture logs("ostrane::settings", "warn");
    set_env("ESP32_STALE_MS", "abc");
    EXPECT_EQ(esp32_stale_ms(), 2000);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN ESP32_STALE_MS=\"abc\" ignored: not a whole number of at "
                                                     "least 1; using the default 2000"});
  }
  set_env("ESP32_STALE_MS", std::nullopt);

  set_env("ESP32_UDP_BIND", std::nullopt);
  EXPECT_EQ(esp32_udp_bind(), "0.0.0.0:5555");
  EXPECT_EQ(esp32_udp_bind_hosts()[0], "0.0.0.0:5555");
  set_env("ESP32_UDP_BIND", "");
  EXPECT_EQ(esp32_udp_bind(), "");
  set_env("ESP32_UDP_BIND", std::nullopt);

  using Hosts = std::array<std::string, esp32_udp_port_count>;
  struct BindCase {
    std::string bind;
    Hosts want;
  };
  for (const BindCase& c : std::vector<BindCase>{
           {"192.168.4.1:9999",
            {"192.168.4.1:5555", "192.168.4.1:5556", "192.168.4.1:5557", "192.168.4.1:5558"}},
           {"192.168.4.1", {"0.0.0.0:5555", "0.0.0.0:5556", "0.0.0.0:5557", "0.0.0.0:5558"}},
           {"[::]:1", {"[::]:5555", "[::]:5556", "[::]:5557", "[::]:5558"}},
           {"fe80::1:2", {"fe80::1:5555", "fe80::1:5556", "fe80::1:5557", "fe80::1:5558"}},
           {"", {"0.0.0.0:5555", "0.0.0.0:5556", "0.0.0.0:5557", "0.0.0.0:5558"}},
           {":5555", {":5555", ":5556", ":5557", ":5558"}},
       }) {
    EXPECT_EQ(esp32_udp_bind_hosts_for(c.bind), c.want) << c.bind;
  }
}

// The ingest's log events with their fields.
class EventLog {
 public:
  using Event = ostrane_test::LogCapture::Event;

  // The first event with `message` after the first `skip` events.
  std::optional<Event> find(const std::string& message, size_t skip = 0) const {
    const std::vector<Event> events = capture_.events();
    for (size_t i = skip; i < events.size(); ++i) {
      if (events[i].message == message) return events[i];
    }
    return std::nullopt;
  }
  size_t size() const { return capture_.events().size(); }

 private:
  ostrane_test::LogCapture capture_{"ostrane::esp32_telemetry", "ostrane::esp32_telemetry=trace"};
};

using ostrane_test::eventually;

int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The listener on `host`, started on a runtime of its own that outlives
// the object, as the listener does.
class RunningListener {
 public:
  explicit RunningListener(const std::string& host) : host_(host) {
    ::setenv("ESP32_UDP_BIND", (host + ":1").c_str(), 1);
    runtime::spawn(runtime_.executor(), [slot = slot_, done = &done_]() -> asio::awaitable<void> {
      common::Error failure = co_await run_esp32_udp_listener(slot);
      done->set_value(failure.what());
    });
    result_ = done_.get_future();
  }
  ~RunningListener() {
    ::unsetenv("ESP32_UDP_BIND");
    // Datagrams still in flight merge first: a task parked on the slot's
    // lock when the runtime goes would never be resumed nor freed (it and
    // the slot hold each other).
    std::this_thread::sleep_for(ostrane_test::scaled(std::chrono::milliseconds(200)));
  }

  std::optional<Esp32Snapshot> read() { return runtime_.block_on(slot_->read()); }
  // The listener's error once it ended within `limit`.
  std::optional<std::string> failure(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  bool send(uint16_t port, const Bytes& bytes) { return sender_.send(host_, port, bytes); }
  std::string sender_address() const { return sender_.local_address(); }

 private:
  const std::string host_;
  ostrane_test::UdpSender sender_;
  std::shared_ptr<Esp32SnapshotSlot> slot_ = std::make_shared<Esp32SnapshotSlot>();
  std::promise<std::string> done_;
  std::future<std::string> result_;
  runtime::Runtime& runtime_ = kept_runtime();

  // The ingest runs on a thread of its own that lives as long as the
  // process (it ends only when a receive fails), and it wakes waiters on
  // the runtime that read the slot: that runtime must never be destroyed
  // under it. Kept in a list that is never freed.
  static runtime::Runtime& kept_runtime() {
    static auto* kept = new std::vector<std::unique_ptr<runtime::Runtime>>;
    static std::mutex mu;
    std::lock_guard lock(mu);
    return *kept->emplace_back(std::make_unique<runtime::Runtime>(2));
  }
};

template <class... R>
Bytes datagram(std::string_view tag, const R&... records) {
  Bytes d = start_datagram(tag);
  (encode_to(d, records), ...);
  return d;
}

UdpVehicleFast fast_with_soc(float soc) {
  UdpVehicleFast f;
  f.soc_percent = soc;
  f.pack_voltage_v = 360.0f;
  f.pack_current_a = 20.0f;
  f.odometer_km = 12345.5f;
  return f;
}

TEST(Esp32UdpListenerTest, MergesPublishesAndLogsByPort) {
  EventLog log;
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  RunningListener listener(host);
  ASSERT_TRUE(eventually([&] { return log.find("ESP32 UDP ingest (multi-port)").has_value(); }));
  EXPECT_EQ(log.find("ESP32 UDP ingest (multi-port)")->fields["listen"],
            "[\"" + host + ":5555\", \"" + host + ":5556\", \"" + host + ":5557\", \"" + host + ":5558\"]");
  EXPECT_FALSE(listener.read().has_value());

  // Refused datagrams: WARN with the receiving port's text, the slot stays empty.
  ASSERT_TRUE(listener.send(5555, {'E', 'S', 'P'}));
  ASSERT_TRUE(listener.send(5557, datagram("ESPQ", fast_with_soc(1))));
  ASSERT_TRUE(eventually([&] { return log.find("ESP32 UDP decode failed on :5557").has_value(); }));
  const auto short_warn = log.find("ESP32 UDP decode failed on :5555");
  ASSERT_TRUE(short_warn.has_value());
  EXPECT_EQ(short_warn->level, "WARN");
  EXPECT_EQ(short_warn->fields.at("src"), listener.sender_address());
  EXPECT_EQ(short_warn->fields.at("len"), "3");
  EXPECT_EQ(log.find("ESP32 UDP decode failed on :5557")->fields["len"],
            std::to_string(datagram("ESPQ", fast_with_soc(1)).size()));
  EXPECT_FALSE(listener.read().has_value());

  // A fast record on the thermal port merges like any other.
  const int64_t before_ms = unix_now_ms();
  ASSERT_TRUE(listener.send(5558, datagram("ESPF", fast_with_soc(80))));
  ASSERT_TRUE(eventually([&] { return listener.read().has_value(); }));
  const int64_t after_ms = unix_now_ms();
  const Esp32Snapshot first = *listener.read();
  VehicleState want;
  want.apply_udp_fast(fast_with_soc(80));
  EXPECT_EQ(first.vehicle, want);
  EXPECT_EQ(first.energy, EnergySnapshot{});
  EXPECT_GE(first.received_unix_ms, before_ms);
  EXPECT_LE(first.received_unix_ms, after_ms);
  const auto trace = log.find("ESP32 UDP (thermal)");
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(trace->level, "TRACE");
  EXPECT_EQ(trace->fields.at("src"), listener.sender_address());

  // A thermal record, then a whole state with 10 stray bytes: refused and
  // not published, but its vehicle part (thermal defaults) is taken in and
  // reaches the slot with the next good datagram.
  ThermalSnapshot thermal;
  thermal.thermal_value_1 = 21.5f;
  thermal.thermal_list.assign(12, 3);
  ASSERT_TRUE(listener.send(5558, datagram("ESPX", thermal)));
  ASSERT_TRUE(eventually([&] { return listener.read()->vehicle.thermal_value_1 == 21.5f; }));
  const Esp32Snapshot with_thermal = *listener.read();
  Bytes espc = datagram("ESPC", VehicleState{});
  espc.insert(espc.end(), 10, 0);
  const size_t warns_before = log.size();
  ASSERT_TRUE(listener.send(5556, espc));
  ASSERT_TRUE(eventually([&] { return log.find("ESP32 UDP decode failed on :5556", warns_before).has_value(); }));
  EXPECT_EQ(*listener.read(), with_thermal);
  ASSERT_TRUE(listener.send(5555, datagram("ESPF", fast_with_soc(81))));
  ASSERT_TRUE(eventually([&] { return listener.read()->vehicle.soc_percent == 81.0f; }));
  VehicleState want_after;
  want_after.apply_udp_fast(fast_with_soc(81));
  EXPECT_EQ(listener.read()->vehicle, want_after);

  // A datagram longer than the buffer is cut to 16,384 bytes.
  UdpVehicleSlow long_slow;
  long_slow.cell_readings.assign(20000, 1);
  ASSERT_TRUE(listener.send(5556, datagram("ESPS", long_slow)));
  ASSERT_TRUE(eventually([&] {
    auto warn = log.find("ESP32 UDP decode failed on :5556", warns_before + 2);
    return warn && warn->fields["len"] == "16384";
  }));
  EXPECT_EQ(listener.read()->vehicle.soc_percent, 81.0f);
  EXPECT_FALSE(listener.failure(std::chrono::milliseconds(0)).has_value());
}

TEST(Esp32UdpListenerTest, BusyPortFailsAndClosesTheSocketsBoundSoFar) {
  EventLog log;
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  ostrane_test::HeldUdpPort busy(host, 5556);
  ASSERT_TRUE(busy.bound());
  RunningListener listener(host);
  const auto failure = listener.failure(std::chrono::milliseconds(5000));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "Address already in use (os error 98)");
  EXPECT_FALSE(log.find("ESP32 UDP ingest (multi-port)").has_value());
  // Port 5555 was bound before the failure and is free again.
  EXPECT_TRUE(ostrane_test::HeldUdpPort(host, 5555).bound());
  EXPECT_FALSE(listener.read().has_value());
}

// Four senders, one per port, with good records and random bytes, while
// readers copy the slot: every copy is one whole snapshot, and nothing the
// senders send brings the listener down.
TEST(Esp32UdpListenerTest, ConcurrentSendersAndReaders) {
  EventLog log;
  const std::string host = ostrane_test::free_udp_host(5555, 4);
  RunningListener listener(host);
  ASSERT_TRUE(eventually([&] { return log.find("ESP32 UDP ingest (multi-port)").has_value(); }));
  // A first fast record, so that no snapshot shows the defaults (soc 0
  // beside fast_value_2 -1).
  UdpVehicleFast first = fast_with_soc(-1);
  first.fast_value_2 = -1;
  ASSERT_TRUE(listener.send(5555, datagram("ESPF", first)));
  ASSERT_TRUE(eventually([&] { return listener.read().has_value(); }));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        // Every fast record sent has fast_value_2 equal to soc_percent.
        if (auto s = listener.read(); s && s->vehicle.fast_value_2 != s->vehicle.soc_percent) ++torn;
        ++reads;
      }
    });
  }
  std::vector<std::thread> senders;
  for (uint16_t port = 5555; port <= 5558; ++port) {
    senders.emplace_back([port, &host] {
      ostrane_test::UdpSender sender;
      std::mt19937 rng(port);
      for (int i = 0; i < 400; ++i) {
        Bytes d;
        switch (rng() % 5) {
          case 0: {
            UdpVehicleFast f = fast_with_soc(float(i));
            f.fast_value_2 = float(i);
            d = datagram("ESPF", f);
            break;
          }
          case 1: {
            UdpVehicleSlow s;
            s.cell_readings.assign(rng() % 200, uint16_t(i));
            d = datagram("ESPS", s);
            break;
          }
          case 2: d = datagram("ESPE", EnergySnapshot{}); break;
          default: {
            // Random bytes behind a real tag half of the time ("ESPF" left
            // out: random fast fields could pass for a torn copy).
            static const char* tags[] = {"ESPC", "ESPS", "ESPT", "ESPE", "ESPX"};
            d = rng() % 2 ? start_datagram(tags[rng() % 5]) : Bytes{};
            const size_t n = rng() % 600;
            for (size_t k = 0; k < n; ++k) d.push_back(uint8_t(rng()));
          }
        }
        sender.send(host, port, d);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (auto& t : senders) t.join();
  // A last fast record, sent until it shows (UDP may drop under load).
  UdpVehicleFast last = fast_with_soc(5000);
  last.fast_value_2 = 5000;
  EXPECT_TRUE(eventually([&] {
    listener.send(5555, datagram("ESPF", last));
    auto s = listener.read();
    return s && s->vehicle.soc_percent == 5000;
  }));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_FALSE(listener.failure(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace ostrane
