// One EV route over several waypoints, put together segment by segment from
// the graph manager's plans: the geometry, OpenStreetMap ids and road-class
// codes of the whole route, its charging stops and one summary per planned
// leg, with the drive time of every edge taken from the drive-time model.
//
// A plan's node lists index the graph it was planned on: its corridor graph
// when it carries one, otherwise the mapped graph the plan was made on
// (never a re-read of the active slot, which another request may have
// switched). Every index is checked against that graph before it is read.
//
// Thread safety: plain values and free functions; an assembly belongs to
// one call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/ev_routing.h"
#include "velmora-routing/route_graph.h"

namespace ostrane::routing {

inline constexpr uint32_t unknown_highway_code = 255;

// The code of a road class: "motorway" 0, "motorway_link" 1, "trunk" 2,
// "trunk_link" 3, "primary" 4, "primary_link" 5, "secondary" 6,
// "secondary_link" 7, "tertiary" 8, "tertiary_link" 9, "unclassified" 10,
// "residential" 11, "service" 12, "living_street" 13 (exact text); any
// other text or none is 255.
uint8_t highway_type_str_to_code(std::optional<std::string_view> highway);

// A charging stop as the route reports it.
struct RouteChargeStop {
  int64_t station_id = 0;
  std::string name;       // the planner's text for the station
  double latitude = 0;    // degrees; 0 when the station is not in the list
  double longitude = 0;
  double power_kw = 0;
  double energy_added_kwh = 0;
  double charge_minutes = 0;
  double charge_to_kwh = 0;
  double arrival_soc_pct = 0;    // 0..100
  double departure_soc_pct = 0;  // 0..100
  bool operator==(const RouteChargeStop&) const = default;
};

// The stop of a plan as a route reports it: the planner's station name,
// the list's position when the station is in `station`, the charge
// percentages of `reference_kwh`.
RouteChargeStop charge_stop_of(const velmora_routing::LegChargeStop& stop,
                               const std::optional<velmora_routing::ChargingStation>& station,
                               double reference_kwh);

struct RouteLegReport {
  int32_t leg_index = 0;  // over the whole route, from 0
  double distance_m = 0;
  double drive_time_s = 0;
  double start_soc_pct = 0;  // 0..100 of the battery capacity
  double end_soc_pct = 0;
  std::optional<RouteChargeStop> charge_stop;
  bool operator==(const RouteLegReport&) const = default;
};

// The route built so far.
struct EvRouteAssembly {
  double distance_m = 0;
  double drive_time_s = 0;
  double energy_kwh = 0;
  double charge_minutes = 0;
  uint64_t stop_count = 0;
  std::vector<double> coordinates;  // longitude, latitude, ...
  std::vector<int64_t> node_ids;
  std::vector<uint32_t> highway_codes;  // one per step between points
  std::vector<RouteChargeStop> charge_stops;
  std::vector<RouteLegReport> legs;
};

// The geometry, ids and codes of one planned segment, and the drive time of
// each of its node lists.
struct SegmentWalk {
  std::vector<double> coordinates;
  std::vector<int64_t> node_ids;
  std::vector<uint32_t> highway_codes;  // exactly one per step between points
  std::vector<double> leg_drive_time_s;  // one per node list of the plan
  double drive_time_s = 0;
};

enum class WalkFailure {
  no_graph,        // the plan needs the mapped graph and there is none
  graph_mismatch,  // a node index lies outside the graph it indexes
};

// Walks the node lists of `plan` on `graph`, the graph they index (none
// when the plan carries none): ids and coordinates from the nodes when the plan carries no
// geometry, otherwise the plan's own geometry and leg ids; the first edge
// joining each consecutive pair gives the code and the time (no edge: 255
// and no time); a leg following the reference path (empty list) drives at
// 19.5 m/s. Codes are padded with 255 or cut to the point count minus 1.
common::Result<SegmentWalk, WalkFailure> walk_segment(const velmora_routing::EvRouteFastResult& plan,
                                                      const std::optional<velmora_routing::RouteGraph>& graph);

// Adds one walked segment: totals, its charging stops (`stations` holds the
// station-list entry of each leg with a stop, in leg order, none for an
// unknown id), one report per planned leg with percentages of
// `capacity_kwh`, then its ids, geometry and codes (a later segment drops
// its first id and point, which the previous one ended with).
void add_segment(EvRouteAssembly& route, const velmora_routing::EvRouteFastResult& plan,
                 std::span<const std::optional<velmora_routing::ChargingStation>> stations, SegmentWalk walk,
                 double capacity_kwh);

// "EV route ready: <km>km, stops=<n>, energy=<kWh>kWh, drive=<min>min,
// charge=<min>min" (one decimal for km and kWh, none for minutes).
std::string route_ready_text(const EvRouteAssembly& route);

// `charge_kwh` as a percentage of `reference_kwh` (at least 0.1 kWh; a NaN
// reference counts as 0.1), clamped to 0..100.
double soc_percent(double charge_kwh, double reference_kwh);

// The name a reply gives a charging stop: the station's operator, else its
// network, else the planner's label (also for a station not in the list).
std::string charging_stop_name(const std::optional<velmora_routing::ChargingStation>& station,
                               std::string_view plan_label);

// (latitude, longitude) pairs of a longitude-first geometry; an odd last
// value is dropped.
std::vector<std::pair<double, double>> lat_lon_pairs(std::span<const double> coordinates);

}  // namespace ostrane::routing
