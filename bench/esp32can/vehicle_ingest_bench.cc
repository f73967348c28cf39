// The vehicle link under load, in three parts:
//
// 1. Streams: a server process (forked from this one: the UDP ingest on
//    127.0.0.32 and navigation.VehicleTelemetryService behind the dispatch
//    pipeline) takes 4 x 250 datagrams per second ("ESPF" on 5555 stamped
//    with its send time, "ESPS" with 96 cells on 5556, "ESPE" on 5557,
//    "ESPX" on 5558) while 8 gRPC clients read StreamVehicleTelemetry at
//    0.1 s. Prints the server's CPU (target under 5 % of one core), the
//    WARN-or-worse lines it logged (target none) and, per update, the age
//    of the newest fast record it carries, from send to the client's read
//    (p50/p99; target p99 under 20 ms).
// 2. Ingest rate: the listener in this process on 127.0.0.31, a sender per
//    port sending as fast as it can for a while, "ESPF" then a full "ESPT"
//    (96-entry cell lists and the energy tail). Prints datagrams merged per
//    second (target at least 20,000) next to those sent (the rest were
//    dropped by the kernel when the listener fell behind). Merges are
//    counted through their TRACE event, so the figure includes formatting
//    its sender address.
// 3. `vehicle_telemetry_update` of a fresh snapshot charging at 0 % (the
//    longest time-to-full walk, 667 steps): p50/p99/mean per call (target
//    under 20 µs).
//
// Usage: vehicle_ingest_bench [stream seconds, default 10] [ingest seconds per kind, default 2]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/forked_server.h"
#include "bench/support/percentiles.h"
#include "bench/support/process_stats.h"
#include "common/log.h"
#include "esp32can-client/testing/record_writer.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "ostrane/vehicle/esp32_telemetry_update.h"
#include "ostrane/vehicle/vehicle_telemetry_service.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/udp_send.h"

