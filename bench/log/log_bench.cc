// Cost of a log event that the filter rejects, next to one that passes into
// the service log buffer. A rejected event must not evaluate its message or
// fields: the benchmark counts formatting calls and reports them as
// "formatted" (expected 0 for the disabled cases).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <string>

#include "common/log.h"
#include "ostrane/base/service_log_buffer.h"

namespace {

std::atomic<int64_t> format_calls{0};

std::string costly_message(int i) {
  format_calls.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("Route telemetry: request_ms={}, total_requests={}, avg_ms={:.1f}", i, i + 1, i * 0.5);
}

void report_formatting(benchmark::State& state, int64_t before) {
  state.counters["formatted"] = static_cast<double>(format_calls.load() - before);
}

// OSTRANE_LOG unset: only ERROR passes.
void BM_DisabledInfo_FilterUnset(benchmark::State& state) {
  common::log::set_filter("");
  const int64_t before = format_calls.load();
  int i = 0;
  for (auto _ : state) {
    LOG_INFO("ostrane::routing::graph", costly_message(i), {{"request_ms", i}, {"label", fmt::format("{}", i)}});
    ++i;
  }
  report_formatting(state, before);
}
BENCHMARK(BM_DisabledInfo_FilterUnset)->ThreadRange(1, 4);

// A filter with several targets: DEBUG passes for some, so the event's
// target is compared with every directive before it is rejected.
void BM_DisabledDebug_TargetedFilter(benchmark::State& state) {
  common::log::set_filter("warn,ostrane::routing=debug,velmora_routing=trace,grpc=error,ostrane::admin=info");
  const int64_t before = format_calls.load();
  int i = 0;
  for (auto _ : state) {
    LOG_DEBUG("ostrane::runtime", costly_message(i), {{"request_ms", i}});
    ++i;
  }
  report_formatting(state, before);
}
BENCHMARK(BM_DisabledDebug_TargetedFilter)->ThreadRange(1, 4);

// For scale: an event that passes and is copied into the buffer.
void BM_EnabledInfo_IntoBuffer(benchmark::State& state) {
  static const ostrane::ServiceLogBuffer buffer(4000);
  if (state.thread_index() == 0) {
    common::log::set_filter("info");
    common::log::test_clear_sinks();
    common::log::add_sink(
        [layer = ostrane::ServiceLogLayer(buffer)](const common::log::Event& e) { layer.on_event(e); });
  }
  int i = 0;
  for (auto _ : state) {
    LOG_INFO("ostrane", costly_message(i), {{"request_ms", i}});
    ++i;
  }
  if (state.thread_index() == 0) common::log::test_clear_sinks();
}
BENCHMARK(BM_EnabledInfo_IntoBuffer);

}  // namespace

BENCHMARK_MAIN();
