/*
 * Plans an EV route through a list of points and answers drive-time estimates along node ids. A
 * calculation takes its points from the request or the session's plan, then solves one segment
 * after another, passing the charge left at the end of each to the next and gathering the results
 * in one assembly. Once the stop handle grants room, the assembly becomes the reply, its
 * coordinates go into the session's plan and the duration is recorded. The session plans and the
 * planning hook are shared with other calls, so both are read under their own async mutex.
 */
#include "ostrane/routing/routing_runtime_service.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/routing/ev_route_assembly.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/route_options.h"
#include "ostrane/routing/route_reply.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

using routing::LatLon;

constexpr std::string_view log_target = "ostrane::routing::routing_runtime_service";

constexpr uint64_t default_max_steps = 30'000'000;

::routing::EstimateRouteTimesV2Response estimate_failure(std::string text) {
  ::routing::EstimateRouteTimesV2Response response;
  response.set_success(false);
  response.set_message(std::move(text));
  return response;
}

// Progress and diagnostics of one route calculation, made through whatever
// planning hook the slot holds at each report; none at all for a request
// with token 0. The hook is called with no lock held.
class PlanningReports {
 public:
  // A token of 0 switches reporting off for the whole life of the object, so callers may report
  // unconditionally.
  PlanningReports(std::shared_ptr<PlanningHookSlot> slot, uint64_t token)
      : slot_(std::move(slot)), enabled_(token != 0) {}

  asio::awaitable<void> progress(uint16_t per_mille, uint32_t phase, std::string text) const {
    // The local shared_ptr keeps the hook alive through the call even if the slot is given another
    // one meanwhile.
    const std::shared_ptr<NavPlanningHook> hook = co_await current_hook();
    if (hook) hook->emit_progress(per_mille, phase, std::move(text));
  }
  asio::awaitable<void> diag(uint8_t level, std::string text) const {
    const std::shared_ptr<NavPlanningHook> hook = co_await current_hook();
    if (hook) hook->emit_diag(level, std::move(text));
  }

 private:
  asio::awaitable<std::shared_ptr<NavPlanningHook>> current_hook() const {
    // Leaves before the mutex is touched, so a request without reporting never waits for the slot.
    if (!enabled_) co_return nullptr;
    auto guard = co_await slot_->mu.lock();
    // Returns a copy of the pointer; the guard is released as this coroutine ends, before the
    // caller uses the hook.
    co_return slot_->hook;
  }

  std::shared_ptr<PlanningHookSlot> slot_;
  bool enabled_;
};

// Integer division rounds down: 1 of 3 gives 333. The cap holds the last steps back, so 3 of 3
// with a cap of 920 gives 920, below the 960 reported for assembling the reply. `of` must not be
// 0.
uint16_t per_mille(size_t done, size_t of, size_t cap) { return uint16_t(std::min(done * 1000 / of, cap)); }

// The charge segment 0 starts with: the request's kWh, else its percentage
// of the capacity when that lies in (0, 100], else none (NaN fails both).
std::optional<double> requested_start_charge(const ::routing::CalculateRouteV2Request& request,
                                             double capacity_kwh) {
  // A field left unset reads as 0 in protobuf and so falls through to the percentage. The kWh
  // value is taken as sent, without comparing it with the capacity.
  if (request.initial_charge_kwh() > 0) return request.initial_charge_kwh();
  const double soc = request.initial_soc_percent();
  // 50 percent of an 80 kWh battery gives 40 kWh.
  if (soc > 0 && soc <= 100) return soc * capacity_kwh / 100.0;
  return std::nullopt;
}

