// The navigation orchestrator's loops in-process, sending to loopback
// receivers that stand in for the head unit:
//   1. CPU of the three loops with no navigation at the default 15 Hz and at
//      30 Hz (target under 1 % of one core), over a baseline of the same
//      process without loops;
//   2. with a 100,000-point active route and a car on it, 30 s at 30 Hz:
//      position frames received (target 900 ± 2 %) and their p99
//      inter-arrival (target at most 45 ms);
//   3. the tick's nearest-segment search and off-route distance over that
//      route (target at most 10 ms).
// Usage: orchestrator_loops_bench [cpu seconds] [route seconds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/percentiles.h"
#include "bench/support/process_stats.h"
#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/navigation/nav_route_geometry.h"
#include "ostrane/navigation/navigation_orchestrator.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "tests/support/udp_collector.h"

namespace {

using namespace std::chrono_literals;
using ostrane::NavOrchestrator;

constexpr size_t route_points = 100'000;

// Replies with one fixed route at once.
class FixedRouteSink final : public ostrane::OrchestratorRouteSink {
 public:
  explicit FixedRouteSink(::routing::CalculateRouteV2Response reply) : reply_(std::move(reply)) {}
  asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>> run_calculate_route_v2(
      ::routing::CalculateRouteV2Request, ostrane::dispatch::CallStop) const override {
    co_return reply_;
  }

 private:
  const ::routing::CalculateRouteV2Response reply_;
};

// A wiggly route of `route_points` points heading east from 47 N 8 E, about
// 10 m apart: (longitude, latitude) pairs.
std::vector<double> long_route() {
  std::vector<double> out;
  out.reserve(2 * route_points);
  for (size_t k = 0; k < route_points; ++k) {
    out.push_back(8.0 + 0.00013 * double(k));
    out.push_back(47.0 + ((k % 7) * 0.00001));
  }
  return out;
}

ostrane::RuntimeState bare_state() {
  ostrane::RuntimeState s;
  s.graph_manager = std::make_shared<ostrane::routing::GraphManager>();
  s.search_runtime = std::make_shared<ostrane::SearchRuntimeSlot>();
  s.session_plans = std::make_shared<ostrane::SessionPlans>();
  s.destination = std::make_shared<ostrane::Destination>();
  s.metrics = std::make_shared<ostrane::RequestMetrics>();
  s.planning_hook = std::make_shared<ostrane::PlanningHookSlot>();
  return s;
}

struct Setup {
  ostrane::runtime::Runtime runtime;
  std::shared_ptr<ostrane::GpsStore> gps = std::make_shared<ostrane::GpsStore>();
  NavOrchestrator orchestrator;

  explicit Setup(::routing::CalculateRouteV2Response reply)
      : orchestrator(NavOrchestrator::create(std::make_shared<FixedRouteSink>(std::move(reply)), bare_state(), gps,
                                             std::make_shared<ostrane::Esp32SnapshotSlot>(), runtime.executor())) {}
};

// Process CPU over `seconds` with the loops at `hz` (0: no loops), in % of one core.
double loop_cpu_percent(double hz, int seconds) {
  ostrane_test::UdpCollector fast_unit;
  ostrane_test::UdpCollector route_unit;
  setenv("TAMRO_UDP_NAV_ENABLED", hz > 0 ? "1" : "0", 1);
  setenv("TAMRO_UDP_FAST_DEST", fast_unit.address().c_str(), 1);
  setenv("TAMRO_UDP_ROUTE_DEST", route_unit.address().c_str(), 1);
  setenv("TAMRO_UDP_FAST_HZ", std::to_string(hz > 0 ? hz : 15).c_str(), 1);
  Setup setup{::routing::CalculateRouteV2Response()};
  setup.orchestrator.spawn_loops();
  std::this_thread::sleep_for(500ms);
  const double before = ostrane_bench::cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return (ostrane_bench::cpu_seconds() - before) / seconds * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int cpu_s = argc > 1 ? std::atoi(argv[1]) : 10;
  const int route_s = argc > 2 ? std::atoi(argv[2]) : 30;
  setenv("OSTRANE_STATE_DIR", "/tmp/orchestrator-loops-bench-state", 1);

  const double baseline = loop_cpu_percent(0, cpu_s);
  for (double hz : {15.0, 30.0}) {
    const double total = loop_cpu_percent(hz, cpu_s);
    std::printf("loops, no navigation, %2.0f Hz: %.2f %% of one core (process %.2f %%, baseline %.2f %%; target < 1 %%)\n",
                hz, total - baseline, total, baseline);
  }

  // A 100,000-point route, the car on it.
  const std::vector<double> route = long_route();
  ::routing::CalculateRouteV2Response reply;
  reply.set_success(true);
  for (double v : route) reply.add_coordinates(v);
  for (size_t k = 0; k < route_points; k += 10) reply.add_node_ids(int64_t(k) + 1);
  ostrane_test::UdpCollector fast_unit;
  ostrane_test::UdpCollector route_unit;
  setenv("TAMRO_UDP_NAV_ENABLED", "1", 1);
  setenv("TAMRO_UDP_FAST_DEST", fast_unit.address().c_str(), 1);
  setenv("TAMRO_UDP_ROUTE_DEST", route_unit.address().c_str(), 1);
  setenv("TAMRO_UDP_FAST_HZ", "30", 1);
  {
    Setup setup(reply);
    ostrane::GpsFix fix;
    fix.latitude = route[2 * 60'000 + 1];
    fix.longitude = route[2 * 60'000];
    fix.valid = true;
    setup.gps->replace(fix);
    ::routing::StartCarNavigationRequest start;
    start.add_waypoints()->set_latitude(47.0);
    start.add_waypoints()->set_latitude(47.1);
    start.set_replan_interval_seconds(600);
    setup.runtime.block_on([&]() { return setup.orchestrator.start(start); });
    std::this_thread::sleep_for(200ms);
    setup.orchestrator.spawn_loops();
    std::this_thread::sleep_for(100ms);
    fast_unit.clear();
    std::this_thread::sleep_for(std::chrono::seconds(route_s));
    const auto frames = fast_unit.with_magic("TQF1");
    std::vector<double> gaps_ms;
    for (size_t k = 1; k < frames.size(); ++k) {
      gaps_ms.push_back(std::chrono::duration<double, std::milli>(frames[k].arrived - frames[k - 1].arrived).count());
    }
    const auto p = ostrane_bench::percentiles(gaps_ms);
    std::printf("30 Hz for %d s with a %zu-point route: %zu position frames (target %d ± 2 %%), inter-arrival p50 %.1f ms, "
                "p99 %.1f ms (target <= 45 ms), max %.1f ms; route frames %zu\n",
                route_s, route_points, frames.size(), 30 * route_s, p.p50, p.p99, p.max,
                route_unit.with_magic("TQR1").size());
    ostrane::test_wait_for_navigation_writes();
  }

  // The tick's search over the same route.
  std::vector<double> search_ms;
  const ostrane::GeoPoint car{route[2 * 60'000 + 1] + 0.0001, route[2 * 60'000]};
  volatile double sink = 0;
  // Built once per route, as the planning job does.
  const ostrane::RouteSegmentCache segments = ostrane::build_route_segment_cache(route);
  for (int k = 0; k < 50; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + ostrane::nearest_segment(route, car, &segments).off_route_m;
    search_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const auto s = ostrane_bench::percentiles(search_ms);
  std::printf("nearest segment + off-route distance over %zu points: p50 %.2f ms, p99 %.2f ms (target <= 10 ms)\n",
              route_points, s.p50, s.p99);
  return 0;
}
