// The orchestrator's three loops: position frames at the fast rate, route
// and progress frames at the route rate, and the one-second tick that
// follows the car, re-plans and refreshes the drive time.
#include "ostrane/navigation/navigation_orchestrator.h"

#include <cmath>
#include <limits>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/clock.h"
#include "common/log.h"
#include "ostrane/navigation/nav_route_geometry.h"
#include "ostrane/runtime/periodic_timer.h"
#include "ostrane/runtime/runtime.h"

namespace ostrane {
namespace {

constexpr auto tick_period = std::chrono::seconds(1);

// `value` truncated toward zero into an i64, saturating, NaN as 0.
int64_t saturating_i64(double value) {
  if (!(value == value)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<int64_t>::max();
  if (value < -limit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Starts a re-plan of the active request (REQUIRES: `inner` locked by the
// caller, `active_request` present); the caller spawns the returned job
// after releasing the lock.
struct Replan {
  ::routing::CalculateRouteV2Request request;
  uint64_t token = 0;
  dispatch::CallStop stop;
};

Replan begin_replan(NavInner& inner, bool off_route) {
  // The copy keeps field 10 as the start set it; the job runs with the new token.
  Replan replan{*inner.active_request, ++inner.progress_token, replace_plan_stop(inner)};
  inner.replan_token = replan.token;
  inner.replan_started_off_route = off_route;
  inner.nav_state = nav_planning;
  inner.planning_per_mille = 1;
  inner.planning_phase = 0;
  inner.planning_text = "Replanning route\u2026";
  return replan;
}

}  // namespace

RouteFrame build_route_packet(const NavInner& inner, int64_t now_unix_ms) {
  RouteFrame frame;
  frame.points = route_frame_points(inner.route_polyline, inner.progress_index);
  frame.job_id = inner.job_counter;
  frame.route_distance_m = inner.route_distance_m;
  frame.route_duration_s = inner.route_duration_s;
  frame.charge_minutes = inner.charge_minutes;
  if (inner.route_duration_s > 0.0 || inner.charge_minutes > 0.0) {
    const int64_t drive_ms = saturating_i64(inner.route_duration_s * 1000.0);
    const int64_t charge_ms = saturating_i64(inner.charge_minutes * 60.0 * 1000.0);
    frame.eta_unix_ms = saturating_add(saturating_add(now_unix_ms, drive_ms), charge_ms);
  }
  frame.route_version = inner.route_version;
  frame.failed = inner.nav_state == nav_failed ? 1 : 0;
  frame.progress_index = inner.progress_index;
  frame.nav_state = inner.nav_state;
  return frame;
}

void NavOrchestrator::spawn_loops() const {
  if (!tamro_udp_nav_enabled()) {
    LOG_INFO(navigation_orchestrator_log_target,
             "TAMRO_UDP_NAV_ENABLED not set \u2014 navigation orchestrator UDP loops off");
    return;
  }
  if (!tamro_udp_fast_dest() || !tamro_udp_route_dest()) {
    LOG_WARN(navigation_orchestrator_log_target,
             "TAMRO_UDP_NAV_ENABLED but TAMRO_UDP_FAST_DEST or TAMRO_UDP_ROUTE_DEST missing \u2014 UDP egress disabled");
    return;
  }
  const std::shared_ptr<NavContext>& ctx = context_;
  runtime::spawn(ctx->executor, [ctx]() { return fast_udp_loop(ctx); });
  runtime::spawn(ctx->executor, [ctx]() { return route_udp_loop(ctx); });
  runtime::spawn(ctx->executor, [ctx]() { return tick_loop(ctx); });
  LOG_INFO(navigation_orchestrator_log_target, "Tamro navigation UDP orchestrator loops started",
           {{"fast_hz", tamro_udp_fast_hz()}, {"route_hz", tamro_udp_route_hz()}});
}

asio::awaitable<void> fast_udp_loop(std::shared_ptr<NavContext> context) {
  std::optional<std::string> destination = tamro_udp_fast_dest();
  if (!destination) co_return;
  NavContext& ctx = *context;
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor,
                               runtime::PeriodicTimer::period_of_rate(tamro_udp_fast_hz()));
  uint32_t seq = 0;  // this loop is the only sender of position frames
  for (;;) {
    co_await timer.tick();
    // Each copy releases its lock at once.
    const std::optional<GpsFix> fix = ctx.gps->latest();
    const std::optional<Esp32Snapshot> vehicle = co_await ctx.vehicle->read();
    FastFrame frame;
    if (fix && fix->valid) {
      frame.latitude = fix->latitude;
      frame.longitude = fix->longitude;
      frame.speed_kmh = fix->speed_kmh;
      frame.heading_deg = fix->heading_deg;
    }
    if (vehicle) {
      frame.pack_power_kw = vehicle->vehicle.pack_power_kw;
      frame.soc_percent = vehicle->vehicle.soc_percent;
      frame.pack_aux_value = vehicle->vehicle.fast_value_6;
    }
    frame.seq = ++seq;
    frame.unix_ms = common::unix_now_ms();
    std::vector<uint8_t> datagram = encode_fast_v1(frame);
    std::string to = *destination;
    co_await send_udp_best_effort(std::move(to), std::move(datagram));
  }
}

asio::awaitable<void> route_udp_loop(std::shared_ptr<NavContext> context) {
  std::optional<std::string> destination = tamro_udp_route_dest();
  if (!destination) co_return;
  NavContext& ctx = *context;
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor,
                               runtime::PeriodicTimer::period_of_rate(tamro_udp_route_hz()));
  for (;;) {
    co_await timer.tick();
    std::vector<uint8_t> route_datagram;
    std::vector<uint8_t> progress_datagram;
    {
      auto guard = co_await ctx.inner_mu.lock();
      const NavInner& inner = ctx.inner;
      route_datagram = encode_route_v1(build_route_packet(inner, common::unix_now_ms()));
      if (inner.nav_state == nav_planning) {
        progress_datagram = encode_planning_progress_v1(
            inner.job_counter, std::max<uint16_t>(inner.planning_per_mille, 1), inner.planning_phase,
            inner.planning_text);
      }
    }
    std::string to = *destination;
    co_await send_udp_best_effort(std::move(to), std::move(route_datagram));
    if (!progress_datagram.empty()) {
      to = *destination;
      co_await send_udp_best_effort(std::move(to), std::move(progress_datagram));
    }
  }
}

asio::awaitable<void> tick_loop(std::shared_ptr<NavContext> context) {
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor, tick_period);
  for (;;) {
    co_await timer.tick();
    co_await run_tick(context);
  }
}

asio::awaitable<void> run_tick(const std::shared_ptr<NavContext>& context) {
  NavContext& ctx = *context;
  std::optional<Replan> replan;
  std::vector<int64_t> refresh_ids;
  uint64_t refresh_token = 0;
  uint32_t refresh_version = 0;
  {
    auto guard = co_await ctx.inner_mu.lock();
    NavInner& inner = ctx.inner;
    // Nothing while a plan is under way, and a failed navigation stays failed.
    if (inner.nav_state != nav_active) co_return;
    // Lock order: `inner`, then the GPS store.
    const std::optional<GpsFix> fix = ctx.gps->latest();
    bool off_route = false;
    if (fix && fix->valid) {
      const GeoPoint car{fix->latitude, fix->longitude};
      const NearestSegment nearest = nearest_segment(inner.route_polyline, car, &inner.route_segments);
      inner.progress_index = nearest.index;
      off_route = nearest.off_route_m > off_route_threshold_m;
      if (!off_route) inner.off_route_replan_armed = true;
    }
    const auto now = ctx.clock();
    if (off_route && inner.off_route_replan_armed && !inner.replan_token && inner.active_request) {
      replan = begin_replan(inner, /*off_route=*/true);
    } else if (inner.osm_node_ids.size() >= 2 && now - inner.last_time_refresh >= inner.time_refresh_interval) {
      inner.last_time_refresh = now;
      refresh_ids = inner.osm_node_ids;
      refresh_token = inner.progress_token;
      refresh_version = inner.route_version;
    } else if (now - inner.last_replan >= inner.replan_interval && !inner.replan_token && inner.active_request) {
      replan = begin_replan(inner, /*off_route=*/false);
    }
  }
  if (replan) {
    spawn_route_job(context, std::move(replan->request), replan->token, /*is_replan=*/true, std::move(replan->stop));
    co_return;
  }
  if (refresh_ids.empty()) co_return;
  // No lock is held while the drive-time model walks the graph.
  auto stats = co_await ctx.drive_time(std::move(refresh_ids));
  if (!stats.ok()) co_return;  // the frame keeps the previous distance and time
  auto guard = co_await ctx.inner_mu.lock();
  NavInner& inner = ctx.inner;
  // Only onto the route whose ids were copied: a start, re-plan or cancel
  // meanwhile raised the token, a new plan the version.
  if (inner.progress_token != refresh_token || inner.route_version != refresh_version || inner.nav_state != nav_active) {
    co_return;
  }
  inner.route_distance_m = stats->distance_m;
  inner.route_duration_s = stats->time_s;
  ++inner.route_version;
}

}  // namespace ostrane
