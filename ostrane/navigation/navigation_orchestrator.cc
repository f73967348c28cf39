/*
 * Turns start and cancel requests into changes of the single navigation state and launches the
 * planning work. A start checks the request, then the room in the plan store, and only then takes
 * the state's lock to supersede the running navigation in one step; the job is spawned after that
 * lock is released. A cancel takes the same lock, resets the state to idle and stops the job. Both
 * raise the progress token, which is how a job still under way learns that its result no longer
 * counts.
 */
#include "ostrane/navigation/navigation_orchestrator.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ostrane/navigation/navigation_session_service.h"
#include "ostrane/routing/graph_manager.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

constexpr int32_t default_max_steps = 30'000'000;
constexpr const char* default_profile = "ev-default";

// Seconds of a request's interval: `value` <= 0 gives `fallback`, anything
// else is clamped to `lo`..`hi`.
std::chrono::seconds interval_s(int32_t value, int32_t fallback, int32_t lo, int32_t hi) {
  // The test for zero and below comes before the clamp, so an unset interval gets the fallback and
  // not the lower bound: with 120, 45 and 600, a value of 0 gives 120, 5 gives 45 and 900 gives
  // 600.
  return std::chrono::seconds(value <= 0 ? fallback : std::clamp(value, lo, hi));
}

// The session a request names: blank means "tamro-default"; otherwise the
// id exactly as sent (`keep_blanks`) or trimmed.
std::string session_of(const std::string& id, bool keep_blanks) {
  const std::string_view trimmed = velmora_routing::trim_white_space(id);
  // Tested before `keep_blanks` is looked at, so an id of nothing but white space becomes the
  // default session in both modes.
  if (trimmed.empty()) return default_navigation_session;
  return keep_blanks ? id : std::string(trimmed);
}

}  // namespace

std::string plan_key_of(std::string_view session_id) { return session_of(std::string(session_id), false); }

NavOrchestrator NavOrchestrator::create(std::shared_ptr<const OrchestratorRouteSink> route_sink, RuntimeState runtime,
                                        std::shared_ptr<GpsStore> gps, std::shared_ptr<Esp32SnapshotSlot> vehicle,
                                        asio::any_io_executor executor, MonotonicClock clock,
                                        DriveTimeModel drive_time) {
  auto context = std::make_shared<NavContext>();
  context->route_sink = std::move(route_sink);
  context->runtime = std::move(runtime);
  context->gps = std::move(gps);
  context->vehicle = std::move(vehicle);
  context->executor = std::move(executor);
  context->clock = std::move(clock);
  if (!drive_time) {
    // Taken from the context because the `runtime` parameter has already been moved from.
    // Capturing the graph manager rather than the context keeps the context from owning itself
    // through its own `drive_time`.
    drive_time = [graph_manager = context->runtime.graph_manager](std::vector<int64_t> osm_ids) {
      return graph_manager->estimate_drive_stats_along_osm_route(std::move(osm_ids));
    };
  }
  context->drive_time = std::move(drive_time);
  const auto now = context->clock();
  context->inner.last_time_refresh = now;
  context->inner.last_replan = now;
  return NavOrchestrator(std::move(context));
}

dispatch::CallStop replace_plan_stop(NavInner& inner) {
  // The request must come before the assignment: afterwards `inner` no longer holds the old job's
  // flag, and that job could not be told to stop.
  inner.plan_stop.request();
  inner.plan_stop = dispatch::CallStop();
  return inner.plan_stop;
}

::routing::CalculateRouteV2Request build_calculate_v2_request(const ::routing::StartCarNavigationRequest& request,
                                                              const std::string& session_id, uint64_t token) {
  ::routing::CalculateRouteV2Request out;
  out.set_session_id(session_id);
  *out.mutable_waypoints() = request.waypoints();
  // Only an empty profile takes the default; blanks are the route handler's.
  out.set_profile(request.profile().empty() ? std::string(default_profile) : request.profile());
  out.set_ev_mode(true);
  out.set_max_steps(request.max_steps() > 0 ? request.max_steps() : default_max_steps);
  *out.mutable_toll_overrides() = request.toll_overrides();
  out.set_ev_route_objective(request.ev_route_objective());
  out.set_initial_soc_percent(request.initial_soc_percent());
  out.set_initial_charge_kwh(request.initial_charge_kwh());
  out.set_planning_progress_token(token);
  return out;
}

