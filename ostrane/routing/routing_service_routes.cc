// routing.RoutingService: the two route methods, CalculateRouteByCoordinates
// and CalculateEvRoute. A charging stop of the EV reply is filled by the
// builder CalculateRouteV2 uses too (route_reply.h).
#include "ostrane/routing/routing_service.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/routing/ev_route_assembly.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/route_options.h"
#include "ostrane/routing/route_reply.h"
#include "velmora-routing/config.h"

namespace ostrane {
namespace {

using routing::LatLon;

constexpr std::string_view log_target = "ostrane::routing::routing_service";

// Both route methods hand this to step_budget together with the request's own max_steps.
constexpr uint64_t default_max_steps = 50'000'000;
// Applied by battery_of only, so it takes effect when the request brings ev_params.
constexpr uint32_t max_charge_stops = 20;

// Uses the steady clock, so a change of the system time during a call cannot distort the figure.
// The cast truncates: 1.9 ms is logged as 1.
int64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::vector<LatLon> points_of(const google::protobuf::RepeatedPtrField<::routing::LatLon>& waypoints) {
  std::vector<LatLon> points;
  points.reserve(size_t(waypoints.size()));
  for (const ::routing::LatLon& p : waypoints) points.push_back({p.latitude(), p.longitude()});
  return points;
}

// The request's battery over the built-in vehicle's capacity: each value
// that is not above 0 (NaN included) takes the vehicle's default.
velmora_routing::EvBatteryParams battery_of(const ::routing::EvParams& p) {
  // Taken from a freshly built EvConfig, so a vehicle loaded through config_dir does not change
  // the fallbacks below. With a capacity of 80 kWh, a request that sets nothing would start at 80,
  // keep at least 8 and charge up to 64.
  const double capacity_kwh = velmora_routing::EvConfig{}.battery_capacity_kwh;
  velmora_routing::EvBatteryParams b;
  b.battery_capacity_kwh = capacity_kwh;
  b.initial_charge_kwh = p.initial_charge_kwh() > 0 ? p.initial_charge_kwh() : capacity_kwh;
  b.min_charge_kwh = p.min_charge_kwh() > 0 ? p.min_charge_kwh() : 0.1 * capacity_kwh;
  b.charge_target_kwh = p.charge_target_kwh() > 0 ? p.charge_target_kwh() : 0.8 * capacity_kwh;
  // There is no fallback to the capacity here: without a positive value the field keeps the
  // default that EvBatteryParams itself gives it.
  if (p.max_charge_power_kw() > 0) b.max_charge_power_kw = p.max_charge_power_kw();
  b.max_charge_stops = max_charge_stops;
  return b;
}

// Fills a leg's ids and geometry. A leg planned on a graph reads its nodes
// through the plan's graph (indices checked); a leg that follows the
// reference path has no node list and takes its own ids with its slice of
// the plan's geometry (one point per id, leg after leg).
common::Result<void, grpc::Status> fill_leg_nodes(const routing::EvRoutePlan& planned, size_t leg,
                                                  size_t first_point, ::routing::EvRouteLeg& out) {
  // `leg` must be a valid index into both leg_node_paths and route.legs. Nothing is checked here;
  // add_ev_legs keeps to the shorter of the two lists.
  const velmora_routing::EvRouteFastResult& plan = planned.plan;
  const std::vector<velmora_routing::NodeIdx>& nodes = plan.leg_node_paths[leg];
  // An empty node list is what marks a leg as following the reference path. The graph is asked for
  // only on the other branch, so a plan made entirely of such legs needs none.
  if (!nodes.empty()) {
    const std::optional<velmora_routing::RouteGraph> graph = planned.route_graph();
    if (!graph) return routing::walk_failure_status(routing::WalkFailure::no_graph);
    // Node indices mean something only in the graph they were planned on. The whole list is
    // checked before the first read, so a mismatch adds nothing to `out` and the loop below never
    // looks up a foreign index.
    if (velmora_routing::first_node_outside(*graph, nodes)) {
      return routing::walk_failure_status(routing::WalkFailure::graph_mismatch);
    }
    for (const velmora_routing::NodeIdx n : nodes) {
      // Coordinates are a flat list with longitude before latitude, two numbers for each node id
      // added below.
      out.add_coordinates(double(graph->node_lon_deg(n)));
      out.add_coordinates(double(graph->node_lat_deg(n)));
      out.add_node_ids(graph->node_osm_id(n));
    }
    return common::Ok{};
  }
  const std::vector<int64_t>& ids = plan.route.legs[leg].osm_node_ids;
  out.mutable_node_ids()->Add(ids.begin(), ids.end());
  // The geometry holds two numbers per point, hence the factor 2. With first_point 3 and 4 ids,
  // the list must hold at least (3 + 4) * 2 = 14 numbers, and the slice runs from index 6 up to
  // 14. If the geometry is absent or too short, the leg keeps its ids and gets no coordinates, and
  // the call still succeeds.
  if (plan.route_coordinates && (first_point + ids.size()) * 2 <= plan.route_coordinates->size()) {
    const auto begin = plan.route_coordinates->begin() + ptrdiff_t(first_point * 2);
    out.mutable_coordinates()->Add(begin, begin + ptrdiff_t(ids.size() * 2));
  }
  return common::Ok{};
}

}  // namespace

// Checks the request, lets the graph manager plan, waits until the reply may be built, and only
// then copies the result into the response. Each failure returns a status before a response object
// exists.
asio::awaitable<common::Result<::routing::CalculateRouteByCoordinatesResponse, grpc::Status>>
RoutingServiceImpl::calculate_route_by_coordinates(::routing::CalculateRouteByCoordinatesRequest request,
                                                   dispatch::CallStop stop) const {
  // Taken before the checks, so the logged time includes waiting for the planner and for reply
  // room, not just the search.
  const auto started = std::chrono::steady_clock::now();
  if (request.waypoints_size() < 2) {
    co_return invalid_argument("At least 2 waypoints required");
  }
  OSTRANE_CHECK_LIMIT(limits::check_waypoints("waypoints", request.waypoints(), limits::max_route_waypoints));
  auto profile = routing::resolve_ev_profile(request.profile(), /*allow_coarse_preview=*/false);
  if (!profile) co_return profile.error();
  std::vector<LatLon> points = points_of(request.waypoints());
  // A separate copy, because it is moved into the planner while *profile is still needed for the
  // reply.
  std::string route_profile = *profile;
  auto route = co_await graph_manager_->calculate_route_by_coordinates(
      std::move(points), std::move(route_profile), routing::step_budget(request.max_steps(), default_max_steps),
      stop.flag());
  if (!route) {
    LOG_ERROR(log_target, "CalculateRouteByCoordinates failed: " + route.error().what());
    // INTERNAL whatever the cause's kind, as the method documents.
    co_return status_of(common::ErrorKind::internal, "Failed to calculate route: " + route.error().what());
  }
  // The search's result is held as it is; its reply is built once there
  // is room for it.
  if (!co_await stop.room_for_reply(routing::route_reply_bound_bytes(std::max(route->coords.size(), route->node_ids.size()), 0))) {
    // When no room is granted the call ends as cancelled and the finished route is dropped.
    co_return status_of(common::ErrorKind::cancelled, "Route planning stopped");
  }
  ::routing::CalculateRouteByCoordinatesResponse response;
  response.set_success(true);
  // fmt rounds the exact binary value, as the text must.
  response.set_message(fmt::format("Route: {:.1f} km, {} nodes, {} explored", route->distance_m / 1000.0,
                                   route->node_ids.size(), route->explored));
  // The exact metres go here. Only the message is rounded: 12345 m reads as 12.3 km there.
  response.set_distance_m(route->distance_m);
  response.set_cost(route->cost);
  // The message above shows the full count. A count of 4294967301, which is 2^32 + 5, would be
  // sent here as 5.
  response.set_nodes_explored(int32_t(uint32_t(route->explored)));  // cut to 32 bits
  response.set_profile(*profile);
  // Two numbers per point, reserved at once so that the list does not have to grow inside the
  // loop.
  response.mutable_coordinates()->Reserve(int(route->coords.size() * 2));
  // The route holds latitude first and the reply wants longitude first, so each pair is swapped.
  for (const auto& [lat, lon] : route->coords) {
    response.add_coordinates(lon);
    response.add_coordinates(lat);
  }
  // Ids and coordinates are copied independently of each other, which is why the size bound above
  // uses the longer of the two lists.
  response.mutable_node_ids()->Add(route->node_ids.begin(), route->node_ids.end());
  response.set_ascent_m(route->ascent_m);
  response.set_descent_m(route->descent_m);
  LOG_INFO(log_target, fmt::format("CalculateRouteByCoordinates completed in {}ms", whole_ms_since(started)));
  co_return response;
}

namespace {

// Replaces the process's vehicle with the one of `dir` when it loads;
// opening the named directory is this field's job (the reader opens only
// regular files).
asio::awaitable<void> load_vehicle_config(routing::GraphManager& graphs, const std::string& dir) {
  // A directory that does not load is only logged. set_ev_config is then not called, so the
  // vehicle in force before stays and the route is still planned.
  auto config = velmora_routing::Config::load_from_dir(dir);
  if (config) {
    // Only the vehicle part of the loaded configuration is used; the rest is dropped with
    // `config`.
    velmora_routing::EvConfig vehicle = std::move(config->vehicle);
    co_await graphs.set_ev_config(std::move(vehicle));
    LOG_INFO(log_target, "Loaded EV config from " + dir);
  } else {
    LOG_WARN(log_target, "Could not load config from '" + dir + "': " + config.error().what() + ", using defaults");
  }
}

// A charging stop as this reply shows it: the station list's name, and the
// arrival charge not below 0.
routing::RouteChargeStop reply_stop(const velmora_routing::LegChargeStop& stop,
                                    const std::optional<velmora_routing::ChargingStation>& station,
                                    double reference_kwh) {
  // The shared builder fills every field first. The name and the arrival charge are replaced
  // afterwards, so this order must stay.
  routing::RouteChargeStop out = routing::charge_stop_of(stop, station, reference_kwh);
  out.name = routing::charging_stop_name(station, stop.station_name);
  // The arrival charge is derived from the stop: charging to 60 kWh with 45 kWh added means
  // arriving with 15 kWh. If the added energy slightly exceeds the final charge, as 10.2 against
  // 10, the result is held at 0.
  out.arrival_soc_pct = routing::soc_percent(std::max(stop.charge_to_kwh - stop.energy_added_kwh, 0.0), reference_kwh);
  return out;
}

// The legs of the EV reply, each with its nodes and its charging stop.
asio::awaitable<common::Result<void, grpc::Status>> add_ev_legs(routing::GraphManager& graphs,
                                                                const routing::EvRoutePlan& planned,
                                                                double reference_kwh,
                                                                ::routing::CalculateEvRouteResponse& response) {
  const velmora_routing::EvRouteResult& route = planned.plan.route;
  // Each index is used in both lists, so the shorter one sets the limit: 5 legs with 4 node paths
  // give 4 legs in the reply.
  const size_t leg_count = std::min(route.legs.size(), planned.plan.leg_node_paths.size());
  size_t first_point = 0;
  for (size_t i = 0; i < leg_count; ++i) {
    const velmora_routing::RouteLeg& leg = route.legs[i];
    ::routing::EvRouteLeg& out = *response.add_legs();
    auto filled = fill_leg_nodes(planned, i, first_point, out);
    // The response may already hold earlier legs and this unfinished one. The caller must discard
    // it on error, as calculate_ev_route does.
    if (!filled) co_return std::move(filled).error();
    // Advances for every leg, including those read from the graph, because the plan's geometry
    // covers all legs in turn. After legs of 3 and 4 ids the next slice starts at point 7. This
    // has to stay above the `continue`, or a leg without a charging stop would shift all later
    // slices.
    first_point += leg.osm_node_ids.size();
    out.set_leg_index(int32_t(i));
    out.set_distance_m(leg.distance_m);
    out.set_energy_wh(leg.energy_wh);
    out.set_start_battery_kwh(leg.soc_start_kwh);
    out.set_end_battery_kwh(leg.soc_end_kwh);
    // Leaves the charge_stop field unset, which is how a client can tell a leg without charging.
    if (!leg.charge_stop) continue;
    const velmora_routing::LegChargeStop& stop = *leg.charge_stop;
    // The lookup may find no station. The empty result is passed on together with the name stored
    // in the stop, so a missing station does not fail the route.
    const std::optional<velmora_routing::ChargingStation> station =
        co_await graphs.stations().find_charging_station(stop.station_id);
    routing::fill_charge_stop(reply_stop(stop, station, reference_kwh), *out.mutable_charge_stop());
  }
  co_return common::Ok{};
}

}  // namespace

// Plans between the two end points, builds the legs, hands the earlier graph label back to the
// manager and then fills in the totals. The totals come last because they need only `route`, which
// refers into `planned`; `planned` must therefore stay alive and unmoved to the end.
asio::awaitable<common::Result<::routing::CalculateEvRouteResponse, grpc::Status>>
RoutingServiceImpl::calculate_ev_route(::routing::CalculateEvRouteRequest request, dispatch::CallStop stop) const {
  const auto started = std::chrono::steady_clock::now();
  // Also guarantees that the first and last waypoint read below exist and are different entries.
  if (request.waypoints_size() < 2) {
    co_return invalid_argument("At least 2 waypoints required (start and end)");
  }
  OSTRANE_CHECK_LIMIT(limits::check_waypoints("waypoints", request.waypoints(), limits::max_route_waypoints));
  OSTRANE_CHECK_LIMIT(limits::check_text("config_dir", request.config_dir(), limits::max_path_bytes));
  auto profile = routing::resolve_ev_profile(request.profile(), /*allow_coarse_preview=*/false);
  if (!profile) co_return profile.error();
  const uint64_t max_steps = routing::step_budget(request.max_steps(), default_max_steps);

  // Awaited before planning, so this route already uses the new vehicle. It comes after the
  // profile check, so a request with a refused profile does not replace the vehicle.
  if (const std::string& dir = request.config_dir(); !dir.empty()) co_await load_vehicle_config(*graph_manager_, dir);

  std::optional<velmora_routing::EvBatteryParams> battery;
  // Presence of the message decides, not its content: ev_params with all values at 0 still gives a
  // battery made of battery_of's defaults, whereas a missing message leaves the choice to the
  // planner.
  if (request.has_ev_params()) battery = battery_of(request.ev_params());
  const LatLon start{request.waypoints(0).latitude(), request.waypoints(0).longitude()};
  const LatLon end{request.waypoints(request.waypoints_size() - 1).latitude(),
                   request.waypoints(request.waypoints_size() - 1).longitude()};
  std::string route_profile = *profile;
  auto planned = co_await graph_manager_->calculate_ev_route(start, end, std::move(route_profile), std::move(battery),
                                                            std::nullopt, max_steps, 0, stop.flag());
  if (!planned) {
    LOG_ERROR(log_target, "CalculateEvRoute failed: " + planned.error().what());
    // INTERNAL whatever the cause's kind, as the method documents.
    co_return status_of(common::ErrorKind::internal, "Failed to calculate EV route: " + planned.error().what());
  }
  const velmora_routing::EvRouteResult& route = planned->plan.route;
  // The 100 % mark of the stop percentages.
  const double reference_kwh = route.legs.empty() ? 75.0 : route.legs.front().soc_start_kwh;

  size_t points = 0;
  // Counts the ids of all legs in advance, since the reply's size must be known before any leg is
  // built.
  for (const velmora_routing::RouteLeg& leg : route.legs) points += leg.osm_node_ids.size();
  if (!co_await stop.room_for_reply(routing::route_reply_bound_bytes(points, route.legs.size()))) {
    co_return status_of(common::ErrorKind::cancelled, "Route planning stopped");
  }
  ::routing::CalculateEvRouteResponse response;
  auto legs = co_await add_ev_legs(*graph_manager_, *planned, reference_kwh, response);
  if (!legs) co_return std::move(legs).error();

  // The label recorded by the plan goes back together with both end points. By now add_ev_legs has
  // finished reading nodes through the plan's graph.
  std::optional<std::string> previous_label = planned->previous_label;
  std::vector<LatLon> ends{start, end};
  co_await graph_manager_->restore_graph_label_after_ev_route(std::move(previous_label), std::move(ends));

  response.set_success(true);
  response.set_message(fmt::format("EV route: {:.1f} km, {} legs, {} charge stops", route.total_distance_m / 1000.0,
                                   route.legs.size(), route.charge_stop_count));
  response.set_total_distance_m(route.total_distance_m);
  // The total is given in kWh while each leg stays in Wh: 18500 Wh is sent as 18.5.
  response.set_total_energy_kwh(route.total_energy_wh / 1000.0);
  response.set_total_charge_minutes(route.total_charge_time_min);
  response.set_charge_stop_count(int32_t(route.charge_stop_count));
  response.set_final_battery_kwh(route.final_soc_kwh);
  // The same figure that served as the 100 % mark: the charge at the start of the first leg, or
  // 75.0 for a route without legs.
  response.set_initial_battery_kwh(reference_kwh);
  response.set_profile(*profile);
  LOG_INFO(log_target, fmt::format("CalculateEvRoute completed in {}ms", whole_ms_since(started)));
  co_return response;
}

}  // namespace ostrane
