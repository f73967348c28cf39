// The telemetry recorder in process, printing its figures:
// 1. the recorder at 10 Hz with a manual session for `seconds` (default
//    60) while the vehicle snapshot is replaced at 50 Hz and four vehicle
//    telemetry streams read it: cost per tick (target < 50 us), tick
//    lateness p99 (target < 20 ms), bytes written per tick (exactly 96) and
//    bytes of any other file written meanwhile (none);
// 2. dir_total_bytes over 50,000 files (target < 100 ms);
// 3. the recorder's stall while one stop prunes 100 sessions;
// 4. one rewrite of the session index at its largest allowed size (the
//    most sessions, each with the longest label and the most and longest
//    tags, every byte one that JSON escapes): the stop's reply time and the
//    recorder's tick lateness while the index is written (target < 10 ms).
//
//   recorder_bench [seconds] [--index-only]
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/percentiles.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_logger.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "ostrane/vehicle/pack_calibration.h"
#include "ostrane/vehicle/vehicle_telemetry_service.h"

namespace {

using namespace ostrane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct TickLog {
  std::mutex mu;
  std::vector<TelemetryLogger::TickTiming> ticks;  // guarded by mu
  std::vector<TelemetryLogger::TickTiming> take() {
    std::lock_guard lock(mu);
    return std::exchange(ticks, {});
  }
};

std::string make_dir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

std::shared_ptr<TelemetryLogger> open_logger(const std::shared_ptr<Esp32SnapshotSlot>& slot, const std::string& dir,
                                             int64_t threshold = telemetry_prune_threshold_bytes) {
  TelemetryLoggerOptions options;
  options.dir = dir;
  options.prune_threshold_bytes = threshold;
  auto logger = TelemetryLogger::create(slot, std::make_shared<GpsStore>(), options);
  if (!logger.ok()) {
    std::fprintf(stderr, "logger: %s\n", logger.error().debug().c_str());
    std::exit(1);
  }
  return logger.value();
}

void start_recorder(runtime::Runtime& rt, const std::shared_ptr<TelemetryLogger>& logger, TickLog& log) {
  runtime::spawn(rt.executor(), [logger, &log]() {
    return TelemetryLogger::run_recorder(logger, [&log](const TelemetryLogger::TickTiming& t) {
      std::lock_guard lock(log.mu);
      log.ticks.push_back(t);
    });
  });
}

void bench_recorder(double seconds) {
  runtime::Runtime& rt = *new runtime::Runtime();  // never destroyed: its tasks run for good
  auto slot = std::make_shared<Esp32SnapshotSlot>();
  const std::string dir = make_dir("recorder-bench");
  auto logger = open_logger(slot, dir);
  // Named: start_session reads its arguments once awaited.
  const std::string label = "bench";
  const std::vector<std::string> no_tags;
  const auto started = rt.block_on([&] { return logger->start_session(label, no_tags); });
  const std::string file = *session_file_path(dir, *started.session_id);

  // Four vehicle telemetry streams drained as fast as they come.
  auto& streams = *new VehicleTelemetryServiceImpl(slot, std::make_shared<SharedPackCalibration>(), 2000);
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i) {
    runtime::spawn(rt.executor(), [&streams, &stop]() -> asio::awaitable<void> {
      ::navigation::StreamVehicleTelemetryRequest request;
      request.set_update_interval_seconds(0.1);
      auto receiver = co_await streams.stream_vehicle_telemetry(request);
      if (!receiver.ok()) co_return;
      while (!stop) {
        auto item = co_await receiver.value().receive();
        if (!item) break;
      }
    });
  }
  // The snapshot replaced at 50 Hz.
  std::thread updater([&] {
    auto next = Clock::now();
    float odo = 1000.0f;
    while (!stop) {
      Esp32Snapshot s;
      s.vehicle.is_driving = true;
      s.vehicle.speed_kmh = 50.0f;
      s.vehicle.pack_power_kw = 12.0f;
      s.vehicle.odometer_km = odo += 0.0003f;
      rt.block_on([&]() -> asio::awaitable<void> { co_await slot->replace(std::move(s)); });
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
    }
  });

  TickLog& log = *new TickLog();  // the recorder outlives this function
  const int64_t others_before = dir_total_bytes(dir) - int64_t(fs::file_size(file));
  start_recorder(rt, logger, log);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::vector<TelemetryLogger::TickTiming> ticks = log.take();
  const uintmax_t bytes = fs::file_size(file);
  const int64_t others_after = dir_total_bytes(dir) - int64_t(bytes);
  const auto status = rt.block_on([&] { return logger->session_status(); });

  std::vector<double> cost, lateness;
  for (const auto& t : ticks) {
    cost.push_back(us(t.finished - t.started));
    lateness.push_back(us(t.started - t.due) / 1000.0);
  }
  const auto c = ostrane_bench::percentiles(cost);
  const auto l = ostrane_bench::percentiles(lateness);
  std::printf("recorder, %.0f s at 10 Hz, snapshot at 50 Hz, 4 streams: %zu ticks\n", seconds, ticks.size());
  std::printf("  cost per tick: p50 %.1f us, p99 %.1f us, max %.1f us (target < 50 us)\n", c.p50, c.p99, c.max);
  std::printf("  lateness: p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 20 ms)\n", l.p50, l.p99, l.max);
  std::printf("  session file: %ju bytes for %lld records = %.2f bytes per record; other files changed by %lld bytes\n",
              bytes, (long long)status.meta.sample_count, double(bytes) / double(status.meta.sample_count),
              (long long)(others_after - others_before));
  stop = true;
  updater.join();
  fs::remove_all(dir);
}

