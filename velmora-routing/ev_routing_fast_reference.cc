// Reference paths, their battery simulation, the detour-graph operations,
// and the placement of charging stops along a reference path.
#include "velmora-routing/ev_routing_fast.h"

#include <fmt/format.h>

#include <algorithm>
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

// Speed limit of the edges made from a polyline, km/h.
constexpr uint8_t polyline_edge_maxspeed_kmh = 80;
// Speed assumed for the straight-line energy estimate to a station, km/h.
constexpr uint32_t estimate_maxspeed_kmh = 60;
// Straight-line radius around a scanned reference point within which stations are considered.
constexpr double reference_radius_m = 20'000.0;
// The backward scan visits every 16th point, at most 57 of them, and
// examines the 10 best-ranked candidates at each.
constexpr int64_t scan_stride = 16;
// 57 visits reach 56 * 16 = 896 points back. If point 1,000 is the first short one, the scan
// starts at 999 and its last visit is 103.
constexpr int scan_visits = 57;
// Each candidate can cost a route search, so one segment's scan makes at most 57 * 10 = 570 of
// them.
constexpr size_t candidates_examined = 10;
// With a reserve of 5 kWh, a point at exactly 5.5 kWh is still skipped.
constexpr double reach_margin_kwh = 0.5;

// Everything the backward scan of one segment reads.
struct ReferenceScan {
  const RouteGraph& detour;
  const RoutingProfile& profile;
  uint64_t placement_steps;
  const EvBatteryParams& params;
  const EvProfile& ev;
  std::span<const ChargingStation> stations;
  // The one member that changes between scans. It views the caller's list and must be set again
  // whenever that list grows, since growth can move the storage.
  std::span<const int64_t> excluded_ids;

  // True when `station` can be reached from reference point `point` whose
  // charge is soc_kwh: enough charge for the straight line, both ends on the
  // detour graph and a route between them. `from` caches the point's snap.
  bool qualifies(const ev_detail::StationCandidate& c, double soc_kwh, LatLon point,
                 std::optional<std::optional<NodeIdx>>& from) const {
    // The cheap test comes first and spares hopeless candidates the snaps and the route search.
    // With 12 kWh and a reserve of 8, an estimate of 3,000 Wh leaves 9 and passes, while 4,000 Wh
    // leaves exactly 8 and fails.
    const double estimate_wh = double(ev.compute_energy_coded(
        no_road_class, estimate_maxspeed_kmh, false, float(c.distance_m), 0.0f, 0.0f));
    if (!(soc_kwh - estimate_wh / 1000.0 > params.min_charge_kwh)) return false;
    // The outer optional tells whether the snap was tried, the inner one whether it found a node.
    // A failed snap is thus remembered too and not repeated for the point's other candidates.
    if (!from) from = ev_detail::detour_snap_coord(detour, point);
    if (!*from) return false;
    const std::optional<NodeSnap> to = ev_detail::detour_snap_station(detour, *c.station);
    if (!to) return false;
    return ev_detail::route_search(detour, **from, to->node, profile, placement_steps).ok();
  }

  // The charge point of a segment (index into the segment), scanning back
  // from just before the first short point.
  std::optional<ChargePoint> find(std::span<const LatLon> coords, const BatterySim& sim) const {
    // No short point means that no charge is needed, so there is nothing to scan for.
    if (!sim.first_below_min) return std::nullopt;
    const int64_t node_count = int64_t(sim.soc_kwh.size());
    // Index 0 is never offered, because a stop at the segment's start would not move the placement
    // walk forward. For a first short point of 40 the visits are 39, 23 and 7; the signed index
    // then drops to -9 and ends the loop.
    int64_t i = std::max<int64_t>(int64_t(*sim.first_below_min) - 1, 1);
    for (int visit = 0; visit < scan_visits && i > 0 && i < node_count; ++visit, i -= scan_stride) {
      const double soc_kwh = sim.soc_kwh[size_t(i)];
      // Skipping still steps 16 points back, where the charge may be higher.
      if (!(soc_kwh > params.min_charge_kwh + reach_margin_kwh)) continue;
      const LatLon point = coords[size_t(i)];
      std::optional<std::optional<NodeIdx>> from;
      for (const ev_detail::StationCandidate& c :
           ev_detail::ranked_candidates(stations, point, reference_radius_m, excluded_ids, params,
                                        candidates_examined)) {
        // Candidates come in rank order and the first that qualifies wins, so the result is the
        // best-ranked station at the latest visited point that has one.
        if (qualifies(c, soc_kwh, point, from)) return ChargePoint{size_t(i), c.station};
      }
    }
    return std::nullopt;
  }
};

}  // namespace

