/*
 * Turns one planned segment at a time into parts of a whole EV route. walk_segment reads a plan's
 * node lists against the graph they index and produces a SegmentWalk with ids, points, road codes
 * and drive times; add_segment then folds that walk and the plan's totals, stops and legs into the
 * EvRouteAssembly. Segments must be added in travel order, because leg numbers, stop positions and
 * the dropped joining point all depend on what the route already holds. The remaining functions
 * format or convert single values and keep no state.
 */
#include "ostrane/routing/ev_route_assembly.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrane/routing/map_queries.h"

namespace ostrane::routing {
namespace {

using velmora_routing::GraphEdge;
using velmora_routing::NodeIdx;
using velmora_routing::RouteGraph;

// Speed of a leg that follows the reference path, which has no edges of
// its own to price: metres per second, no junction penalty.
constexpr double reference_leg_speed_m_per_s = 19.5;

// Checks a whole list up front, so the graph reads that follow in walk_segment and walk_steps need
// no bounds test of their own.
bool holds(const RouteGraph& g, const std::vector<NodeIdx>& nodes) { return !first_node_outside(g, nodes); }

// Adds the code and drive time of every step of node list `k`.
void walk_steps(const RouteGraph& g, const std::vector<NodeIdx>& nodes, size_t k, SegmentWalk& walk) {
  // Writing the bound as i + 1 keeps an empty list from wrapping size() - 1 around to a huge
  // count; lists of zero or one node have no steps.
  for (size_t i = 0; i + 1 < nodes.size(); ++i) {
    const std::optional<GraphEdge> edge = g.find_out_edge(nodes[i], nodes[i + 1]);
    if (!edge) {
      // The placeholder keeps one code per step even where no edge joins the pair, so later codes
      // of this list stay beside their own steps.
      walk.highway_codes.push_back(unknown_highway_code);
      continue;
    }
    walk.highway_codes.push_back(highway_type_str_to_code(edge->highway));
    const double time_s = edge_drive_time_s(edge->length_m, edge->maxspeed_kmh);
    walk.drive_time_s += time_s;
    // Relies on walk_segment having sized leg_drive_time_s to the number of lists; the per-list
    // times and the total grow by the same amount.
    walk.leg_drive_time_s[k] += time_s;
  }
}

}  // namespace

RouteChargeStop charge_stop_of(const velmora_routing::LegChargeStop& stop,
                               const std::optional<velmora_routing::ChargingStation>& station,
                               double reference_kwh) {
  RouteChargeStop out;
  out.station_id = stop.station_id;
  out.name = stop.station_name;
  // An unknown station leaves the position at 0, 0, while the name and charge figures still come
  // from the plan.
  if (station) {
    out.latitude = station->lat;
    out.longitude = station->lon;
  }
  out.power_kw = double(stop.charge_power_kw);
  out.energy_added_kwh = stop.energy_added_kwh;
  out.charge_minutes = stop.charge_time_min;
  out.charge_to_kwh = stop.charge_to_kwh;
  // Arrival charge is the target less what was added. With charge_to_kwh 48, energy_added_kwh 30
  // and a reference of 60, arrival is 18 / 60 = 30 percent and departure 48 / 60 = 80 percent. A
  // stop that charges beyond the reference reports 100.
  out.arrival_soc_pct = soc_percent(stop.charge_to_kwh - stop.energy_added_kwh, reference_kwh);
  out.departure_soc_pct = soc_percent(stop.charge_to_kwh, reference_kwh);
  return out;
}

uint8_t highway_type_str_to_code(std::optional<std::string_view> highway) {
  // The position in this array is the code, so reordering or inserting an entry changes the codes
  // callers receive; new classes belong at the end.
  static constexpr std::string_view classes[] = {
      "motorway",  "motorway_link", "trunk",         "trunk_link",   "primary",     "primary_link",
      "secondary", "secondary_link", "tertiary",     "tertiary_link", "unclassified", "residential",
      "service",   "living_street"};
  if (!highway) return uint8_t(unknown_highway_code);
  for (size_t code = 0; code < std::size(classes); ++code) {
    if (*highway == classes[code]) return uint8_t(code);
  }
  return uint8_t(unknown_highway_code);
}

common::Result<SegmentWalk, WalkFailure> walk_segment(const velmora_routing::EvRouteFastResult& plan,
                                                      const std::optional<RouteGraph>& graph) {
  const auto& lists = plan.leg_node_paths;
  const auto& legs = plan.route.legs;
  SegmentWalk walk;
  // Sized before any walking because walk_steps and the reference-leg branch index it by k.
  walk.leg_drive_time_s.assign(lists.size(), 0.0);

  if (!plan.route_coordinates) {
    // Ids and positions come from the nodes themselves.
    if (!graph) return WalkFailure::no_graph;
    for (size_t k = 0; k < lists.size(); ++k) {
      // Validation covers the full list before its first node is read, and a failure discards the
      // walk built so far.
      if (!holds(*graph, lists[k])) return WalkFailure::graph_mismatch;
      for (const NodeIdx n : lists[k]) {
        walk.node_ids.push_back(graph->node_osm_id(n));
        walk.coordinates.push_back(double(graph->node_lon_deg(n)));
        walk.coordinates.push_back(double(graph->node_lat_deg(n)));
      }
      walk_steps(*graph, lists[k], k, walk);
    }
  } else {
    walk.coordinates = *plan.route_coordinates;
    for (const velmora_routing::RouteLeg& leg : legs) {
      walk.node_ids.insert(walk.node_ids.end(), leg.osm_node_ids.begin(), leg.osm_node_ids.end());
    }
    for (size_t k = 0; k < lists.size(); ++k) {
      if (lists[k].empty()) {
        // An empty list marks a leg that follows the reference path, timed from its length alone:
        // 1950 m / 19.5 m/s gives 100 s.
        if (k < legs.size()) {
          const double time_s = legs[k].distance_m / reference_leg_speed_m_per_s;
          walk.drive_time_s += time_s;
          walk.leg_drive_time_s[k] += time_s;
        }
        continue;
      }
      // The graph is demanded only once a list has nodes, so a plan whose lists are all empty
      // succeeds without one.
      if (!graph) return WalkFailure::no_graph;
      if (!holds(*graph, lists[k])) return WalkFailure::graph_mismatch;
      walk_steps(*graph, lists[k], k, walk);
    }
  }
  const size_t points = walk.coordinates.size() / 2;
  // Four points need three codes. The zero case is separate because points - 1 would wrap around
  // on an unsigned count.
  walk.highway_codes.resize(points == 0 ? 0 : points - 1, unknown_highway_code);
  return walk;
}

void add_segment(EvRouteAssembly& route, const velmora_routing::EvRouteFastResult& plan,
                 std::span<const std::optional<velmora_routing::ChargingStation>> stations, SegmentWalk walk,
                 double capacity_kwh) {
  const velmora_routing::EvRouteResult& r = plan.route;
  route.distance_m += r.total_distance_m;
  route.energy_kwh += r.total_energy_wh / 1000.0;
  route.charge_minutes += r.total_charge_time_min;
  route.stop_count += r.charge_stop_count;
  route.drive_time_s += walk.drive_time_s;

  // Stop percentages count from the charge the segment started with.
  const size_t stop_base = route.charge_stops.size();
  // Without legs there are no stops either, so the 0.0 is not used as a reference.
  const double segment_start_kwh = r.legs.empty() ? 0.0 : r.legs.front().soc_start_kwh;
  size_t station_index = 0;
  for (const velmora_routing::RouteLeg& leg : r.legs) {
    if (!leg.charge_stop) continue;
    static const std::optional<velmora_routing::ChargingStation> unknown;
    // Stations are matched by counting legs that have a stop, not by leg number; a span that is
    // too short gives the remaining stops no position.
    const auto& station = station_index < stations.size() ? stations[station_index] : unknown;
    ++station_index;
    route.charge_stops.push_back(charge_stop_of(*leg.charge_stop, station, segment_start_kwh));
  }

  size_t earlier_stops = 0;
  for (size_t j = 0; j < r.legs.size(); ++j) {
    const velmora_routing::RouteLeg& leg = r.legs[j];
    RouteLegReport report;
    report.leg_index = int32_t(route.legs.size());
    report.distance_m = leg.distance_m;
    report.drive_time_s = j < walk.leg_drive_time_s.size() ? walk.leg_drive_time_s[j] : 0.0;
    report.start_soc_pct = soc_percent(leg.soc_start_kwh, capacity_kwh);
    report.end_soc_pct = soc_percent(leg.soc_end_kwh, capacity_kwh);
    if (leg.charge_stop) {
      // The offset skips stops of earlier segments: with 2 stops already in the route, this
      // segment's second stop is found at index 3.
      const size_t index = stop_base + earlier_stops++;
      if (index < route.charge_stops.size()) report.charge_stop = route.charge_stops[index];
    }
    route.legs.push_back(std::move(report));
  }

  // An empty id list marks the first segment, which is taken whole, including its starting point.
  if (route.node_ids.empty()) {
    route.node_ids = std::move(walk.node_ids);
    route.coordinates.insert(route.coordinates.end(), walk.coordinates.begin(), walk.coordinates.end());
    route.highway_codes = std::move(walk.highway_codes);
    return;
  }
  // The segment starts where the previous one ended: that node and point
  // are in the route already.
  if (walk.node_ids.size() >= 2) route.node_ids.insert(route.node_ids.end(), walk.node_ids.begin() + 1, walk.node_ids.end());
  // One point is two values, hence the offset of 2; a walk with a single point adds nothing.
  if (walk.coordinates.size() >= 3) {
    route.coordinates.insert(route.coordinates.end(), walk.coordinates.begin() + 2, walk.coordinates.end());
  }
  // No code is dropped, since the joining point is shared but the steps are not: 5 points with 4
  // codes plus 4 points with 3 codes give 8 points with 7 codes.
  route.highway_codes.insert(route.highway_codes.end(), walk.highway_codes.begin(), walk.highway_codes.end());
}

double soc_percent(double charge_kwh, double reference_kwh) {
  // fmax ignores a NaN reference, as the 0.1 kWh floor is meant to.
  return std::clamp(charge_kwh / std::fmax(reference_kwh, 0.1) * 100.0, 0.0, 100.0);
}

std::string charging_stop_name(const std::optional<velmora_routing::ChargingStation>& station,
                               std::string_view plan_label) {
  // Presence decides, not content: an operator that is set but empty still wins over the network.
  if (station && station->operator_name) return *station->operator_name;
  if (station && station->network) return *station->network;
  return std::string(plan_label);
}

std::string route_ready_text(const EvRouteAssembly& route) {
  // fmt rounds the exact binary value, as the text must.
  return fmt::format("EV route ready: {:.1f}km, stops={}, energy={:.1f}kWh, drive={:.0f}min, charge={:.0f}min",
                     route.distance_m / 1000.0, route.stop_count, route.energy_kwh, route.drive_time_s / 60.0,
                     route.charge_minutes);
}

std::vector<std::pair<double, double>> lat_lon_pairs(std::span<const double> coordinates) {
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(coordinates.size() / 2);
  // Each pair is swapped to latitude first; five values give two pairs, as the last i has no
  // partner.
  for (size_t i = 0; i + 1 < coordinates.size(); i += 2) pairs.emplace_back(coordinates[i + 1], coordinates[i]);
  return pairs;
}

}  // namespace ostrane::routing
