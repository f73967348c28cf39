// The car-navigation orchestrator: the one current car navigation, the
// planning jobs that plan and re-plan its route, and the three loops that
// feed the head unit and follow the car along the route.
//
// A navigation starts with `NavOrchestrator::start` (the handler of
// StartCarNavigation), which stores the route request and spawns a planning
// job; the job runs the route sink, reports its progress through a planning
// hook that it lends the route handler through the runtime state's hook
// slot, and writes the planned route back. Every start, re-plan and cancel
// raises `progress_token`; a job or report that carries an older token is
// stale and changes nothing. The job id of the replies and datagrams is
// `job_counter`, raised by starts only.
//
// Surprises kept on purpose: the stored session id is the request's,
// untrimmed (cancel compares trimmed ids); a re-plan sends a copy of the
// start's request, field 10 still holding the start's token; the planning
// progress climbs on a time curve below 880 per mille between the route
// handler's own reports.
//
// Thread safety: `inner` is one asynchronous mutex over NavInner, held
// only for short sections without a send, a timer or the drive-time model
// inside. Lock order: `inner` before the GPS store's read lock (the tick
// loop); everyone else copies the GPS fix and the vehicle snapshot before
// taking `inner`, and no job holds `inner` with another lock.
//
// Ownership: start-up builds one context behind a std::shared_ptr and hands
// NavOrchestrator handles (copies share it) to the service and the loops.
// Spawned jobs, tickers and loops hold strong references; planning hooks
// hold weak ones, so a hook that outlives the orchestrator does nothing.
// Log target "ostrane::navigation_orchestrator".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "ostrane/navigation/gps_store.h"
#include "ostrane/navigation/nav_route_geometry.h"
#include "ostrane/navigation/route_tracker.h"
#include "ostrane/navigation/tamro_udp_protocol.h"
#include "ostrane/routing/map_queries.h"
#include "ostrane/routing/orchestrator_route_sink.h"
#include "ostrane/routing/runtime_state.h"
#include "ostrane/runtime/async_mutex.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "proto/routing.pb.h"

namespace ostrane {

inline constexpr const char* navigation_orchestrator_log_target = "ostrane::navigation_orchestrator";
inline constexpr const char* default_navigation_session = "tamro-default";
inline constexpr double off_route_threshold_m = 80.0;

// The drive-time model the tick loop refreshes the route's distance and time
// with: the graph manager's, unless a test puts a scripted one in its place.
using DriveTimeModel =
    std::function<asio::awaitable<common::Result<routing::DriveStats>>(std::vector<int64_t> osm_ids)>;

// Codes of NavInner::nav_state, as the route frame carries them.
enum NavStateCode : uint8_t { nav_idle = 0, nav_planning = 1, nav_active = 2, nav_failed = 4 };

// The navigation state of the one current car navigation.
struct NavInner {
  std::optional<uint64_t> replan_token;  // the tick loop's re-plan in flight
  std::string session_id;                // untrimmed
  std::vector<double> route_polyline;    // (longitude, latitude) pairs, degrees
  RouteSegmentCache route_segments;      // of route_polyline, set with it
  std::vector<int64_t> osm_node_ids;
  std::string last_error;
  std::string planning_text;
  std::optional<::routing::CalculateRouteV2Request> active_request;
  std::chrono::steady_clock::duration replan_interval = std::chrono::seconds(120);
  std::chrono::steady_clock::duration time_refresh_interval = std::chrono::seconds(30);
  std::chrono::steady_clock::time_point last_time_refresh;
  std::chrono::steady_clock::time_point last_replan;  // start or last successful re-plan
  uint64_t job_counter = 0;
  uint64_t progress_token = 0;
  // The stop flag of the planning job of the current token. Whatever makes
  // that job stale sets it, so a plan whose result would be discarded stops
  // computing instead of holding a core for the rest of its search.
  dispatch::CallStop plan_stop;
  double charge_minutes = 0.0;
  double route_distance_m = 0.0;
  double route_duration_s = 0.0;
  uint32_t progress_index = 0;
  uint32_t route_version = 0;
  uint32_t planning_phase = 0;
  uint16_t planning_per_mille = 0;
  uint8_t nav_state = nav_idle;
  // A car that stays off the route would otherwise get a fresh full plan
  // every second: after a successful off-route re-plan the off-route test
  // waits until a tick has seen the car within 80 m of the route again.
  bool replan_started_off_route = false;  // the re-plan in flight came from the off-route test
  bool off_route_replan_armed = true;
};

struct NavContext {
  // Constant after construction.
  std::shared_ptr<const OrchestratorRouteSink> route_sink;
  RuntimeState runtime;
  std::shared_ptr<GpsStore> gps;
  std::shared_ptr<Esp32SnapshotSlot> vehicle;
  asio::any_io_executor executor;  // where jobs, tickers, reports and loops run
  MonotonicClock clock;
  DriveTimeModel drive_time;

