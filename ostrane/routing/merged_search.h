// Routes on a merged corridor graph: waypoints snapped to merged nodes
// within 12 km, legs searched with a turn-aware A* over (previous node,
// node) states when the graph carries turn bans, else with a bidirectional
// A* over nodes (both the corridor graph's pooled searches, pricing edges by
// the profile alone), and the legs joined like routes on one graph.
//
// Thread safety: pure computations on a graph that is only read; any
// number run at once.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "ostrane/routing/graph_route.h"
#include "ostrane/routing/merged_corridor_graph.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {

// A route on a merged graph: the route fields and the merged node index of
// every entry of node_ids.
struct MergedGraphRoute : GraphRoute {
  std::vector<uint32_t> path;
  bool operator==(const MergedGraphRoute&) const = default;
};

// A route found on merged partitions together with the graph it was found on.
struct MergedCorridorRoute {
  MergedGraphRoute route;
  MergedCorridorGraph graph;
};

// Lower bound of the cost from node `from` to node `to` under the profile
// (the routing engine's great-circle bound).
double merged_heuristic(const std::vector<MergedNode>& nodes, uint32_t from, uint32_t to,
                        const velmora_routing::RoutingProfile& profile);

// Snaps the waypoints, routes every leg (max_steps per leg) and joins the
// legs. Logs one INFO line per snapped waypoint. Errors: "No merged
// routable node within 12km of waypoint <i> (<lat>, <lon>)", "No merged
// route found between waypoints <k> and <k+1>".
common::Result<MergedGraphRoute> calculate_route_on_merged_graph(const MergedCorridorGraph& graph,
                                                                 const std::vector<LatLon>& waypoints,
                                                                 const velmora_routing::RoutingProfile& profile,
                                                                 uint64_t max_steps);

}  // namespace ostrane::routing
