// Checked reads of an EV plan's node paths.
#include "ostrane/routing/route_outcome.h"

#include <string>

#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/graph.h"

namespace ostrane::routing {

// The corridor goes first because node paths are corridor indices whenever it is present; read
// against the mapped graph, the same numbers would mean other nodes.
std::optional<velmora_routing::RouteGraph> EvRoutePlan::route_graph() const {
  if (plan.corridor) return velmora_routing::RouteGraph(*plan.corridor);
  if (graph) return velmora_routing::RouteGraph(*graph);
  return std::nullopt;
}

// Stops at the first bad index, going through the legs in order. A plan without a graph is an
// error even when it has no node paths.
common::Result<void> EvRoutePlan::check_node_paths() const {
  std::optional<velmora_routing::RouteGraph> g = route_graph();
  if (!g) return common::Error("EV plan carries no graph for its node paths");
  const uint32_t count = g->node_count();
  for (size_t leg = 0; leg < plan.leg_node_paths.size(); ++leg) {
    if (const std::optional<velmora_routing::NodeIdx> n = first_node_outside(*g, plan.leg_node_paths[leg])) {
      return common::Error("EV plan leg " + std::to_string(leg) + " node index " + std::to_string(*n) +
                           " outside its graph (" + std::to_string(count) + " nodes)");
    }
  }
  return {};
}

// Repeats the range check for this leg alone, so it does not depend on an earlier check_node_paths
// call.
common::Result<std::vector<PlanNode>> EvRoutePlan::leg_nodes(size_t leg) const {
  std::optional<velmora_routing::RouteGraph> g = route_graph();
  if (!g) return common::Error("EV plan carries no graph for its node paths");
  // Legs count from zero, so with two node paths leg 2 is already an error.
  if (leg >= plan.leg_node_paths.size()) {
    return common::Error("EV plan has no node path for leg " + std::to_string(leg));
  }
  // The whole path is checked before any node is read, so the caller gets either the complete leg
  // or an error, never part of one.
  if (const std::optional<velmora_routing::NodeIdx> n = first_node_outside(*g, plan.leg_node_paths[leg])) {
    return common::Error("EV plan leg " + std::to_string(leg) + " node index " + std::to_string(*n) +
                         " outside its graph (" + std::to_string(g->node_count()) + " nodes)");
  }
  std::vector<PlanNode> nodes;
  nodes.reserve(plan.leg_node_paths[leg].size());
  for (const velmora_routing::NodeIdx n : plan.leg_node_paths[leg]) {
    nodes.push_back(PlanNode{g->node_osm_id(n), double(g->node_lat_deg(n)), double(g->node_lon_deg(n))});
  }
  return nodes;
}

}  // namespace ostrane::routing