::routing::CalculateRouteV2Response reply_of(const routing::EvRouteAssembly& route, const std::string& profile) {
  ::routing::CalculateRouteV2Response reply;
  reply.set_success(true);
  reply.set_message(routing::route_ready_text(route));
  reply.set_profile(profile);
  // A flat list with two numbers per point, latitude before longitude, so it is twice as long as
  // the number of points.
  reply.mutable_coordinates()->Add(route.coordinates.begin(), route.coordinates.end());
  reply.mutable_node_ids()->Add(route.node_ids.begin(), route.node_ids.end());
  // The stops are listed here for the whole route and once more inside the leg that has them, both
  // filled by the same function.
  for (const routing::RouteChargeStop& stop : route.charge_stops) routing::fill_charge_stop(stop, *reply.add_charge_stops());
  // Always present, even for a route of 0 m; fields 3 to 5 stay 0.
  ::routing::RouteSummary& summary = *reply.mutable_summary();
  summary.set_total_distance_m(route.distance_m);
  summary.set_drive_time_s(route.drive_time_s);
  for (const routing::RouteLegReport& leg : route.legs) {
    ::routing::RouteLegSummary& out = *reply.add_legs();
    out.set_leg_index(leg.leg_index);
    out.set_distance_m(leg.distance_m);
    out.set_drive_time_s(leg.drive_time_s);
    out.set_start_soc_percent(leg.start_soc_pct);
    out.set_end_soc_percent(leg.end_soc_pct);
    // Calling mutable_charge_stop() alone would mark the field as present, so it is called only
    // for a leg that has a stop.
    if (leg.charge_stop) routing::fill_charge_stop(*leg.charge_stop, *out.mutable_charge_stop());
  }
  reply.mutable_edge_highway_codes()->Add(route.highway_codes.begin(), route.highway_codes.end());
  return reply;
}

}  // namespace

asio::awaitable<common::Result<::routing::EstimateRouteTimesV2Response, grpc::Status>>
RoutingRuntimeServiceImpl::estimate_route_times_v2(::routing::EstimateRouteTimesV2Request request) const {
  // The count is tested before the ids are copied into a vector below.
  OSTRANE_CHECK_LIMIT(
      limits::check_count("route_node_ids", size_t(request.route_node_ids_size()), limits::max_node_ids));
  const int id_count = request.route_node_ids_size();
  if (id_count < 2) co_return estimate_failure("At least 2 route_node_ids required");
  std::vector<int64_t> ids(request.route_node_ids().begin(), request.route_node_ids().end());
  auto stats = co_await state_.graph_manager->estimate_drive_stats_along_osm_route(std::move(ids));
  // The model's failure becomes an ordinary reply with success false, so clients must look at that
  // flag and not only at the gRPC status.
  if (!stats) co_return estimate_failure(stats.error().what());
  ::routing::EstimateRouteTimesV2Response response;
  response.set_success(true);
  // fmt rounds the exact binary value, as the text must.
  response.set_message(fmt::format("Drive stats along {} nodes: {:.1f} km, {:.0f} min", id_count,
                                   stats->distance_m / 1000.0, stats->time_s / 60.0));
  // The values go in unconverted, in metres and seconds; only the text divides them. For 12,340 m
  // and 1,500 s the text says 12.3 km and 25 min while the fields hold 12340 and 1500.
  response.set_distance_km(stats->distance_m);
  response.set_duration_min(stats->time_s);
  co_return response;
}

asio::awaitable<std::vector<LatLon>> RoutingRuntimeServiceImpl::route_points(
    const ::routing::CalculateRouteV2Request& request) const {
  std::vector<LatLon> points;
  // One waypoint is enough to set the stored plan aside: a request with a single waypoint yields
  // one point and is refused by the caller, without falling back to the session.
  if (request.waypoints_size() > 0) {
    for (const ::routing::RouteWaypoint& w : request.waypoints()) points.push_back({w.latitude(), w.longitude()});
    co_return points;
  }
  // Blank ids name no plan; a plan is looked up by the id exactly as sent.
  if (velmora_routing::trim_white_space(request.session_id()).empty()) co_return points;
  // Held until the function returns, because `plan` below refers into the shared map and its
  // points are copied out one by one.
  auto guard = co_await state_.session_plans->mu.lock();
  const auto found = state_.session_plans->plans.find(request.session_id());
  if (found == state_.session_plans->plans.end()) co_return points;
  const SessionRoutePlan& plan = found->second;
  // Start and end are both optional, so a plan may yield any number of points, including none; the
  // caller checks the count.
  if (plan.start) points.push_back({plan.start->latitude, plan.start->longitude});
  for (const Waypoint& w : plan.waypoints) points.push_back({w.latitude, w.longitude});
  if (plan.end) points.push_back({plan.end->latitude, plan.end->longitude});
  co_return points;
}