namespace {

using namespace esp32can_client;
using Clock = std::chrono::steady_clock;
using Bytes = testing::Bytes;

int64_t unix_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class... R>
Bytes datagram(std::string_view tag, const R&... records) {
  Bytes d = testing::start_datagram(tag);
  (testing::encode_to(d, records), ...);
  return d;
}

UdpVehicleFast stamped_fast(uint64_t stamp_us) {
  UdpVehicleFast f;
  testing::fill_pattern(f, 1);
  f.fast_counter_1 = stamp_us;
  return f;
}

Bytes full_espt() {
  UdpVehicleSlow slow;
  testing::fill_pattern(slow, 2);  // 96 entries in each cell list
  EnergySnapshot energy;
  testing::fill_pattern(energy, 3);
  return datagram("ESPT", stamped_fast(1), slow, energy);
}

// ---- 1. Streams against a server process ----

// The server process: never returns. Writes its gRPC port to `port_fd`
// and one byte to `warn_fd` per WARN-or-worse event.
[[noreturn]] void run_server(int port_fd, int warn_fd) {
  common::log::set_filter("warn");
  common::log::add_sink([warn_fd](const common::log::Event&) {
    const char c = '!';
    (void)!::write(warn_fd, &c, 1);
  });
  ::setenv("ESP32_UDP_BIND", "127.0.0.32:5555", 1);
  auto* rt = new ostrane::runtime::Runtime();  // lives until the process is killed
  auto slot = std::make_shared<ostrane::Esp32SnapshotSlot>();
  auto pack = std::make_shared<ostrane::SharedPackCalibration>();
  ostrane::runtime::spawn(rt->executor(), [slot]() -> asio::awaitable<void> {
    common::Error failure = co_await ostrane::run_esp32_udp_listener(slot);
    LOG_ERROR("bench", "listener failed: " + failure.what());
  });
  ostrane::dispatch::MethodTable table;
  ostrane::VehicleTelemetryServiceImpl::register_rows(
      std::make_shared<const ostrane::VehicleTelemetryServiceImpl>(slot, pack, 2000), table);
  ostrane_bench::serve_forked_server(std::move(table), rt->executor(), port_fd);
}

void bench_streams(double seconds) {
  int port_pipe[2], warn_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe2(warn_pipe, O_NONBLOCK) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) run_server(port_pipe[1], warn_pipe[1]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::printf("streams: the server did not start\n");
    return;
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> measuring{false};
  std::vector<std::thread> senders;
  // 250 datagrams per second on each port, each sender on its own tick.
  for (uint16_t p = 5555; p <= 5558; ++p) {
    senders.emplace_back([p, &stop] {
      ostrane_test::UdpSender sender;
      UdpVehicleSlow slow;
      testing::fill_pattern(slow, 2);
      EnergySnapshot energy;
      testing::fill_pattern(energy, 3);
      ThermalSnapshot thermal;
      testing::fill_pattern(thermal, 4);
      const Bytes fixed = p == 5556 ? datagram("ESPS", slow) : p == 5557 ? datagram("ESPE", energy)
                                                                         : datagram("ESPX", thermal);
      auto next = Clock::now();
      while (!stop) {
        sender.send("127.0.0.32", p, p == 5555 ? datagram("ESPF", stamped_fast(uint64_t(unix_now_us()))) : fixed);
        next += std::chrono::milliseconds(4);
        std::this_thread::sleep_until(next);
      }
    });
  }

  std::mutex mu;
  std::vector<double> ages_ms;  // guarded by mu
  std::atomic<uint64_t> updates{0};
  std::vector<std::thread> clients;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  for (int i = 0; i < 8; ++i) contexts.push_back(std::make_unique<grpc::ClientContext>());
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto stub = ::navigation::VehicleTelemetryService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
      ::navigation::StreamVehicleTelemetryRequest request;
      request.set_update_interval_seconds(0.1);
      auto reader = stub->StreamVehicleTelemetry(contexts[i].get(), request);
      ::navigation::VehicleTelemetryUpdate update;
      while (reader->Read(&update)) {
        if (!measuring || !update.valid()) continue;
        const double age_ms = double(unix_now_us() - int64_t(update.counter_22())) / 1000.0;
        ++updates;
        std::lock_guard lock(mu);
        ages_ms.push_back(age_ms);
      }
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  char drain[4096];
  while (::read(warn_pipe[0], drain, sizeof drain) > 0) {
  }
  measuring = true;
  const double cpu0 = ostrane_bench::cpu_seconds(child);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = ostrane_bench::cpu_seconds(child);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  measuring = false;
  size_t warns = 0;
  for (ssize_t n; (n = ::read(warn_pipe[0], drain, sizeof drain)) > 0;) warns += size_t(n);

  stop = true;
  for (auto& t : senders) t.join();
  for (auto& c : contexts) c->TryCancel();
  for (auto& t : clients) t.join();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::lock_guard lock(mu);
  const auto p = ostrane_bench::percentiles(ages_ms);
  std::printf("streams: 4 x 250 datagrams/s, 8 streams at 0.1 s, %.1f s\n", wall);
  std::printf("  server CPU        %.2f %% of one core (target < 5 %%)\n", 100.0 * (cpu1 - cpu0) / wall);
  std::printf("  WARN-or-worse     %zu lines (target 0)\n", warns);
  std::printf("  updates read      %llu (%.1f per stream per second)\n", (unsigned long long)updates.load(),
              double(updates.load()) / 8.0 / wall);
  std::printf("  send -> update    p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 20 ms)\n", p.p50, p.p99,
              p.max);
}

// ---- 2. Ingest rate in this process ----

std::atomic<uint64_t> merged{0};

void bench_ingest(double seconds) {
  common::log::set_filter("ostrane::esp32_telemetry=trace");
  common::log::add_sink([](const common::log::Event& e) {
    if (e.level == common::log::Level::trace) merged.fetch_add(1, std::memory_order_relaxed);
  });
  ::setenv("ESP32_UDP_BIND", "127.0.0.31:5555", 1);
  ostrane::runtime::Runtime rt;
  auto slot = std::make_shared<ostrane::Esp32SnapshotSlot>();
  ostrane::runtime::spawn(rt.executor(), [slot]() -> asio::awaitable<void> {
    common::Error failure = co_await ostrane::run_esp32_udp_listener(slot);
    std::fprintf(stderr, "listener failed: %s\n", failure.what().c_str());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::pair<const char*, Bytes> kinds[] = {{"ESPF", datagram("ESPF", stamped_fast(1))},
                                                 {"ESPT (96 cells, energy tail)", full_espt()}};
  for (const auto& [name, bytes] : kinds) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senders;
    const uint64_t merged0 = merged.load();
    const auto t0 = Clock::now();
    for (uint16_t p = 5555; p <= 5558; ++p) {
      senders.emplace_back([p, &stop, &sent, &bytes = bytes] {
        ostrane_test::UdpSender sender;
        while (!stop) {
          if (sender.send("127.0.0.31", p, bytes)) sent.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the last ones merge
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double merged_per_s = double(merged.load() - merged0) / wall;
    std::printf("ingest %-30s %9.0f merged/s of %9.0f sent/s, %zu bytes each (target >= 20,000/s)\n", name,
                merged_per_s, double(sent.load()) / wall, bytes.size());
  }
}

// ---- 3. The update itself ----

void bench_update() {
  ostrane::Esp32Snapshot s;
  s.vehicle.soc_percent = 0;
  s.vehicle.pack_voltage_v = 360;
  s.vehicle.pack_current_a = 20;
  s.vehicle.is_charging = true;
  s.vehicle.charger_power_kw = 11;
  testing::fill_pattern(s.energy, 3);
  ostrane::PackCalibrationState pack;
  std::vector<double> us;
  us.reserve(200'000);
  double hours = 0;
  for (int i = 0; i < 200'000; ++i) {
    s.received_unix_ms = unix_now_us() / 1000;
    const std::optional<ostrane::Esp32Snapshot> snapshot = s;
    const auto t0 = Clock::now();
    const auto update = ostrane::vehicle_telemetry_update(snapshot, 2000, pack);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    hours += update.charge_time_to_full_h();
  }
  double sum = 0;
  for (double v : us) sum += v;
  const auto p = ostrane_bench::percentiles(us);
  std::printf("vehicle_telemetry_update charging at 0 %%: p50 %.2f us, p99 %.2f us, mean %.2f us (target < 20 us)"
              " [%.3f h to full]\n",
              p.p50, p.p99, sum / double(us.size()), hours / double(us.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const double stream_seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const double ingest_seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  bench_streams(stream_seconds);  // first: it forks before this process has threads
  bench_ingest(ingest_seconds);
  bench_update();
  std::fflush(stdout);
  ::_exit(0);  // runtime threads are not joined
}
