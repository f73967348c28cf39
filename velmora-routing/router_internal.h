// Pieces shared by the router's search variants. Internal to the router.
//
// Thread safety: everything here is built per search and read only by it.
#pragma once

#include <cstdint>
#include <optional>

#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"
#include "velmora-routing/search_rules.h"

namespace velmora_routing::router::detail {

using search_rules::StepCost;

// The edge-cost rule of a search from `start` to `end` on a mapped graph.
inline search_rules::EdgeRule edge_rule_for(const MappedGraph& graph,
                                            const RoutingProfile& profile, NodeIdx start,
                                            NodeIdx end) {
  return search_rules::EdgeRule(profile, private_island_from(graph, start),
                                private_island_from(graph, end));
}

// The lower bound towards a node of the graph.
inline search_rules::LowerBound lower_bound_to(const MappedGraph& graph,
                                               const RoutingProfile& profile, NodeIdx target) {
  return search_rules::LowerBound(profile, double(graph.node_lat_deg(target)),
                                  double(graph.node_lon_deg(target)));
}

// The one-directional searches over (node, arriving edge) states (graphs
// with restriction pairs) and over (node, previous node id) states (graphs
// with OpenStreetMap restriction triples only).
RouteSearchResult find_route_turn_aware(const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                        const RoutingProfile& profile, uint64_t max_steps,
                                        std::optional<OsmId> approach);
RouteSearchResult find_route_triples(const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                     const RoutingProfile& profile, uint64_t max_steps,
                                     std::optional<OsmId> approach);

}  // namespace velmora_routing::router::detail