asio::awaitable<void> RoutingRuntimeServiceImpl::cache_route_coords(const std::string& session_id,
                                                                    const std::vector<double>& geometry) const {
  // Four numbers are two points, the least that make a line. A blank session id names no plan, as
  // in route_points.
  if (geometry.size() < 4 || velmora_routing::trim_white_space(session_id).empty()) co_return;
  auto guard = co_await state_.session_plans->mu.lock();
  auto& plans = state_.session_plans->plans;
  const auto found = plans.find(session_id);
  // The cache belongs to a stored plan; it never creates one.
  if (found == plans.end()) co_return;
  // The caches of all plans share one bound: a route that would pass it
  // leaves its plan with no cached route rather than grow the process.
  size_t kept = 0;
  for (const auto& [id, plan] : plans) {
    // This session's own cached route is left out of the sum, since it is about to be replaced or
    // dropped.
    if (id != session_id && plan.cached_route_coordinates) kept += plan.cached_route_coordinates->size();
  }
  // The geometry has two numbers per point, hence the half: with 5,000 points kept by other plans
  // and a geometry of 8,000 numbers, 9,000 is compared with the limit. The lock is held from the
  // sum to the store, so two calls can't both claim the same remaining room.
  if (kept + geometry.size() / 2 > limits::max_cached_route_points) {
    // The plan's earlier route goes as well, so it isn't left with coordinates of a route that has
    // been superseded.
    found->second.cached_route_coordinates.reset();
    co_return;
  }
  found->second.cached_route_coordinates = routing::lat_lon_pairs(geometry);
}

asio::awaitable<std::vector<std::optional<velmora_routing::ChargingStation>>>
RoutingRuntimeServiceImpl::stop_stations(const velmora_routing::EvRouteFastResult& plan) const {
  std::vector<std::optional<velmora_routing::ChargingStation>> stations;
  for (const velmora_routing::RouteLeg& leg : plan.route.legs) {
    // Legs without a stop add nothing, so the result runs parallel to the charging stops and not
    // to the legs.
    if (!leg.charge_stop) continue;
    std::optional<velmora_routing::ChargingStation> station =
        co_await state_.graph_manager->stations().find_charging_station(leg.charge_stop->station_id);
    // A station that isn't found is still added, as an empty optional; leaving it out would shift
    // the later stations onto the wrong stops.
    stations.push_back(std::move(station));
  }
  co_return stations;
}

asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>>
RoutingRuntimeServiceImpl::calculate_route_v2(::routing::CalculateRouteV2Request request,
                                              dispatch::CallStop stop) const {
  // Taken before validation, so the recorded time covers the whole call.
  const auto started = std::chrono::steady_clock::now();
  OSTRANE_CHECK_LIMIT(limits::check_route_plan_request(request, limits::max_route_waypoints));
  const std::vector<LatLon> points = co_await route_points(request);
  // Also guarantees at least one segment below, which per_mille needs for its division.
  if (points.size() < 2) {
    co_return invalid_argument("At least 2 waypoints are required (request or session plan)");
  }
  auto profile = routing::resolve_ev_profile(request.profile(), /*allow_coarse_preview=*/true);
  if (!profile) co_return profile.error();
  const std::optional<velmora_routing::FlagByName> tolls = routing::toll_override_map(request.toll_overrides());
  // Each segment's search is given this whole budget; it isn't divided among the segments.
  const uint64_t max_steps = routing::step_budget(request.max_steps(), default_max_steps);
  routing::GraphManager& graphs = *state_.graph_manager;
  // Leg percentages use the capacity read here, even if the configuration
  // is replaced while the route is planned.
  const double capacity_kwh = co_await graphs.settings().ev_battery_capacity_kwh();

  const PlanningReports reports(state_.planning_hook, request.planning_progress_token());
  const size_t segments = points.size() - 1;
  co_await reports.progress(40, 0, "Starting EV route planning\u2026");
  co_await reports.diag(1, "EV routing started");

  routing::EvRouteAssembly route;
  // The charge carried along the route, in kWh. Empty means that no starting charge is handed to
  // the battery parameters of the next segment.
  std::optional<double> start_charge = requested_start_charge(request, capacity_kwh);
  for (size_t i = 0; i < segments; ++i) {
    // Catches a stop between segments; the flag passed to calculate_ev_route below lets the search
    // itself see one.
    if (stop.requested()) co_return status_of(common::ErrorKind::cancelled, "Route planning stopped");
    co_await reports.progress(per_mille(i, segments, 880), 2,
                              fmt::format("Routing segment {} of {}\u2026", i + 1, segments));
    co_await reports.diag(1, fmt::format("EV solve segment {} \u2192 {}", i + 1, i + 2));
    // Read afresh per segment: a configuration replaced meanwhile applies
    // from the next segment on.
    std::optional<velmora_routing::EvBatteryParams> params = co_await graphs.settings().default_ev_params(start_charge);
    // The profile and the tolls are copied for each segment because the call consumes its
    // arguments: the next segment needs both again, and the reply needs the profile.
    std::string segment_profile = *profile;
    std::optional<velmora_routing::FlagByName> segment_tolls = tolls;
    auto planned = co_await graphs.calculate_ev_route(points[i], points[i + 1], std::move(segment_profile),
                                                      std::move(params), std::move(segment_tolls), max_steps,
                                                      request.ev_route_objective(), stop.flag());
    if (!planned) {
      // INTERNAL whatever the cause's kind.
      co_return status_of(common::ErrorKind::internal,
                          fmt::format("EV routing failed on leg {}: {}", i + 1, planned.error().what()));
    }
    // A reference into `planned`, which lives to the end of this loop pass.
    const velmora_routing::EvRouteFastResult& plan = planned->plan;
    const auto stations = co_await stop_stations(plan);
    // The plan's node indices have meaning only in the graph it was made on, so they are resolved
    // against the graph that `planned` names, before the label is restored below.
    auto walk = routing::walk_segment(plan, planned->route_graph());
    if (!walk) co_return routing::walk_failure_status(walk.error());
    routing::add_segment(route, plan, stations, std::move(walk).value(), capacity_kwh);
    // back() on an empty list is undefined. A segment without legs has no final charge to pass on,
    // so the next one starts without a given charge, as if the request had named none.
    if (plan.route.legs.empty()) {
      start_charge.reset();
    } else {
      // The remaining energy in kWh, not a percentage, so it feeds the next segment without
      // conversion.
      start_charge = plan.route.legs.back().soc_end_kwh;
    }
    std::optional<std::string> previous_label = planned->previous_label;
    std::vector<LatLon> ends{points[i], points[i + 1]};
    // Done after every solved segment, before the next one is planned. The returns above skip it.
    co_await graphs.restore_graph_label_after_ev_route(std::move(previous_label), std::move(ends));
    co_await reports.progress(per_mille(i + 1, segments, 920), 2,
                              fmt::format("Finished segment {} of {}", i + 1, segments));
  }
  co_await reports.progress(960, 4, "Assembling route response\u2026");
  co_await reports.diag(1, "EV routing complete");

  // Room is asked for before the reply is built, as the assembly and the reply then exist side by
  // side. The larger of the two point counts is used so that neither list is underestimated:
  // 10,000 points with 7 legs and stops ask for 310,000 + 28,672 + 65,536 = 404,208 bytes.
  if (!co_await stop.room_for_reply(routing::route_reply_bound_bytes(
          std::max(route.node_ids.size(), route.coordinates.size() / 2), route.legs.size() + route.charge_stops.size()))) {
    co_return status_of(common::ErrorKind::cancelled, "Route planning stopped");
  }
  ::routing::CalculateRouteV2Response reply = reply_of(route, *profile);
  // Applies even when the points came from the request itself: a session id that has a stored plan
  // gets this route cached.
  co_await cache_route_coords(request.session_id(), route.coordinates);
  // Reached by successful calculations only; refusals and failures return earlier and aren't
  // recorded here.
  co_await state_.metrics->record_route(std::chrono::steady_clock::now() - started, log_target);
  co_return reply;
}

asio::awaitable<common::Result<::routing::CalculateRouteV2Response, grpc::Status>>
RoutingRuntimeServiceImpl::run_calculate_route_v2(::routing::CalculateRouteV2Request request,
                                                  dispatch::CallStop stop) const {
  auto outcome = co_await calculate_route_v2(std::move(request), std::move(stop));
  co_return outcome;
}

// The handlers capture the shared_ptr by value, so the service lives as long as any of them does.
void RoutingRuntimeServiceImpl::register_rows(std::shared_ptr<const RoutingRuntimeServiceImpl> service,
                                              dispatch::MethodTable& table) {
  table.add_unary<::routing::CalculateRouteV2Request, ::routing::CalculateRouteV2Response>(
      "/routing.RoutingRuntimeService/CalculateRouteV2",
      [service](::routing::CalculateRouteV2Request request, dispatch::CallStop stop) {
        return service->calculate_route_v2(std::move(request), std::move(stop));
      });
  // This handler takes no stop handle, so an estimate runs to its end once started.
  table.add_unary<::routing::EstimateRouteTimesV2Request, ::routing::EstimateRouteTimesV2Response>(
      "/routing.RoutingRuntimeService/EstimateRouteTimesV2",
      [service](::routing::EstimateRouteTimesV2Request request) {
        return service->estimate_route_times_v2(std::move(request));
      });
}

}  // namespace ostrane
