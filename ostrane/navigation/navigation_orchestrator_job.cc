// Planning jobs: the hook a job lends the route handler, the progress
// ticker, the job itself and the session plan stored after a first plan.
#include "ostrane/navigation/navigation_orchestrator.h"

#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "ostrane/base/service_status.h"
#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/navigation/navigation_session_service.h"
#include "ostrane/runtime/periodic_timer.h"
#include "ostrane/runtime/runtime.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

constexpr auto ticker_period = std::chrono::milliseconds(350);
// The status of a planning job whose route sink failed as a task, followed
// by ": " and the exception's text when it threw one.
constexpr std::string_view route_planning_failed = "route planning failed";

const char* status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// The route sink's status as `last_error` holds it. The in-process call
// carries no metadata.
std::string status_text(const grpc::Status& status) {
  return "status: " + std::string(status_code_name(status.error_code())) +
         ", message: " + common::quote_escaped(status.error_message()) +
         ", details: " + common::quote_escaped(status.error_details()) + ", metadata: {}";
}

// Stores the navigation as its session's route plan, keyed by the trimmed
// session id, and persists the navigation state. A full store keeps what
// it holds: the start was refused at the limit, so only calls made since
// the start can have filled it.
asio::awaitable<void> persist_plan_from_request(const NavContext& ctx, const ::routing::CalculateRouteV2Request& request) {
  const std::string key = plan_key_of(request.session_id());
  SessionRoutePlan plan;
  const int n = request.waypoints_size();
  plan.start = to_waypoint(request.waypoints(0));
  plan.end = to_waypoint(request.waypoints(n - 1));
  for (int i = 1; i + 1 < n; ++i) plan.waypoints.push_back(to_waypoint(request.waypoints(i)));
  plan.profile = request.profile().empty() ? std::string("ev-default") : request.profile();
  plan.ev_mode = true;
  {
    auto guard = co_await ctx.runtime.session_plans->mu.lock();
    if (limits::Check stored = store_session_plan(ctx.runtime.session_plans->plans, key, std::move(plan)); !stored) {
      LOG_WARN(navigation_orchestrator_log_target,
               fmt::format("Route plan of session {} not stored: {}", common::quote_escaped(key),
                           stored.error().error_message()));
      co_return;
    }
  }
  co_await persist_runtime_navigation_async(ctx.runtime.session_plans, ctx.runtime.destination);
}

// Raises the planning progress along the time curve from `started`, when
// the job began, every 350 ms while the job's plan is under way; ends on
// the tick after the job sets `stop`.
asio::awaitable<void> progress_ticker(std::shared_ptr<NavContext> context, std::shared_ptr<std::atomic<bool>> stop,
                                      uint64_t token, std::chrono::steady_clock::time_point started) {
  NavContext& ctx = *context;
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor, ticker_period);
  for (;;) {
    co_await timer.tick();
    if (stop->load(std::memory_order_acquire)) co_return;
    auto guard = co_await ctx.inner_mu.lock();
    NavInner& inner = ctx.inner;
    if (inner.progress_token != token || inner.nav_state != nav_planning) continue;
    // Only raised here; the route handler's own reports may lower it.
    inner.planning_per_mille = std::max(inner.planning_per_mille, ticker_per_mille(ctx.clock() - started));
    if (velmora_routing::trim_white_space(inner.planning_text).empty()) inner.planning_text = "Computing route\u2026";
  }
}

// Writes the route sink's outcome into `inner` (REQUIRES: its lock held and
// the job's token current). True when the plan succeeded.
bool apply_outcome(NavInner& inner, const common::Result<::routing::CalculateRouteV2Response, grpc::Status>& outcome,
                   RouteSegmentCache& segments, bool is_replan, std::chrono::steady_clock::time_point now) {
  inner.planning_per_mille = 0;
  inner.planning_phase = 0;
  inner.planning_text.clear();
  const bool started_off_route = std::exchange(inner.replan_started_off_route, false);
  inner.replan_token.reset();
  if (!outcome.ok() || !outcome->success()) {
    // The route fields keep what they held.
    inner.nav_state = nav_failed;
    inner.last_error = outcome.ok() ? outcome->message() : status_text(outcome.error());
    return false;
  }
  const ::routing::CalculateRouteV2Response& reply = *outcome;
  inner.nav_state = nav_active;
  inner.route_polyline.assign(reply.coordinates().begin(), reply.coordinates().end());
  inner.route_segments = std::move(segments);
  inner.osm_node_ids.assign(reply.node_ids().begin(), reply.node_ids().end());
  double charge_minutes = 0.0;
  for (const auto& leg : reply.legs()) {
    if (leg.has_charge_stop()) charge_minutes += leg.charge_stop().charge_minutes();
  }
  inner.charge_minutes = charge_minutes;
  if (reply.has_summary()) {
    inner.route_distance_m = reply.summary().total_distance_m();
    inner.route_duration_s = reply.summary().drive_time_s();
  }
  inner.last_error.clear();
  ++inner.route_version;
  if (is_replan) {
    inner.last_replan = now;
    if (started_off_route) inner.off_route_replan_armed = false;
  }
  return true;
}

}  // namespace

uint16_t ticker_per_mille(std::chrono::steady_clock::duration elapsed) {
  const double t = std::chrono::duration<double>(elapsed).count();
  const double p = std::floor(880.0 * (1.0 - std::exp(-t / 14.0)));
  // Saturating, NaN as 0.
  if (!(p > 0.0)) return 0;
  if (p >= double(std::numeric_limits<uint16_t>::max())) return std::numeric_limits<uint16_t>::max();
  return static_cast<uint16_t>(p);
}

// ---- The planning hook ----

