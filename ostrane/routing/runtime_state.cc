/*
 * Builds the set of shared handles that services copy and keeps the request counters behind one of
 * them. Start-up looks for a manifest path in the environment, tries to load the place-search
 * runtime from it and moves the persisted plans and destination in; no copy exists yet, so
 * creation takes no lock. Later, the two record calls turn a duration into whole milliseconds and
 * update their own count and total under the metrics lock, which a snapshot takes too.
 */
#include "ostrane/routing/runtime_state.h"

#include <fmt/format.h>

#include "common/env.h"
#include "common/log.h"

namespace ostrane {
namespace {

uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative value cast to uint64_t would become huge and ruin the running total.
  return ms < 0 ? 0 : uint64_t(ms);
}

// Adds one request to a (count, total) pair and logs the running average.
void count_request(uint64_t& count, uint64_t& total_ms, uint64_t ms, const char* what, std::string_view target) {
  // Both counters are references into the guarded metrics, so the caller holds the lock. With 3
  // requests totalling 90 ms, a 30 ms request gives 4, 120 and an average of 30.0.
  ++count;
  total_ms += ms;
  // A count that wrapped to zero averages to 0 rather than dividing by it.
  const double average = count == 0 ? 0.0 : double(total_ms) / double(count);
  LOG_INFO(target,
           fmt::format("{} telemetry: request_ms={}, total_requests={}, avg_ms={:.1f}", what, ms, count, average));
}

}  // namespace

asio::awaitable<void> RequestMetrics::record_search(std::chrono::steady_clock::duration elapsed,
                                                    std::string_view log_target) {
  auto guard = co_await mu_.lock();
  count_request(values_.search_requests, values_.search_total_ms, whole_ms(elapsed), "Search", log_target);
}

asio::awaitable<void> RequestMetrics::record_route(std::chrono::steady_clock::duration elapsed,
                                                   std::string_view log_target) {
  auto guard = co_await mu_.lock();
  count_request(values_.route_requests, values_.route_total_ms, whole_ms(elapsed), "Route", log_target);
}

asio::awaitable<RuntimeMetrics> RequestMetrics::snapshot() {
  auto guard = co_await mu_.lock();
  // Copied while the guard is alive, so each count matches its total.
  co_return values_;
}

std::optional<std::string> core_search_manifest_path() {
  if (auto manifest = common::env_var("CORE_SEARCH_MANIFEST")) return manifest;
  if (auto dir = common::env_var("CORE_SEARCH_DIR")) {
    if (dir->empty() || dir->back() == '/') return *dir + "core-search-manifest.json";
    return *dir + "/core-search-manifest.json";
  }
  return std::nullopt;
}

RuntimeState RuntimeState::create(std::shared_ptr<routing::GraphManager> graph_manager, NavigationState persisted) {
  RuntimeState state;
  state.graph_manager = std::move(graph_manager);
  state.search_runtime = std::make_shared<SearchRuntimeSlot>();
  if (auto path = core_search_manifest_path()) {
    auto loaded = routing::CoreSearchRuntime::load_from_manifest(*path);
    // A runtime that does not load is reported per request by the search service.
    if (loaded) state.search_runtime->runtime.emplace(std::move(*loaded));
  }
  state.session_plans = std::make_shared<SessionPlans>();
  state.session_plans->plans = std::move(persisted.plans);
  state.destination = std::make_shared<Destination>();
  state.destination->state = std::move(persisted.destination);
  state.metrics = std::make_shared<RequestMetrics>();
  state.planning_hook = std::make_shared<PlanningHookSlot>();
  return state;
}

}  // namespace ostrane
