// Pieces shared by the EV planners of ev_routing_fast: the battery walk,
// station snapping and ranking, the charging model of a stop, station names,
// and the detour-graph operations of the reference-path planners. Internal
// to the planners.
//
// Thread safety: plain functions over immutable inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/ev_routing.h"
#include "velmora-routing/ev_routing_fast.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/route_graph.h"
#include "velmora-routing/router.h"

namespace velmora_routing {

class EvProfile;
class MappedGraph;
class RoutingProfile;

namespace ev_detail {

inline constexpr const char* log_target = "velmora_routing::ev_routing_fast";

// Radius of every station and coordinate snap.
inline constexpr double snap_radius_m = 5'000.0;
// Charging power of a station that gives none, in the time model.
inline constexpr double default_charge_power_kw = 50.0;

// Energy and length of one step of a path.
struct EdgeStep {
  double energy_wh = 0.0;
  double length_m = 0.0;
};

// The battery walk shared by every simulation: `step_of(i)` gives the step
// from node i to node i + 1 of a path of `node_count` nodes.
template <class StepOf>
BatterySim simulate_steps(size_t node_count, double initial_kwh, double min_kwh, StepOf step_of) {
  BatterySim sim;
  if (node_count == 0) return sim;
  sim.soc_kwh.reserve(node_count);
  sim.edge_energy_wh.reserve(node_count - 1);
  sim.edge_length_m.reserve(node_count - 1);
  sim.soc_kwh.push_back(initial_kwh);
  double charge_kwh = initial_kwh;
  for (size_t i = 1; i < node_count; ++i) {
    const EdgeStep step = step_of(i - 1);
    sim.edge_energy_wh.push_back(step.energy_wh);
    sim.edge_length_m.push_back(step.length_m);
    sim.total_energy_wh += step.energy_wh;
    sim.total_length_m += step.length_m;
    charge_kwh -= step.energy_wh / 1000.0;
    sim.soc_kwh.push_back(charge_kwh);
    // Strictly below: a charge exactly at the reserve is feasible.
    if (!sim.first_below_min && charge_kwh < min_kwh) {
      sim.first_below_min = i;
      sim.feasible = false;
    }
  }
  return sim;
}

// The simulation of the sub-path first .. last (both included) of a path
// whose edges `whole` holds, from `initial_kwh`.
BatterySim simulate_slice(const BatterySim& whole, size_t first, size_t last, double initial_kwh,
                          double min_kwh);

// A stop placed along a planning path.
struct PlacedStop {
  const ChargingStation* station = nullptr;
  size_t path_index = 0;
  NodeIdx node = invalid_node;  // the station's snapped node
};

// The charge plan of placed stops along a path of `node_count` nodes whose
// edges `whole` holds: one waypoint per stop with the energy to the next
// stop (or to the path's end), then the destination.
std::vector<Waypoint> plan_from_stops(std::span<const PlacedStop> stops, const BatterySim& whole,
                                      size_t node_count, NodeIdx destination);

// The step from `from` to `to` over the first out-edge of `from` that leads
// there; none when there is no such edge.
std::optional<EdgeStep> mapped_edge_step(const MappedGraph& graph, const EvProfile& ev,
                                         NodeIdx from, NodeIdx to);

// The station's node on a mapped graph: the nearest through node with
// non-mainline access within 5,000 m, else the nearest through node.
std::optional<NodeSnap> snap_station_mapped(const MappedGraph& graph,
                                            const ChargingStation& station);

// A station of the planner's list and its distance from a query point.
struct StationCandidate {
  const ChargingStation* station = nullptr;
  double distance_m = 0.0;
};

// The stations within `radius_m` of the point that are not excluded,
// ranked by power / (distance + 250) highest first (ties keep list order),
// at most `keep` of them. Power: the station's, at least 0.5 kW, or 7 kW
// when it gives none; capped by the vehicle's limit.
std::vector<StationCandidate> ranked_candidates(std::span<const ChargingStation> stations,
                                                LatLon point, double radius_m,
                                                std::span<const int64_t> excluded_ids,
                                                const EvBatteryParams& params, size_t keep);

bool is_excluded(std::span<const int64_t> excluded_ids, int64_t id);

// The power a stop charges at: the station's, or 50 kW when it gives none,
// capped by the vehicle's limit. A power or limit that is not a positive
// number counts as absent, so the result is always positive.
double charging_power_kw(const ChargingStation& station, const EvBatteryParams& params);

// Minutes to charge `energy_kwh` at `power_kw`; 0 when nothing is charged.
inline double charge_time_min(double energy_kwh, double power_kw) {
  return energy_kwh > 0.0 ? energy_kwh / power_kw * 60.0 : 0.0;
}

// The stop at the end of a leg that arrives at `waypoint` (which has a
// station) with `arrival_kwh`: charge to the reserve plus the energy to the
// next stop plus 1 kWh, at most the capacity, never below the arrival.
LegChargeStop planned_stop(const Waypoint& waypoint, double arrival_kwh,
                           const EvBatteryParams& params);

// "operator", else "network", else "Station #<id>": the name of a planned
// stop in a leg.
std::string planned_stop_name(const ChargingStation& station);
// "operator", else "network", else "?": the name in log lines and of a
// replacement stop.
std::string display_name(const ChargingStation& station);

// The leg over a simulated route.
RouteLeg leg_from_sim(std::vector<OsmId> osm_node_ids, const BatterySim& sim, double start_kwh,
                      std::optional<LegChargeStop> stop);

// The smallest index i < count whose position_of(i) is nearest to the point.
template <class PositionOf>
size_t nearest_index(size_t count, double lat_deg, double lon_deg, PositionOf position_of) {
  const HaversineFrom from(lat_deg, lon_deg);
  size_t best = 0;
  double best_m = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const LatLon p = position_of(i);
    const double d = from.distance_m(p.lat_deg, p.lon_deg);
    if (i == 0 || d < best_m) {
      best = i;
      best_m = d;
    }
  }
  return best;
}

// Counts the searches of the plan that runs on this thread into `counters`
// (may be null) while alive. Planners are synchronous, so a plan never
// leaves its thread while a scope is open.
class CountersScope {
 public:
  explicit CountersScope(EvPlanCounters* counters);
  ~CountersScope();
  CountersScope(const CountersScope&) = delete;
  CountersScope& operator=(const CountersScope&) = delete;

 private:
  EvPlanCounters* previous_;
};

// Every route search of the planners: the router on a mapped graph (no
// approach constraint), the corridor search on a corridor graph. Counted.
RouteSearchResult route_search(const RouteGraph& graph, NodeIdx from, NodeIdx to,
                               const RoutingProfile& profile, uint64_t max_steps);

// --- The detour graph of the reference-path planners ------------------------

// "coarse-mmap" or "fine-corridor".
const char* detour_name(const RouteGraph& detour);
// The nearest through (mapped) or routable (corridor) node within 5,000 m.
std::optional<NodeIdx> detour_snap_coord(const RouteGraph& detour, LatLon point);
std::optional<NodeSnap> detour_snap_station(const RouteGraph& detour,
                                            const ChargingStation& station);
// The battery along a route on the detour graph; a missing edge counts with
// energy and length 0 and is logged.
BatterySim simulate_battery_on_detour(const RouteGraph& detour, std::span<const NodeIdx> path,
                                      const EvProfile& ev, double initial_kwh, double min_kwh);

}  // namespace ev_detail
}  // namespace velmora_routing