asio::awaitable<StartOutcome> NavOrchestrator::start(const ::routing::StartCarNavigationRequest& request) const {
  const std::string session = session_of(request.session_id(), /*keep_blanks=*/true);
  if (request.waypoints_size() < 2) co_return StartOutcome{false, "At least 2 waypoints required", 0};
  const auto replan_interval = interval_s(request.replan_interval_seconds(), 120, 45, 600);
  const auto refresh_interval = interval_s(request.time_refresh_interval_seconds(), 30, 10, 120);

  NavContext& ctx = *context_;
  {
    // Checked again when the job stores the plan: other calls may fill the
    // store meanwhile.
    auto guard = co_await ctx.runtime.session_plans->mu.lock();
    // Checked under the trimmed key, the one the plan is stored under, so " s1 " is tested as
    // "s1". This lock is released before `inner` is taken, so the two are not held together here.
    if (limits::Check room = check_plan_room(ctx.runtime.session_plans->plans, plan_key_of(request.session_id()));
        !room) {
      StartOutcome refused;
      refused.status = std::move(room).error();
      co_return refused;
    }
  }
  uint64_t job_id = 0;
  uint64_t token = 0;
  dispatch::CallStop stop;
  {
    auto guard = co_await ctx.inner_mu.lock();
    NavInner& inner = ctx.inner;
    // Raised before use, so the first job is number 1 and 0 stays free to mean a refused start.
    job_id = ++inner.job_counter;
    token = ++inner.progress_token;
    stop = replace_plan_stop(inner);
    inner.active_request = build_calculate_v2_request(request, session, token);
    inner.nav_state = nav_planning;
    inner.session_id = session;
    inner.route_polyline.clear();
    // Emptied together with the polyline it was built from, since it describes that route's
    // segments.
    inner.route_segments = {};
    inner.osm_node_ids.clear();
    inner.last_error.clear();
    inner.progress_index = 0;
    inner.replan_interval = replan_interval;
    inner.time_refresh_interval = refresh_interval;
    const auto now = ctx.clock();
    inner.last_time_refresh = now;
    inner.last_replan = now;
    inner.replan_token.reset();
    inner.replan_started_off_route = false;
    inner.off_route_replan_armed = true;
    inner.planning_per_mille = 1;
    inner.planning_phase = 0;
    inner.planning_text = "Starting route planning\u2026";
  }
  // Spawned only after `inner` is released, so the job can take it.
  spawn_route_job(context_, build_calculate_v2_request(request, session, token), token, /*is_replan=*/false,
                  std::move(stop));
  co_return StartOutcome{true, "Navigation job started", job_id};
}

asio::awaitable<CancelOutcome> NavOrchestrator::cancel(const std::string& session_id) const {
  const std::string session = session_of(session_id, /*keep_blanks=*/false);
  NavContext& ctx = *context_;
  auto guard = co_await ctx.inner_mu.lock();
  NavInner& inner = ctx.inner;
  // The stored id keeps the blanks it was started with; a navigation
  // started as " s1 " is cancelled by " s1 " or "s1".
  const std::string_view stored = velmora_routing::trim_white_space(inner.session_id);
  // After " s1 " was started, "s2" is refused here before anything has changed.
  if (!inner.session_id.empty() && stored != session) co_return CancelOutcome{false, "Session id mismatch"};
  inner.nav_state = nav_idle;
  // The new token makes a late result stale; the stop flag set next only ends the computation
  // sooner.
  ++inner.progress_token;
  inner.plan_stop.request();
  inner.active_request.reset();
  inner.route_polyline.clear();
  inner.route_segments = {};
  inner.osm_node_ids.clear();
  inner.last_error.clear();
  inner.replan_token.reset();
  inner.replan_started_off_route = false;
  co_return CancelOutcome{true, "Cancelled"};
}

}  // namespace ostrane
