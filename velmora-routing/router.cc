/*
 * Chooses the search variant for a route request and words the errors a search can return. Both
 * node indices are checked before the graph's restriction data decides which search runs. The
 * island functions only adapt the mapped graph to the shared rules in search_rules.
 */
#include "velmora-routing/router.h"

#include <fmt/format.h>

#include "velmora-routing/graph.h"
#include "velmora-routing/router_internal.h"
#include "velmora-routing/search_rules.h"

namespace velmora_routing {

std::string RouteFindError::text() const {
  if (kind_ == Kind::stopped) return "Route search stopped: the request was cancelled or its deadline passed.";
  if (kind_ == Kind::unreachable) {
    return "No drivable route found between these points on the loaded map (disconnected "
           "network or impassable roads).";
  }
  // Only steps_exhausted gets here, so max_steps_ holds the real budget, not the 0 of the other
  // kinds.
  return fmt::format(
      "Route search hit the step budget ({}). The trip may be too long for this "
      "limit\u2014try increasing MaxSteps or splitting into shorter legs.",
      max_steps_);
}

std::string RouteFindError::debug() const {
  if (kind_ == Kind::unreachable) return "Unreachable";
  if (kind_ == Kind::stopped) return "Stopped";
  // Doubled braces print as single ones: a budget of 500 gives StepsExhausted { max_steps: 500 }.
  return fmt::format("StepsExhausted {{ max_steps: {} }}", max_steps_);
}

namespace router {

PrivateIsland private_island_from(const MappedGraph& graph, NodeIdx node) {
  if (node >= graph.node_count()) return {};
  return search_rules::walk_private_island(node, [&](NodeIdx u, auto&& visit) {
    for (EdgeIdx e : graph.out_edges(u)) {
      const SearchEdge edge = graph.search_edge(e);
      // A false from visit ends the scan of u's remaining edges.
      if (!visit(edge.access, edge.target)) return;
    }
  });
}

bool edge_is_terminus(const PrivateIsland& start_island, const PrivateIsland& end_island,
                      NodeIdx from, NodeIdx to) {
  return search_rules::touches_island(start_island, end_island, from, to);
}

RouteSearchResult find_route_with_approach(const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                           const RoutingProfile& profile, uint64_t max_steps,
                                           std::optional<OsmId> approach) {
  if (start >= graph.node_count() || end >= graph.node_count()) {
    return RouteFindError::unreachable();
  }
  // Pairs are tested before triples, so a graph carrying both is searched by its pairs.
  if (!graph.restriction_pairs().empty()) {
    return detail::find_route_turn_aware(graph, start, end, profile, max_steps, approach);
  }
  if (!graph.osm_triples().empty()) {
    return detail::find_route_triples(graph, start, end, profile, max_steps, approach);
  }
  // Without restriction data no turn depends on the node before it, so approach is dropped here.
  return find_route_bidirectional(graph, start, end, profile, max_steps);
}

}  // namespace router
}  // namespace velmora_routing