// One report, applied by the hook's runner in call order.
struct HookReport {
  bool diag = false;
  uint16_t per_mille = 0;
  uint32_t phase = 0;
  uint8_t level = 0;
  std::string text;
};

struct NavPlanningHookImpl::Reports {
  std::mutex mu;
  std::deque<HookReport> pending;  // guarded by mu
  bool running = false;            // guarded by mu: a runner task is draining `pending`
};

namespace {

asio::awaitable<void> apply_report(NavContext& ctx, uint64_t token, const HookReport& report) {
  uint64_t job_id = 0;
  {
    auto guard = co_await ctx.inner_mu.lock();
    NavInner& inner = ctx.inner;
    if (inner.progress_token != token) co_return;
    if (!report.diag) {
      // May lower the values: the route handler knows best.
      inner.planning_per_mille = report.per_mille;
      inner.planning_phase = report.phase;
      inner.planning_text = std::string(truncate_utf8(report.text, progress_text_max_bytes));
      co_return;
    }
    job_id = inner.job_counter;
  }
  std::vector<uint8_t> datagram = encode_diag_log_v1(job_id, common::unix_now_ms(), report.level, report.text);
  // Diagnostics go out whenever the route destination is set, loops or not.
  std::optional<std::string> destination = tamro_udp_route_dest();
  if (!destination) co_return;
  co_await send_udp_best_effort(std::move(*destination), std::move(datagram));
}

// Drains the hook's reports one at a time, so they apply in call order.
asio::awaitable<void> run_reports(std::shared_ptr<NavContext> context, uint64_t token,
                                  std::shared_ptr<NavPlanningHookImpl::Reports> reports) {
  for (;;) {
    HookReport report;
    {
      std::lock_guard lock(reports->mu);
      if (reports->pending.empty()) {
        reports->running = false;
        co_return;
      }
      report = std::move(reports->pending.front());
      reports->pending.pop_front();
    }
    co_await apply_report(*context, token, report);
  }
}

}  // namespace

NavPlanningHookImpl::NavPlanningHookImpl(std::weak_ptr<NavContext> context, uint64_t token)
    : context_(std::move(context)), token_(token), reports_(std::make_shared<Reports>()) {}

void NavPlanningHookImpl::emit_progress(uint16_t per_mille, uint32_t phase, std::string text) {
  enqueue(HookReport{false, per_mille, phase, 0, std::move(text)});
}

void NavPlanningHookImpl::emit_diag(uint8_t level, std::string text) {
  enqueue(HookReport{true, 0, 0, level, std::move(text)});
}

void NavPlanningHookImpl::enqueue(HookReport report) {
  std::shared_ptr<NavContext> context = context_.lock();
  if (!context) return;
  {
    std::lock_guard lock(reports_->mu);
    reports_->pending.push_back(std::move(report));
    if (reports_->running) return;
    reports_->running = true;
  }
  runtime::spawn(context->executor, [context, token = token_, reports = reports_]() {
    return run_reports(context, token, reports);
  });
}

// ---- The job ----

asio::awaitable<void> apply_route_job(std::shared_ptr<NavContext> context, ::routing::CalculateRouteV2Request request,
                                      uint64_t token, bool is_replan, dispatch::CallStop plan_stop) {
  NavContext& ctx = *context;
  PlanningHookSlot& slot = *ctx.runtime.planning_hook;
  const auto hook = std::make_shared<NavPlanningHookImpl>(context, token);
  {
    auto guard = co_await slot.mu.lock();
    slot.hook = hook;
  }
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  // The job's own start, not whenever the ticker's first turn comes.
  const auto started = ctx.clock();
  runtime::spawn(ctx.executor,
                 [context, stop, token, started]() { return progress_ticker(context, stop, token, started); });

  // A sink that throws (out of memory, a length error) fails the plan like
  // any other failure: the ticker stops and the hook goes below, so the
  // navigation never stays "planning" and later re-plans can start.
  common::Result<::routing::CalculateRouteV2Response, grpc::Status> outcome =
      internal(std::string(route_planning_failed));
  try {
    ::routing::CalculateRouteV2Request sent = request;
    outcome = co_await ctx.route_sink->run_calculate_route_v2(std::move(sent), std::move(plan_stop));
  } catch (const std::exception& e) {
    outcome = internal(fmt::format("{}: {}", route_planning_failed, e.what()));
  } catch (...) {
  }
  stop->store(true, std::memory_order_release);
  {
    // Only this job's own hook: a newer job's hook stays for its reports.
    auto guard = co_await slot.mu.lock();
    if (slot.hook == hook) slot.hook.reset();
  }

  // Built before `inner` is taken: it walks the whole route.
  RouteSegmentCache segments;
  if (outcome.ok() && outcome->success()) {
    const auto& coordinates = outcome->coordinates();
    segments = build_route_segment_cache(std::span<const double>(coordinates.data(), size_t(coordinates.size())));
  }
  bool store_plan = false;
  {
    auto guard = co_await ctx.inner_mu.lock();
    if (ctx.inner.progress_token != token) co_return;  // stale: a newer start, re-plan or cancel
    store_plan = apply_outcome(ctx.inner, outcome, segments, is_replan, ctx.clock()) && !is_replan;
  }
  // A re-plan never touches the session plans.
  if (store_plan && request.waypoints_size() >= 2) co_await persist_plan_from_request(ctx, request);
}

void spawn_route_job(const std::shared_ptr<NavContext>& context, ::routing::CalculateRouteV2Request request,
                     uint64_t token, bool is_replan, dispatch::CallStop stop) {
  runtime::spawn(context->executor,
                 [context, request = std::move(request), token, is_replan, stop = std::move(stop)]() mutable {
                   return apply_route_job(context, std::move(request), token, is_replan, std::move(stop));
                 });
}

}  // namespace ostrane