// Node ids and coordinates pair up by index, and each neighbouring pair of points becomes one edge
// of great-circle length: 3 points give 2 edges. The size check also keeps the `size() - 1` below
// from wrapping around.
std::optional<EvReferencePath> ev_reference_from_polyline(std::vector<OsmId> osm_node_ids,
                                                          std::vector<LatLon> coords) {
  if (osm_node_ids.size() != coords.size() || coords.size() < 2) return std::nullopt;
  EvReferencePath reference;
  reference.edges.reserve(coords.size() - 1);
  for (size_t i = 0; i + 1 < coords.size(); ++i) {
    // Only length and speed limit are filled in; a polyline carries no other edge data for the
    // energy model.
    GraphEdge edge;
    edge.length_m = float(HaversineFrom(coords[i].lat_deg, coords[i].lon_deg)
                              .distance_m(coords[i + 1].lat_deg, coords[i + 1].lon_deg));
    edge.maxspeed_kmh = polyline_edge_maxspeed_kmh;
    reference.edges.push_back(edge);
  }
  // Moved only now, because the loop above still reads the coordinates.
  reference.osm_node_ids = std::move(osm_node_ids);
  reference.coords = std::move(coords);
  return reference;
}

BatterySim simulate_battery_reference(const EvReferencePath& reference, const EvProfile& ev,
                                      double initial_kwh, double min_kwh) {
  const std::vector<GraphEdge>& edges = reference.edges;
  return ev_detail::simulate_steps(
      reference.osm_node_ids.size(), initial_kwh, min_kwh, [&](size_t i) {
        // A usable reference has an edge per step; a short list counts the
        // rest as free rather than reading past it.
        if (i >= edges.size()) return ev_detail::EdgeStep{};
        return ev_detail::EdgeStep{double(ev.compute_energy(edges[i])),
                                   double(edges[i].length_m)};
      });
}