void bench_dir_total() {
  const std::string dir = make_dir("dir-total-bench");
  for (int i = 0; i < 50'000; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << "x";
  std::vector<double> ms;
  int64_t total = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    total = dir_total_bytes(dir);
    ms.push_back(us(Clock::now() - t0) / 1000.0);
  }
  std::printf("dir_total_bytes over 50,000 files (%lld bytes): p50 %.1f ms, max %.1f ms (target < 100 ms)\n",
              (long long)total, ostrane_bench::percentile(ms, 0.5), ostrane_bench::percentile(ms, 1.0));
  fs::remove_all(dir);
}

void bench_prune_stall() {
  runtime::Runtime& rt = *new runtime::Runtime();
  const std::string dir = make_dir("prune-bench");
  std::string index = "[";
  for (int i = 0; i < 100; ++i) {
    const std::string name = "s" + std::to_string(i);
    index += std::string(i ? "," : "") + R"({"session_id":")" + name +
             R"(","label":"x","start_unix_ms":1,"end_unix_ms":2,"sample_count":0,"distance_km":0,)"
             R"("avg_wh_per_km":0,"is_charging_session":false})";
    std::ofstream(*session_file_path(dir, name)) << std::string(96 * 1000, 'x');
  }
  std::ofstream(dir + "/" + session_index_file_name) << index + "]";
  auto logger = open_logger(std::make_shared<Esp32SnapshotSlot>(), dir, 0);
  TickLog& log = *new TickLog();  // the recorder outlives this function
  start_recorder(rt, logger, log);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string label = "p";
  const std::vector<std::string> no_tags;
  (void)rt.block_on([&] { return logger->start_session(label, no_tags); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  log.take();
  const auto t0 = Clock::now();
  (void)rt.block_on([&] { return logger->stop_session(); });
  const double stop_ms = us(Clock::now() - t0) / 1000.0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double worst = 0;
  for (const auto& t : log.take()) worst = std::max(worst, us(t.started - t.due) / 1000.0);
  const auto page = rt.block_on([&] { return logger->list_sessions(0, 0); });
  std::printf("stop pruning 100 sessions: %.1f ms; worst tick lateness around it %.1f ms; %zu sessions left\n",
              stop_ms, worst, page.total_count);
  fs::remove_all(dir);
}

void bench_largest_index_rewrite() {
  runtime::Runtime& rt = *new runtime::Runtime();
  const std::string dir = make_dir("index-bench");
  // "\x01" is written as "\u0001": six bytes of index text per byte kept.
  const std::string tag(limits::max_tag_bytes, '\x01');
  std::vector<SessionMeta> sessions(limits::max_telemetry_sessions - 1);
  for (size_t i = 0; i < sessions.size(); ++i) {
    sessions[i].session_id = "s" + std::to_string(i);
    sessions[i].label = std::string(limits::max_label_bytes, '\x01');
    sessions[i].tags.assign(limits::max_tags, tag);
  }
  std::ofstream(dir + "/" + session_index_file_name) << session_index_text(sessions).value();
  sessions.clear();
  auto logger = open_logger(std::make_shared<Esp32SnapshotSlot>(), dir);
  TickLog& log = *new TickLog();  // the recorder outlives this function
  start_recorder(rt, logger, log);
  const std::vector<std::string> tags(limits::max_tags, tag);
  const std::string label(limits::max_label_bytes, '\x01');
  (void)rt.block_on([&] { return logger->start_session(label, tags); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  log.take();
  // The peer: the same recorder with no index write, as long as the write.
  const auto worst_lateness = [&log] {
    double worst = 0;
    size_t ticks = 0;
    for (const auto& t : log.take()) {
      worst = std::max(worst, us(t.started - t.due) / 1000.0);
      ++ticks;
    }
    return std::make_pair(worst, ticks);
  };
  const auto t0 = Clock::now();
  (void)rt.block_on([&] { return logger->stop_session(); });
  const auto stop_time = Clock::now() - t0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto [worst, ticks] = worst_lateness();
  std::this_thread::sleep_for(stop_time + std::chrono::milliseconds(300));
  const auto [idle_worst, idle_ticks] = worst_lateness();
  const auto page = rt.block_on([&] { return logger->list_sessions(1, 0); });
  std::printf("index of %zu sessions at the largest entry (%.1f MB): stop with its rewrite %.1f ms; "
              "worst tick lateness meanwhile %.2f ms over %zu ticks (target < 10 ms), "
              "with no write %.2f ms over %zu ticks\n",
              page.total_count, double(fs::file_size(dir + "/" + session_index_file_name)) / 1e6, us(stop_time) / 1000.0, worst,
              ticks, idle_worst, idle_ticks);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const bool index_only = argc > 2 && std::string(argv[2]) == "--index-only";
  if (!index_only) {
    bench_recorder(seconds);
    bench_dir_total();
    bench_prune_stall();
  }
  bench_largest_index_rewrite();
  std::fflush(stdout);
  std::_Exit(0);  // the runtimes' detached tasks are never joined
}
