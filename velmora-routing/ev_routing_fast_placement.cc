// Where to charge along a node path of a mapped graph: the search for a
// reachable station before the battery runs short, and the forward placement
// of charging stops.
#include "velmora-routing/ev_routing_fast.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "velmora-routing/ev_routing_fast_internal.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"

namespace velmora_routing {

namespace {

using ev_detail::log_target;

constexpr double near_radius_m = 10'000.0;
constexpr double wide_radius_m = 20'000.0;
// Candidates tested per point, after ranking.
constexpr size_t candidates_per_point = 48;
// The scans visit every tenth point back from the first short one; the
// look-ahead examines the points up to ten ahead of a hit.
constexpr size_t scan_stride = 10;
// A point whose charge is this close to the reserve reaches no station.
constexpr double reach_margin_kwh = 0.5;

// Everything the charge-point scans read, bound once per search.
struct ChargePointSearch {
  const MappedGraph& graph;
  std::span<const NodeIdx> path;
  const BatterySim& sim;
  const EvBatteryParams& params;
  const EvProfile& ev;
  const RoutingProfile& profile;
  std::span<const ChargingStation> stations;
  std::span<const int64_t> excluded_ids;
  uint64_t max_steps;

  // True when the station can be reached from path index i without the
  // battery falling below the reserve on the way.
  bool reachable(size_t i, const ChargingStation& station) const {
    const double soc_kwh = sim.soc_kwh[i];
    if (soc_kwh <= params.min_charge_kwh + reach_margin_kwh) return false;
    const std::optional<NodeSnap> snap = ev_detail::snap_station_mapped(graph, station);
    if (!snap) return false;
    RouteSearchResult route =
        ev_detail::route_search(graph, path[i], snap->node, profile, max_steps);
    if (!route.ok()) return false;
    return simulate_battery(graph, route->path, ev, soc_kwh, params.min_charge_kwh).feasible;
  }

  // The first reachable station within `radius_m` of path index i, in rank
  // order.
  const ChargingStation* first_reachable(size_t i, double radius_m) const {
    const NodeIdx n = path[i];
    const LatLon point{double(graph.node_lat_deg(n)), double(graph.node_lon_deg(n))};
    for (const ev_detail::StationCandidate& c : ev_detail::ranked_candidates(
             stations, point, radius_m, excluded_ids, params, candidates_per_point)) {
      if (reachable(i, *c.station)) return c.station;
    }
    return nullptr;
  }

  // Visits c - 1, c - 11, c - 21, ... (never index 0) and returns the first
  // point with a reachable station; points at or below the reserve are
  // skipped.
  std::optional<ChargePoint> scan_back(size_t c, double radius_m) const {
    size_t i = c - 1;
    while (true) {
      if (sim.soc_kwh[i] > params.min_charge_kwh) {
        if (const ChargingStation* station = first_reachable(i, radius_m)) {
          return ChargePoint{i, station};
        }
      }
      if (i < scan_stride + 1) return std::nullopt;
      i -= scan_stride;
    }
  }

  // From a hit at index i, the latest point before c and at most nine
  // ahead with a reachable station; stops at the first point at or below
  // the reserve.
  ChargePoint look_ahead(ChargePoint best, size_t c) const {
    const size_t end = std::min(best.path_index + scan_stride, c);
    for (size_t j = best.path_index + 1; j < end; ++j) {
      if (sim.soc_kwh[j] <= params.min_charge_kwh) break;
      if (const ChargingStation* station = first_reachable(j, near_radius_m)) {
        best = ChargePoint{j, station};
      }
    }
    return best;
  }
};

}  // namespace

std::optional<ChargePoint> find_best_charge_point(
    const MappedGraph& graph, std::span<const NodeIdx> path, const BatterySim& sim,
    const EvBatteryParams& params, const EvProfile& ev, const RoutingProfile& profile,
    std::span<const ChargingStation> stations, std::span<const int64_t> excluded_ids,
    uint64_t max_steps) {
  if (!sim.first_below_min || *sim.first_below_min < 2) return std::nullopt;
  const size_t c = *sim.first_below_min;
  // The simulation must be of this path; anything else reads past it.
  if (c >= path.size() || c >= sim.soc_kwh.size()) return std::nullopt;
  const ChargePointSearch search{graph,    path,     sim,          params,   ev,
                                 profile,  stations, excluded_ids, max_steps};
  if (std::optional<ChargePoint> near = search.scan_back(c, near_radius_m)) {
    return search.look_ahead(*near, c);
  }
  return search.scan_back(c, wide_radius_m);
}

std::vector<Waypoint> build_charge_plan(const MappedGraph& graph, std::span<const NodeIdx> path,
                                        const EvBatteryParams& params, const EvProfile& ev,
                                        const RoutingProfile& profile,
                                        std::span<const ChargingStation> stations,
                                        NodeIdx destination, uint64_t max_steps) {
  const size_t n = path.size();
  // Edge energies along the path, found once (a missing edge is logged and
  // counts as free).
  const BatterySim whole = simulate_battery(graph, path, ev, params.initial_charge_kwh,
                                            params.min_charge_kwh);
  std::vector<ev_detail::PlacedStop> stops;
  std::vector<int64_t> placed_ids;
  size_t s = 0;
  double segment_start_kwh = params.initial_charge_kwh;
  double q = segment_start_kwh;
  for (size_t k = s; k + 1 < n; ++k) {
    q -= whole.edge_energy_wh[k] / 1000.0;
    if (!(q < params.min_charge_kwh)) continue;
    // The segment s .. k + 1 runs short at its last edge.
    const std::span<const NodeIdx> segment = path.subspan(s, k + 2 - s);
    const BatterySim sim =
        ev_detail::simulate_slice(whole, s, k + 1, segment_start_kwh, params.min_charge_kwh);
    const std::optional<ChargePoint> point = find_best_charge_point(
        graph, segment, sim, params, ev, profile, stations, placed_ids, max_steps);
    if (!point) {
      LOG_WARN(log_target,
               fmt::format("No reachable station found near path[{}..{}]; aborting", s, k + 1));
      break;
    }
    const size_t p = point->path_index + s;
    const std::optional<NodeSnap> snap = ev_detail::snap_station_mapped(graph, *point->station);
    if (!snap) {
      LOG_WARN(log_target, fmt::format("Could not snap station #{} to graph; aborting placement",
                                       point->station->id));
      break;
    }
    LOG_INFO(log_target, fmt::format("  Place stop #{}: {} (#{}) near path[{}], snap {:.0f}m",
                                     stops.size() + 1, ev_detail::display_name(*point->station),
                                     point->station->id, p, snap->distance_m));
    stops.push_back({point->station, p, snap->node});
    placed_ids.push_back(point->station->id);
    // Tested after the stop is placed, so a limit of 0 still places one.
    if (stops.size() >= params.max_charge_stops) {
      LOG_WARN(log_target, fmt::format("Reached max charge stops ({}) during planning",
                                       params.max_charge_stops));
      break;
    }
    // A charge point lies after the segment's start, so the walk advances.
    s = p;
    k = p - 1;  // the loop's increment makes it p
    segment_start_kwh = params.charge_target_kwh;
    q = segment_start_kwh;
  }

  if (stops.empty()) {
    LOG_WARN(log_target, "No reachable station found during forward placement");
  }
  return ev_detail::plan_from_stops(stops, whole, n, destination);
}

}  // namespace velmora_routing
