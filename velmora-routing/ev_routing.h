// The records of EV route planning: the battery parameters a plan starts
// from, the battery simulation of a node path, charge plans, the legs of a
// planned route with their charging stops, and the planners' result.
//
// Units: battery charge and energy amounts in kWh, per-edge energy in Wh,
// distances in metres, charging power in kW, charging time in minutes.
// The planners themselves are in ev_routing_fast.h.
//
// Thread safety: plain values. Ownership: every list and string is owned by
// its record; a result's corridor graph is shared (reference-counted) with
// whoever built it and lives as long as its last holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora-routing/charging.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/graph_types.h"

namespace velmora_routing {

class CorridorGraph;

// The battery parameters of one EV plan, read only by the planners.
struct EvBatteryParams {
  // The vehicle's highest charging power; caps every station's power. A
  // value that is not a positive number counts as absent.
  std::optional<double> max_charge_power_kw;
  double battery_capacity_kwh = 0.0;  // usable; upper bound of every charge level
  double initial_charge_kwh = 0.0;
  double min_charge_kwh = 0.0;  // reserve: the charge must not fall below it
  // Level a forward-placed stop is assumed to charge to, and the least level
  // a replacement stop charges to.
  double charge_target_kwh = 0.0;
  // Limit of forward-placed stops per placement run, and of replacement
  // repairs per plan.
  uint32_t max_charge_stops = 0;
};

// The battery along one node path.
struct BatterySim {
  // The first path index whose charge is below the reserve (strictly).
  std::optional<size_t> first_below_min;
  // Element 0 the initial charge, element i the charge on arriving at node
  // i; empty for an empty path.
  std::vector<double> soc_kwh;
  std::vector<double> edge_energy_wh;  // element i: node i -> node i + 1
  std::vector<double> edge_length_m;   // same indexing
  double total_energy_wh = 0.0;
  double total_length_m = 0.0;
  bool feasible = true;  // no first_below_min

  // The last element of soc_kwh, or 0.0 when there is none.
  double last_soc_kwh() const { return soc_kwh.empty() ? 0.0 : soc_kwh.back(); }
};

// One element of a charge plan; a plan's last element is the destination.
struct Waypoint {
  std::optional<ChargingStation> station;  // absent for the destination
  // Energy along the planning path from this stop to the next one (or to
  // the path's end); 0.0 for the destination.
  double energy_to_next_kwh = 0.0;
  // The station's snapped node, or the destination node, in the graph the
  // plan was made on.
  NodeIdx node = invalid_node;
};

// A position in degrees.
struct LatLon {
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  friend bool operator==(const LatLon&, const LatLon&) = default;
};

// The route along which stops are planned by the reference-path planners.
// Usable when it has at least two nodes, as many coordinates as nodes and
// one edge fewer than nodes (edge i joins node i to node i + 1).
struct EvReferencePath {
  std::vector<OsmId> osm_node_ids;
  std::vector<LatLon> coords;
  std::vector<GraphEdge> edges;
};

// The charging at the end of a leg.
struct LegChargeStop {
  std::string station_name;
  int64_t station_id = 0;
  double energy_added_kwh = 0.0;  // never negative
  double charge_time_min = 0.0;
  double charge_to_kwh = 0.0;  // the next leg starts with it
  float charge_power_kw = 0.0f;  // the power the charging time was computed with
  friend bool operator==(const LegChargeStop&, const LegChargeStop&) = default;
};

// The part of a planned route between two consecutive stops.
struct RouteLeg {
  std::vector<OsmId> osm_node_ids;  // first node to last
  std::optional<LegChargeStop> charge_stop;  // present when the leg ends at a station
  double distance_m = 0.0;
  double energy_wh = 0.0;
  double soc_start_kwh = 0.0;
  // Charge on arrival, before any charging; below the reserve for a leg
  // that could not be repaired.
  double soc_end_kwh = 0.0;
  friend bool operator==(const RouteLeg&, const RouteLeg&) = default;
};

// A planned route: legs in driving order and their totals.
struct EvRouteResult {
  std::vector<RouteLeg> legs;
  double total_distance_m = 0.0;
  double total_energy_wh = 0.0;
  double total_charge_time_min = 0.0;  // over the legs with a charge stop
  uint32_t charge_stop_count = 0;
  double final_soc_kwh = 0.0;  // the last leg's end charge; 0.0 without legs

  // The route of `legs` with its totals.
  static EvRouteResult from_legs(std::vector<RouteLeg> legs);
};

// What every EV planner returns on success.
struct EvRouteFastResult {
  EvRouteResult route;
  // One list per leg: its nodes in the graph it was planned on (the corridor
  // graph when `corridor` is present); empty for a leg that follows the
  // reference path itself.
  std::vector<std::vector<NodeIdx>> leg_node_paths;
  // Longitude, latitude pairs (degrees), leg after leg, one pair per leg
  // node; a node shared by two legs occurs twice. Reference-path plans only.
  std::optional<std::vector<double>> route_coordinates;
  // The corridor graph the plan was made on, if any.
  std::shared_ptr<const CorridorGraph> corridor;
};

}  // namespace velmora_routing