  runtime::AsyncMutex inner_mu;
  NavInner inner;  // guarded by inner_mu
};

struct StartOutcome {
  bool accepted = false;
  std::string message;
  uint64_t job_id = 0;  // 0 when refused
  // Not OK: the call's answer, and nothing changed (the plan store is full).
  grpc::Status status = grpc::Status::OK;
};

struct CancelOutcome {
  bool cancelled = false;
  std::string message;
};

class NavOrchestrator {
 public:
  // The context with the NavInner defaults, both instants taken now from
  // `clock`; without `drive_time` the runtime state's graph manager's model.
  // Starts nothing.
  static NavOrchestrator create(std::shared_ptr<const OrchestratorRouteSink> route_sink, RuntimeState runtime,
                                std::shared_ptr<GpsStore> gps, std::shared_ptr<Esp32SnapshotSlot> vehicle,
                                asio::any_io_executor executor,
                                MonotonicClock clock = [] { return std::chrono::steady_clock::now(); },
                                DriveTimeModel drive_time = nullptr);

  // Starts the three loops when head-unit output is on and both
  // destinations are set; otherwise logs why and starts none.
  void spawn_loops() const;

  // StartCarNavigation: refuses fewer than 2 waypoints, and a session whose
  // plan the full plan store could not keep (the status SetRoutePlan gives
  // at the limit); else supersedes the current navigation and spawns its
  // planning job. Never waits for it.
  // REQUIRES: `request` outlives the call.
  asio::awaitable<StartOutcome> start(const ::routing::StartCarNavigationRequest& request) const;

  // CancelCarNavigation for `session_id` (blank: "tamro-default"), compared
  // trimmed with the trimmed stored id; an empty stored id matches anything.
  // REQUIRES: `session_id` outlives the call.
  asio::awaitable<CancelOutcome> cancel(const std::string& session_id) const;

  const std::shared_ptr<NavContext>& context() const { return context_; }

 private:
  explicit NavOrchestrator(std::shared_ptr<NavContext> context) : context_(std::move(context)) {}

  std::shared_ptr<NavContext> context_;
};

// The route request of a navigation request: the session and the token,
// waypoints, tolls, objective and charge copied, an empty profile as
// "ev-default", `ev_mode` always true, `max_steps` <= 0 as 30,000,000.
::routing::CalculateRouteV2Request build_calculate_v2_request(const ::routing::StartCarNavigationRequest& request,
                                                              const std::string& session_id, uint64_t token);

// The key a navigation's plan is stored under: the session id trimmed of
// Unicode white space, "tamro-default" when that leaves nothing.
std::string plan_key_of(std::string_view session_id);

// Sets the stop flag of the job the caller is making stale and gives the
// next job a fresh one (REQUIRES: the lock of `inner` held).
dispatch::CallStop replace_plan_stop(NavInner& inner);

// ---- Planning jobs (navigation_orchestrator_job.cc) ----

struct HookReport;

// The planning hook of one job: reports with a token other than the current
// `progress_token` change nothing. Reports of one hook are applied one after
// another in call order by a short task on the context's executor.
class NavPlanningHookImpl final : public NavPlanningHook {
 public:
  NavPlanningHookImpl(std::weak_ptr<NavContext> context, uint64_t token);
  void emit_progress(uint16_t per_mille, uint32_t phase, std::string text) override;
  void emit_diag(uint8_t level, std::string text) override;

  struct Reports;  // the reports not yet applied

 private:
  void enqueue(HookReport report);

  const std::weak_ptr<NavContext> context_;
  const uint64_t token_;
  const std::shared_ptr<Reports> reports_;
};

// One planning job: installs its hook, starts its progress ticker, runs the
// route sink (which ends early once `stop` is set) and, while `token` is
// still current, writes the outcome; after a successful first plan also
// stores the session's route plan and persists.
asio::awaitable<void> apply_route_job(std::shared_ptr<NavContext> context, ::routing::CalculateRouteV2Request request,
                                      uint64_t token, bool is_replan, dispatch::CallStop stop);

// Spawns apply_route_job on the context's executor, detached.
void spawn_route_job(const std::shared_ptr<NavContext>& context, ::routing::CalculateRouteV2Request request,
                     uint64_t token, bool is_replan, dispatch::CallStop stop);

// The ticker's floor of the planning progress `elapsed` after a job began:
// floor(880 * (1 - e^(-t/14))) per mille, t in seconds.
uint16_t ticker_per_mille(std::chrono::steady_clock::duration elapsed);

// ---- Loops (navigation_orchestrator_loops.cc) ----

asio::awaitable<void> fast_udp_loop(std::shared_ptr<NavContext> context);
asio::awaitable<void> route_udp_loop(std::shared_ptr<NavContext> context);
asio::awaitable<void> tick_loop(std::shared_ptr<NavContext> context);

// One tick of the tick loop: follow the car, then an off-route re-plan,
// else a due drive-time refresh, else a due periodic re-plan.
asio::awaitable<void> run_tick(const std::shared_ptr<NavContext>& context);

// The route frame of `inner` (REQUIRES: its lock held), arrival time from
// `now_unix_ms`.
RouteFrame build_route_packet(const NavInner& inner, int64_t now_unix_ms);

}  // namespace ostrane
