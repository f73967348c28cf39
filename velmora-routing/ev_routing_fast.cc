// The battery simulation, station snapping and ranking, and the charging
// model of a stop, shared by every EV planner.
#include "velmora-routing/ev_routing_fast.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/log.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/ev_routing_fast_internal.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_spatial.h"
#include "velmora-routing/profile.h"

namespace velmora_routing {

namespace {

using ev_detail::log_target;

bool accept_through_with_local_access(const MappedGraph& graph, NodeIdx node) {
  return accept_through(graph, node) && node_has_non_mainline_access(graph, node);
}

// A power that is a positive number, else none.
std::optional<double> positive_kw(std::optional<double> kw) {
  if (kw && *kw > 0.0) return kw;
  return std::nullopt;
}

}  // namespace

BatterySim simulate_battery(const MappedGraph& graph, std::span<const NodeIdx> path,
                            const EvProfile& ev, double initial_kwh, double min_kwh) {
  return ev_detail::simulate_steps(path.size(), initial_kwh, min_kwh, [&](size_t i) {
    if (auto step = ev_detail::mapped_edge_step(graph, ev, path[i], path[i + 1])) return *step;
    LOG_WARN(log_target,
             fmt::format("Edge not found in graph: node {} -> node {}", path[i], path[i + 1]));
    // A gap becomes a default step instead of ending the simulation, so later entries still line
    // up with their path indices.
    return ev_detail::EdgeStep{};
  });
}

bool node_has_non_mainline_access(const MappedGraph& graph, NodeIdx node) {
  if (node >= graph.node_count()) return false;
  for (EdgeIdx e : graph.out_edges(node)) {
    if (!is_mainline_code(graph.search_edge(e).highway_code)) return true;
  }
  // In-edges count as well: a node whose only minor road is one-way towards it still passes.
  for (InEdge in : graph.in_edges(node)) {
    if (!is_mainline_code(graph.search_edge(in.edge).highway_code)) return true;
  }
  return false;
}

namespace ev_detail {

namespace {
// The counters of the plan running on this thread; null when its caller
// asked for none. Only ever points at the caller's object for the length of
// one synchronous planner call.
thread_local EvPlanCounters* active_counters = nullptr;
}  // namespace

// Keeps the pointer it replaces, so a nested scope hands counting back to the outer one when it
// ends. Passing null turns counting off for the inner scope.
CountersScope::CountersScope(EvPlanCounters* counters) : previous_(active_counters) {
  active_counters = counters;
}

CountersScope::~CountersScope() { active_counters = previous_; }

RouteSearchResult route_search(const RouteGraph& graph, NodeIdx from, NodeIdx to,
                               const RoutingProfile& profile, uint64_t max_steps) {
  RouteSearchResult route =
      graph.mapped()
          ? router::find_route_with_approach(*graph.mapped(), from, to, profile, max_steps,
                                             std::nullopt)
          : graph.corridor()->find_route(from, to, profile, max_steps);
  if (EvPlanCounters* counters = active_counters) {
    ++counters->route_searches;
    if (route.ok()) {
      counters->explored_steps += route->explored;
      counters->settled_nodes += route->settled;
    }
  }
  return route;
}

// Takes the first out-edge of `from` that leads to `to`, so with parallel edges their stored order
// decides.
std::optional<EdgeStep> mapped_edge_step(const MappedGraph& graph, const EvProfile& ev,
                                         NodeIdx from, NodeIdx to) {
  if (from >= graph.node_count()) return std::nullopt;
  for (EdgeIdx e : graph.out_edges(from)) {
    if (graph.edge_target(e) != to) continue;
    const SearchEdge edge = graph.search_edge(e);
    return EdgeStep{double(ev.compute_energy(edge)), double(edge.length_m)};
  }
  return std::nullopt;
}

std::optional<NodeSnap> snap_station_mapped(const MappedGraph& graph,
                                            const ChargingStation& station) {
  // Each filter gets the full radius before the next is tried, so a node with local access 900 m
  // away beats a plain one 50 m away.
  for (NodeFilter filter : {accept_through_with_local_access, accept_through}) {
    if (auto found = find_nearest(graph, filter, station.lat, station.lon, snap_radius_m)) {
      return NodeSnap{found->node, found->distance_m};
    }
  }
  return std::nullopt;
}

bool is_excluded(std::span<const int64_t> excluded_ids, int64_t id) {
  return std::find(excluded_ids.begin(), excluded_ids.end(), id) != excluded_ids.end();
}

// Scores the stations that are in range and not excluded, sorts by score and returns the first
// `keep`. The candidates point into `stations`, which must outlive them.
std::vector<StationCandidate> ranked_candidates(std::span<const ChargingStation> stations,
                                                LatLon point, double radius_m,
                                                std::span<const int64_t> excluded_ids,
                                                const EvBatteryParams& params, size_t keep) {
  struct Scored {
    StationCandidate candidate;
    double score;
  };
  const HaversineFrom from(point.lat_deg, point.lon_deg);
  const std::optional<double> cap_kw = positive_kw(params.max_charge_power_kw);
  std::vector<Scored> kept;
  for (const ChargingStation& station : stations) {
    // Excluded ids are tested before the distance is computed.
    if (is_excluded(excluded_ids, station.id)) continue;
    const double d = from.distance_m(station.lat, station.lon);
    // Written as a negation so that a NaN distance is dropped as well.
    if (!(d <= radius_m)) continue;
    // fmax / fmin ignore a NaN operand: a NaN power ranks as 0.5 kW.
    double power_kw = station.power_kw ? std::fmax(double(*station.power_kw), 0.5) : 7.0;
    if (cap_kw) power_kw = std::fmin(power_kw, *cap_kw);
    // Power is weighed against distance: 50 kW at 750 m scores 50 / 1000 = 0.05 and beats 150 kW
    // at 4,750 m with 150 / 5000 = 0.03. The added 250 m keeps the score finite at distance zero.
    kept.push_back({{&station, d}, power_kw / (d + 250.0)});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<StationCandidate> ranked;
  ranked.reserve(std::min(keep, kept.size()));
  for (size_t i = 0; i < kept.size() && i < keep; ++i) ranked.push_back(kept[i].candidate);
  return ranked;
}

double charging_power_kw(const ChargingStation& station, const EvBatteryParams& params) {
  std::optional<double> station_kw;
  if (station.power_kw) station_kw = positive_kw(double(*station.power_kw));
  // The default stands in for a missing, zero, negative or NaN station power, and the vehicle's
  // cap is applied to it as well.
  double power_kw = station_kw.value_or(default_charge_power_kw);
  if (auto cap_kw = positive_kw(params.max_charge_power_kw)) power_kw = std::fmin(power_kw, *cap_kw);
  return power_kw;
}

// Needs a waypoint with a station, so not the plan's last element. With a reserve of 5, 20 to the
// next stop and a capacity of 60 kWh the target is 5 + 20 + 1 = 26: arriving with 10 adds 16,
// arriving with 30 adds nothing and leaves with 30.
LegChargeStop planned_stop(const Waypoint& waypoint, double arrival_kwh,
                           const EvBatteryParams& params) {
  const ChargingStation& station = *waypoint.station;
  const double power_kw = charging_power_kw(station, params);
  double charge_to_kwh = std::fmin(params.min_charge_kwh + waypoint.energy_to_next_kwh + 1.0,
                                   params.battery_capacity_kwh);
  charge_to_kwh = std::fmax(charge_to_kwh, arrival_kwh);  // a stop never lowers the charge
  const double added_kwh = std::fmax(charge_to_kwh - arrival_kwh, 0.0);
  LegChargeStop stop;
  stop.station_name = planned_stop_name(station);
  stop.station_id = station.id;
  stop.energy_added_kwh = added_kwh;
  stop.charge_time_min = charge_time_min(added_kwh, power_kw);
  stop.charge_to_kwh = charge_to_kwh;
  stop.charge_power_kw = float(power_kw);
  return stop;
}

// A name that is present but empty is returned as it is; the id serves only when both are absent.
std::string planned_stop_name(const ChargingStation& station) {
  if (station.operator_name) return *station.operator_name;
  if (station.network) return *station.network;
  return fmt::format("Station #{}", station.id);
}

std::string display_name(const ChargingStation& station) {
  if (station.operator_name) return *station.operator_name;
  if (station.network) return *station.network;
  return "?";
}

// Replays the recorded edges of `whole` between two node indices, both inclusive, with a new
// starting charge. For first 3 and last 7 that is five nodes and edges 3 to 6. `first` must not
// exceed `last` + 1, as the count is unsigned.
BatterySim simulate_slice(const BatterySim& whole, size_t first, size_t last, double initial_kwh,
                          double min_kwh) {
  return simulate_steps(last + 1 - first, initial_kwh, min_kwh, [&](size_t i) {
    return EdgeStep{whole.edge_energy_wh[first + i], whole.edge_length_m[first + i]};
  });
}

std::vector<Waypoint> plan_from_stops(std::span<const PlacedStop> stops, const BatterySim& whole,
                                      size_t node_count, NodeIdx destination) {
  std::vector<Waypoint> plan;
  plan.reserve(stops.size() + 1);
  for (size_t i = 0; i < stops.size(); ++i) {
    // Stops must be in ascending path order, or the sum below stays at zero. With stops at 4 and 9
    // on 15 nodes, the first sums edges 4 to 8 and the second edges 9 to 13.
    const size_t to = i + 1 < stops.size() ? stops[i + 1].path_index : node_count - 1;
    double energy_wh = 0.0;
    for (size_t e = stops[i].path_index; e < to; ++e) energy_wh += whole.edge_energy_wh[e];
    plan.push_back(Waypoint{*stops[i].station, energy_wh / 1000.0, stops[i].node});
  }
  plan.push_back(Waypoint{std::nullopt, 0.0, destination});
  return plan;
}

// `start_kwh` must be the charge `sim` was run with, since it is stored without being compared.
// The end charge is the one on arrival; what the stop adds is not in it.
RouteLeg leg_from_sim(std::vector<OsmId> osm_node_ids, const BatterySim& sim, double start_kwh,
                      std::optional<LegChargeStop> stop) {
  RouteLeg leg;
  leg.osm_node_ids = std::move(osm_node_ids);
  leg.charge_stop = std::move(stop);
  leg.distance_m = sim.total_length_m;
  leg.energy_wh = sim.total_energy_wh;
  leg.soc_start_kwh = start_kwh;
  leg.soc_end_kwh = sim.last_soc_kwh();
  return leg;
}

}  // namespace ev_detail
}  // namespace velmora_routing
