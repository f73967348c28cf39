// EV charge planning: the battery simulation along a node path, the search
// for a reachable charging station where the battery would run short, the
// forward placement of charging stops, and three planners built on them:
//   - plan_ev_route: between two nodes of a mapped graph, recomputing every
//     leg on the road graph and repairing legs that still run short (top-up
//     at the previous stop, replacement stop);
//   - plan_ev_route_from_reference_path(_corridor): along a given reference
//     path, searching only the detours to the stations, on a mapped graph or
//     on a corridor graph.
//
// Station lists are the planner's pool, already reduced to the vehicle's
// plugs and kept in ascending id order (ranking ties keep that order).
// Stations are snapped within 5,000 m; a mapped-graph snap prefers nodes
// that touch a road other than a motorway or trunk. Plans never fail for
// lack of stations: placement stops where it cannot serve the route, and
// the legs then show the charge below the reserve.
//
// Thread safety: synchronous; reads the graph, the path, the stations and
// the parameters only and takes no locks; route searches take their scratch
// from the workspace pool. Any number of plans run at once on one graph.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/ev_routing.h"
#include "velmora-routing/route_graph.h"
#include "velmora-routing/router.h"

namespace velmora_routing {

class CorridorGraph;
class EvProfile;
class MappedGraph;
class RoutingProfile;

using EvPlanResult = common::Result<EvRouteFastResult, RouteFindError>;

// Work done by one plan, for benchmarks and diagnostics.
struct EvPlanCounters {
  uint64_t route_searches = 0;  // route searches started, failed ones included
  // Of the searches that found a route: their steps, and the nodes they
  // settled (mapped graphs only; the corridor search does not report it).
  uint64_t explored_steps = 0;
  uint64_t settled_nodes = 0;
};

// A charge point: a path index and a station of the planner's list.
struct ChargePoint {
  size_t path_index = 0;
  const ChargingStation* station = nullptr;  // points into the station list
};

// The battery along `path` from `initial_kwh`. A missing edge counts with
// energy and length 0 and is logged.
BatterySim simulate_battery(const MappedGraph& graph, std::span<const NodeIdx> path,
                            const EvProfile& ev, double initial_kwh, double min_kwh);

// True when an out-edge or an in-edge of `node` has no road class or one
// other than motorway, motorway_link, trunk and trunk_link; false for a node
// without edges or outside the graph.
bool node_has_non_mainline_access(const MappedGraph& graph, NodeIdx node);

// A station reachable on the reserve near where the battery of `sim` (the
// simulation of `path` for the charge its segment starts with) first runs
// short, found by a near scan (10 km) with a look-ahead, then a wide scan
// (20 km). None when the path never runs short or runs short at index 0 or
// 1. The index is always below the first short index and above 0.
std::optional<ChargePoint> find_best_charge_point(
    const MappedGraph& graph, std::span<const NodeIdx> path, const BatterySim& sim,
    const EvBatteryParams& params, const EvProfile& ev, const RoutingProfile& profile,
    std::span<const ChargingStation> stations, std::span<const int64_t> excluded_ids,
    uint64_t max_steps);

// Charging stops placed forward along `path`, each segment assumed to start
// at the charge target after a stop, then the destination. Never empty.
std::vector<Waypoint> build_charge_plan(const MappedGraph& graph, std::span<const NodeIdx> path,
                                        const EvBatteryParams& params, const EvProfile& ev,
                                        const RoutingProfile& profile,
                                        std::span<const ChargingStation> stations,
                                        NodeIdx destination, uint64_t max_steps);

// An EV route from `start` to `destination`. Fails only when the full route
// cannot be found; a leg that cannot be routed ends the plan early (the legs
// so far are returned). The result has node paths in `graph` and no
// coordinates. `counters`, when given, receives the plan's search work.
EvPlanResult plan_ev_route(const MappedGraph& graph, NodeIdx start, NodeIdx destination,
                           const RoutingProfile& profile, const EvProfile& ev,
                           const EvBatteryParams& params, std::span<const ChargingStation> stations,
                           uint64_t max_steps, EvPlanCounters* counters = nullptr);

// --- Along a reference path -------------------------------------------------

// A reference path from a route's OpenStreetMap ids and positions, with one
// edge per step: the great-circle length, 80 km/h, no road class. None when
// the lists differ in length or have fewer than two entries.
std::optional<EvReferencePath> ev_reference_from_polyline(std::vector<OsmId> osm_node_ids,
                                                          std::vector<LatLon> coords);

// The battery along a reference path, from its own edges.
BatterySim simulate_battery_reference(const EvReferencePath& reference, const EvProfile& ev,
                                      double initial_kwh, double min_kwh);

// Charging stops placed forward along `reference`, candidates judged by a
// straight-line energy estimate and one route search each (at most
// `placement_steps` steps) on the detour graph; then the destination. Never
// empty. Stations in `excluded_ids` are never chosen.
std::vector<Waypoint> build_charge_plan_reference(
    const RouteGraph& detour, const RoutingProfile& profile, uint64_t placement_steps,
    const EvReferencePath& reference, const EvBatteryParams& params, const EvProfile& ev,
    std::span<const ChargingStation> stations, NodeIdx destination,
    std::span<const int64_t> excluded_ids = {});

// Plans along `reference` with the detours searched on `graph`. Fails with
// Unreachable for an unusable reference, an end that does not snap, or an
// infeasible trip with no stations. The result has route coordinates.
EvPlanResult plan_ev_route_from_reference_path(const MappedGraph& graph,
                                               const EvReferencePath& reference,
                                               const RoutingProfile& profile, const EvProfile& ev,
                                               const EvBatteryParams& params,
                                               std::span<const ChargingStation> stations,
                                               uint64_t max_steps,
                                               EvPlanCounters* counters = nullptr);

// The same on a corridor graph. On success the result holds `corridor` (its
// node paths refer to it); otherwise the handle is released. A null handle
// fails with Unreachable.
EvPlanResult plan_ev_route_from_reference_path_corridor(
    std::shared_ptr<const CorridorGraph> corridor, const EvReferencePath& reference,
    const RoutingProfile& profile, const EvProfile& ev, const EvBatteryParams& params,
    std::span<const ChargingStation> stations, uint64_t max_steps,
    EvPlanCounters* counters = nullptr);

}  // namespace velmora_routing
