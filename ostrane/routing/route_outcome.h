// What the graph manager's route operations hand to the routing services:
// the route through a list of waypoints (RouteFastOutcome) and an EV route
// with charging stops (EvRoutePlan).
//
// Every result carries the graph its indices refer to: the merged corridor
// graph of a route found there, the corridor graph or the mapped graph an
// EV plan was made on. A service reads node indices only through these
// handles, never through a later read of the active graph (which another
// request may have switched), and checks them first (check_node_paths).
//
// Plain values; the graphs are shared read-only through reference-counted
// handles, so copies are cheap and safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "ostrane/routing/graph_route.h"
#include "ostrane/routing/merged_corridor_graph.h"
#include "ostrane/routing/partition_cache.h"
#include "velmora-routing/ev_routing.h"
#include "velmora-routing/route_graph.h"

namespace ostrane::routing {

// A merged corridor graph and a route's path in it (merged node indices).
struct MergedCorridorPath {
  std::shared_ptr<const MergedCorridorGraph> graph;
  std::vector<uint32_t> path;
};

// The route through a list of waypoints: the route's fields (GraphRoute),
// and where it was found.
struct RouteFastOutcome : GraphRoute {
  // Present only when the route was found on a merged corridor graph.
  std::optional<MergedCorridorPath> merged_corridor;
  // The mapped graph the whole route was found on (a local partition, the
  // coarse graph or the single loaded graph); null when it was found on a
  // merged corridor graph or joined from legs on several graphs.
  GraphHandle graph;
};

// The plan graph label of an EV plan made on a corridor graph; plans made
// on a mapped graph carry "coarse".
inline constexpr const char* merged_corridor_plan_label = "merged-corridor";

// One node of a planned leg, read through a bounds check.
struct PlanNode {
  int64_t osm_id = 0;
  double lat = 0;  // the stored 32-bit values, widened
  double lon = 0;
};

// An EV route between two points.
struct EvRoutePlan {
  // Legs, totals and per-leg node paths; plan.corridor is present when the
  // node paths are corridor indices.
  velmora_routing::EvRouteFastResult plan;
  // The active label when the operation started; the caller restores it.
  std::optional<std::string> previous_label;
  // "merged-corridor" when plan.corridor is present, else "coarse".
  std::string plan_graph_label;
  // The mapped graph the node paths refer to when plan.corridor is absent.
  GraphHandle graph;

  // The graph the node paths refer to: the corridor when there is one,
  // else `graph`; none when the plan carries neither.
  std::optional<velmora_routing::RouteGraph> route_graph() const;
  // OK when every index of every leg's node path is a node of
  // route_graph(); otherwise an error naming the leg and the index.
  common::Result<void> check_node_paths() const;
  // The nodes of leg `leg`'s path, each checked against route_graph(); an
  // error for a leg past the last node path or an index outside the graph.
  common::Result<std::vector<PlanNode>> leg_nodes(size_t leg) const;
};

}  // namespace ostrane::routing