// Walks the battery forward edge by edge. Where it falls below the reserve, a backward scan picks
// a charge point, and the walk resumes there with the target charge until the path ends, a scan
// fails or the stop limit is met.
std::vector<Waypoint> build_charge_plan_reference(
    const RouteGraph& detour, const RoutingProfile& profile, uint64_t placement_steps,
    const EvReferencePath& reference, const EvBatteryParams& params, const EvProfile& ev,
    std::span<const ChargingStation> stations, NodeIdx destination,
    std::span<const int64_t> excluded_ids) {
  // The walk indexes both lists, so it is held to the shorter one.
  const size_t n = std::min(reference.osm_node_ids.size(), reference.coords.size());
  // The loop below reads only the edge energies from this; the charge levels are worked out again
  // for each segment.
  const BatterySim whole =
      simulate_battery_reference(reference, ev, params.initial_charge_kwh, params.min_charge_kwh);
  // Starts with the caller's exclusions and takes in each station placed here, so no station is
  // placed twice.
  std::vector<int64_t> used(excluded_ids.begin(), excluded_ids.end());
  ReferenceScan scan{detour, profile, placement_steps, params, ev, stations, {}};
  std::vector<ev_detail::PlacedStop> stops;
  size_t s = 0;
  double segment_start_kwh = params.initial_charge_kwh;
  double q = segment_start_kwh;
  for (size_t k = s; k + 1 < n; ++k) {
    // Edge k joins points k and k + 1, so `q` is now the charge at point k + 1. Exactly at the
    // reserve still counts as enough.
    q -= whole.edge_energy_wh[k] / 1000.0;
    if (!(q < params.min_charge_kwh)) continue;
    // Covers points s to k + 1, both included. With s = 10 and k = 14 that is 6 points, the same k
    // + 2 - s taken from the coordinates below, so one index fits both.
    const BatterySim sim =
        ev_detail::simulate_slice(whole, s, k + 1, segment_start_kwh, params.min_charge_kwh);
    // Set afresh for each scan, since adding a station may have reallocated `used`.
    scan.excluded_ids = used;
    const std::optional<ChargePoint> point =
        scan.find(std::span<const LatLon>(reference.coords).subspan(s, k + 2 - s), sim);
    if (!point) {
      LOG_WARN(log_target, fmt::format("No reachable station near reference path[{}..{}]; aborting",
                                       s, k + 1));
      break;
    }
    // The scan counts from the segment's start; adding `s` gives the index in the reference.
    const size_t index = s + point->path_index;
    const std::optional<NodeSnap> snap = ev_detail::detour_snap_station(detour, *point->station);
    if (!snap) {
      LOG_WARN(log_target,
               fmt::format("Could not snap station #{} to detour graph; aborting placement",
                           point->station->id));
      break;
    }
    LOG_INFO(log_target, fmt::format("  [ref] Place stop #{}: {} (#{}) near ref[{}], snap {:.0f}m",
                                     stops.size() + 1, ev_detail::display_name(*point->station),
                                     point->station->id, index, snap->distance_m));
    stops.push_back({point->station, index, snap->node});
    used.push_back(point->station->id);
    // Tested after the stop is added, so a limit of 0 still places one.
    if (stops.size() >= params.max_charge_stops) {
      LOG_WARN(log_target, fmt::format("Reached max charge stops ({}) during reference placement",
                                       params.max_charge_stops));
      break;
    }
    // The charge point lies after the segment's start: the walk advances.
    s = index;
    // The loop's increment turns this into `index`, so the edge leaving the charge point is the
    // next one counted. `index` is at least 1, so the subtraction cannot wrap around.
    k = index - 1;
    segment_start_kwh = params.charge_target_kwh;
    q = segment_start_kwh;
  }

  if (stops.empty()) {
    LOG_WARN(log_target, "No reachable station found during forward placement (reference path)");
  }
  // Runs after an aborted placement too: the stops found so far are kept and the plan still ends
  // at the destination.
  return ev_detail::plan_from_stops(stops, whole, n, destination);
}

namespace ev_detail {

const char* detour_name(const RouteGraph& detour) {
  return detour.mapped() ? "coarse-mmap" : "fine-corridor";
}

std::optional<NodeIdx> detour_snap_coord(const RouteGraph& detour, LatLon point) {
  if (const MappedGraph* g = detour.mapped()) {
    auto found = find_nearest(*g, accept_through, point.lat_deg, point.lon_deg, snap_radius_m);
    if (!found) return std::nullopt;
    return found->node;
  }
  // A detour graph that is not mapped must hold a corridor, as the pointer is used without a check
  // here and in the station snap.
  return detour.corridor()->snap_coord_routable(point.lat_deg, point.lon_deg, snap_radius_m);
}

std::optional<NodeSnap> detour_snap_station(const RouteGraph& detour,
                                            const ChargingStation& station) {
  if (const MappedGraph* g = detour.mapped()) return snap_station_mapped(*g, station);
  return detour.corridor()->snap_station(station, snap_radius_m);
}


BatterySim simulate_battery_on_detour(const RouteGraph& detour, std::span<const NodeIdx> path,
                                      const EvProfile& ev, double initial_kwh, double min_kwh) {
  return simulate_steps(path.size(), initial_kwh, min_kwh, [&](size_t i) {
    if (const MappedGraph* g = detour.mapped()) {
      // If a mapped graph has no such edge, control skips the `else` branch and reaches the
      // warning below, so both kinds of graph share the zero step.
      if (auto step = mapped_edge_step(*g, ev, path[i], path[i + 1])) return *step;
    } else if (auto edge = detour.find_out_edge(path[i], path[i + 1])) {
      return EdgeStep{double(ev.compute_energy(*edge)), double(edge->length_m)};
    }
    LOG_WARN(log_target, fmt::format("Edge not found on detour graph: node {} -> node {}", path[i],
                                     path[i + 1]));
    return EdgeStep{};
  });
}

}  // namespace ev_detail
}  // namespace velmora_routing
