// RouteGraph: a read-only view of either a mapped graph or a corridor graph,
// so that EV planning runs one algorithm on both; and the node positions of
// a path on such a view.
//
// Thread safety: a view reads an immutable graph; safe from any thread.
// Ownership: a RouteGraph does not own the graph it views; the graph must
// outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "velmora-routing/constants.h"
#include "velmora-routing/graph_types.h"

namespace velmora_routing {

class MappedGraph;
class CorridorGraph;

class RouteGraph {
 public:
  RouteGraph(const MappedGraph& graph) : graph_(&graph) {}    // NOLINT
  RouteGraph(const CorridorGraph& graph) : graph_(&graph) {}  // NOLINT

  // The viewed graph, or null when the view holds the other kind.
  const MappedGraph* mapped() const;
  const CorridorGraph* corridor() const;

  uint32_t node_count() const;
  // REQUIRES: n below node_count().
  float node_lat_deg(NodeIdx n) const;
  float node_lon_deg(NodeIdx n) const;
  OsmId node_osm_id(NodeIdx n) const;
  // The first out-edge of `from` whose target is `to`; none when there is
  // none or when `from` is not a node of the graph.
  std::optional<GraphEdge> find_out_edge(NodeIdx from, NodeIdx to) const;

 private:
  std::variant<const MappedGraph*, const CorridorGraph*> graph_;
};

// For each node of `path`, its longitude then its latitude (widened to 64
// bits), in one flat list. REQUIRES: every node below node_count().
std::vector<double> path_node_positions(const RouteGraph& graph, std::span<const NodeIdx> path);

// The first node of `path` that is not below node_count(); none when every
// node is.
std::optional<NodeIdx> first_node_outside(const RouteGraph& graph, std::span<const NodeIdx> path);

// The OpenStreetMap ids of the nodes of `path`, in path order. REQUIRES:
// every node below node_count().
std::vector<OsmId> path_osm_ids(const RouteGraph& graph, std::span<const NodeIdx> path);

}  // namespace velmora_routing
