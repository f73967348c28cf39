// The shared state that the routing runtime, place search, navigation-session,
// navigation and car-navigation services and the navigation orchestrator work
// on together: six handles, each with its own asynchronous lock.
//
// Copying a RuntimeState copies the six handles, never the data behind them,
// so every holder sees every change made through another. Start-up builds
// exactly one with `RuntimeState::create` and hands copies out.
//
// Thread safety: each part is guarded by its own lock (below); no operation
// here takes two of them. Never hold one across a call into another module.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ostrane/routing/search_runtime.h"
#include "ostrane/runtime/async_mutex.h"
#include "ostrane/runtime/async_rw_lock.h"

namespace ostrane {

namespace routing {
class GraphManager;
}

// One point of a route plan, degrees.
struct Waypoint {
  double latitude = 0.0;
  double longitude = 0.0;
  std::string label;
};

// The route plan of one navigation session.
struct SessionRoutePlan {
  std::optional<Waypoint> start;
  std::optional<Waypoint> end;
  std::vector<Waypoint> waypoints;  // between start and end, in order
  std::string profile;
  bool ev_mode = false;
  // (latitude, longitude) of the last route planned for the session; memory
  // only: never persisted, never returned to a client.
  std::optional<std::vector<std::pair<double, double>>> cached_route_coordinates;
};

// The current destination; the position means nothing while `is_set` is false.
struct DestinationState {
  bool is_set = false;
  double latitude = 0.0;
  double longitude = 0.0;
  std::string name;
};

using SessionPlanMap = std::map<std::string, SessionRoutePlan>;

// The navigation state that survives a restart: the session route plans and
// the destination.
struct NavigationState {
  SessionPlanMap plans;
  DestinationState destination;
};

// Place searches and route calculations that succeeded, with their total
// time in whole milliseconds. Memory only, zero at every start.
struct RuntimeMetrics {
  uint64_t search_requests = 0;
  uint64_t search_total_ms = 0;
  uint64_t route_requests = 0;
  uint64_t route_total_ms = 0;
};

// How a route calculation reports planning progress to the job that asked
// for it. Neither call waits: each starts a short task of its own.
class NavPlanningHook {
 public:
  virtual ~NavPlanningHook() = default;
  virtual void emit_progress(uint16_t per_mille, uint32_t phase, std::string text) = 0;
  virtual void emit_diag(uint8_t level, std::string text) = 0;
};

// The place-search runtime, fixed after start (empty when none loaded).
struct SearchRuntimeSlot {
  runtime::AsyncRwLock lock;
  std::optional<routing::CoreSearchRuntime> runtime;  // guarded by lock
};

struct SessionPlans {
  runtime::AsyncMutex mu;
  std::map<std::string, SessionRoutePlan> plans;  // guarded by mu; keys compared exactly
};

struct Destination {
  runtime::AsyncMutex mu;
  DestinationState state;  // guarded by mu
};

class RequestMetrics {
 public:
  // Counts one successful place search (route calculation) that took
  // `elapsed`, truncated to whole milliseconds, and logs the running
  // average at INFO under `log_target` (the handler's) as "Search telemetry:
  // …" ("Route telemetry: …") while holding the lock, so the lines come out
  // in counting order.
  asio::awaitable<void> record_search(std::chrono::steady_clock::duration elapsed, std::string_view log_target);
  asio::awaitable<void> record_route(std::chrono::steady_clock::duration elapsed, std::string_view log_target);

  asio::awaitable<RuntimeMetrics> snapshot();

 private:
  runtime::AsyncMutex mu_;
  RuntimeMetrics values_;  // guarded by mu_
};

struct PlanningHookSlot {
  runtime::AsyncMutex mu;
  std::shared_ptr<NavPlanningHook> hook;  // guarded by mu; empty at start
};

struct RuntimeState {
  // Reads CORE_SEARCH_MANIFEST (else CORE_SEARCH_DIR joined with
  // "core-search-manifest.json") and loads the place-search runtime from it
  // when it loads (silently empty otherwise); the session plans and the
  // destination start as `persisted` (start-up reads the state file).
  // Cannot fail.
  static RuntimeState create(std::shared_ptr<routing::GraphManager> graph_manager, NavigationState persisted = {});

  std::shared_ptr<routing::GraphManager> graph_manager;
  std::shared_ptr<SearchRuntimeSlot> search_runtime;
  std::shared_ptr<SessionPlans> session_plans;
  std::shared_ptr<Destination> destination;
  std::shared_ptr<RequestMetrics> metrics;
  std::shared_ptr<PlanningHookSlot> planning_hook;
};

// The place-search manifest path that start-up loads, from the environment.
std::optional<std::string> core_search_manifest_path();

}  // namespace ostrane
