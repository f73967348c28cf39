/*
 * Forwards each query on a route view to whichever graph kind the variant holds, and gathers node
 * data along a path. The accessors try the mapped graph first and otherwise dereference the
 * corridor pointer unchecked; this holds because both constructors store the address of a
 * reference, so one of the two pointers is set. The path helpers don't check indices, so
 * first_node_outside must clear a doubtful path before they run.
 */
#include "velmora-routing/route_graph.h"

#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/graph.h"

namespace velmora_routing {

const MappedGraph* RouteGraph::mapped() const {
  // get_if yields a pointer to the stored pointer, or null when the variant holds the other kind,
  // hence the two levels.
  const MappedGraph* const* g = std::get_if<const MappedGraph*>(&graph_);
  return g ? *g : nullptr;
}

const CorridorGraph* RouteGraph::corridor() const {
  const CorridorGraph* const* g = std::get_if<const CorridorGraph*>(&graph_);
  return g ? *g : nullptr;
}

uint32_t RouteGraph::node_count() const {
  if (const MappedGraph* g = mapped()) return g->node_count();
  return corridor()->node_count();
}

float RouteGraph::node_lat_deg(NodeIdx n) const {
  if (const MappedGraph* g = mapped()) return g->node_lat_deg(n);
  return corridor()->lat_deg(n);
}

float RouteGraph::node_lon_deg(NodeIdx n) const {
  if (const MappedGraph* g = mapped()) return g->node_lon_deg(n);
  return corridor()->lon_deg(n);
}

OsmId RouteGraph::node_osm_id(NodeIdx n) const {
  if (const MappedGraph* g = mapped()) return g->node_osm_id(n);
  return corridor()->osm_id(n);
}

std::optional<GraphEdge> RouteGraph::find_out_edge(NodeIdx from, NodeIdx to) const {
  if (const CorridorGraph* c = corridor()) return c->find_out_edge(from, to);
  const MappedGraph& g = *mapped();
  // The node accessors only assert their index; release builds would read
  // past the node records.
  if (from >= g.node_count()) return std::nullopt;
  // With parallel edges to the same target, the first in out-edge order wins, whatever its cost.
  for (EdgeIdx e : g.out_edges(from)) {
    if (g.edge_target(e) == to) return g.edge(e);
  }
  return std::nullopt;
}

std::vector<double> path_node_positions(const RouteGraph& graph, std::span<const NodeIdx> path) {
  std::vector<double> positions;
  // Two values per node: the node at position i fills slots 2i and 2i+1.
  positions.reserve(path.size() * 2);
  for (NodeIdx n : path) {
    positions.push_back(double(graph.node_lon_deg(n)));
    positions.push_back(double(graph.node_lat_deg(n)));
  }
  return positions;
}

std::optional<NodeIdx> first_node_outside(const RouteGraph& graph, std::span<const NodeIdx> path) {
  const uint32_t count = graph.node_count();
  for (NodeIdx n : path) {
    // With 5 nodes, index 4 passes and 5 is returned.
    if (n >= count) return n;
  }
  return std::nullopt;
}

std::vector<OsmId> path_osm_ids(const RouteGraph& graph, std::span<const NodeIdx> path) {
  std::vector<OsmId> ids;
  ids.reserve(path.size());
  for (NodeIdx n : path) ids.push_back(graph.node_osm_id(n));
  return ids;
}

}  // namespace velmora_routing
