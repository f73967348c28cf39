// CorridorGraph: a small road graph held in memory, covering the corridor
// around one planned route, with its route search, station and coordinate
// snapping and edge lookup; and RouteGraph, a read-only view of either a
// mapped graph or a corridor graph for algorithms that run on both.
//
// A corridor graph never changes after construction: any number of threads
// read it at once through shared handles, and every call keeps its search
// state to itself. A RouteGraph does not own the graph it views; the graph
// must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "velmora-routing/constants.h"
#include "velmora-routing/graph_types.h"
#include "velmora-routing/router.h"

namespace velmora_routing {

class MappedGraph;
class RoutingProfile;
struct ChargingStation;
namespace search_rules {
class EdgeRule;
class LowerBound;
}  // namespace search_rules

// A node chosen by a snap and its distance from the snapped point.
struct NodeSnap {
  NodeIdx node = invalid_node;
  double distance_m = 0.0;
};

class CorridorGraph {
 public:
  // Takes the six lists over. The first five have one entry per node and
  // every edge target is a node index (caller's guarantee, asserted; in
  // release builds entries beyond the shortest list and edges to missing
  // nodes are dropped rather than read). `turn_bans` are forbidden
  // (from, via, to) OpenStreetMap id sequences; they are sorted here.
  CorridorGraph(std::vector<OsmId> osm_ids, std::vector<float> lats, std::vector<float> lons,
                std::vector<std::vector<GraphEdge>> adjacency, std::vector<uint32_t> in_degree,
                std::vector<OsmTriple> turn_bans);

  uint32_t node_count() const { return uint32_t(osm_ids_.size()); }
  OsmId osm_id(NodeIdx n) const { return osm_ids_[n]; }
  float lat_deg(NodeIdx n) const { return lats_[n]; }
  float lon_deg(NodeIdx n) const { return lons_[n]; }
  std::span<const GraphEdge> out_edges(NodeIdx n) const { return adjacency_[n]; }
  uint32_t in_degree(NodeIdx n) const { return in_degree_[n]; }
  std::span<const OsmTriple> turn_bans() const { return turn_bans_; }
  // At least one out-edge and a non-zero in-degree.
  bool is_routable(NodeIdx n) const { return !adjacency_[n].empty() && in_degree_[n] != 0; }

  // The least-cost route under `profile`. The budget is `max_steps` raised
  // to 1 and cut to 30,000,000; a StepsExhausted error reports the clamped
  // budget. Searches (previous node, node) states when the graph has turn
  // bans, nodes otherwise. REQUIRES: start and end below node_count(), or
  // an empty graph (then Unreachable).
  RouteSearchResult find_route(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                               uint64_t max_steps) const;

  // The nearest routable node within `max_distance_m` of the station,
  // preferring nodes that touch a road other than a motorway or trunk (or
  // their links); equal distances keep the lower index.
  std::optional<NodeSnap> snap_station(const ChargingStation& station, double max_distance_m) const;
  // The nearest routable node within `max_distance_m`; equal distances keep
  // the lower index.
  std::optional<NodeIdx> snap_coord_routable(double lat_deg, double lon_deg,
                                             double max_distance_m) const;
  // A copy of the first edge of `from` whose target is `to`; none also when
  // `from` is not a node.
  std::optional<GraphEdge> find_out_edge(NodeIdx from, NodeIdx to) const;
  // The OpenStreetMap ids of a node path, in path order.
  std::vector<OsmId> path_osm_ids(std::span<const NodeIdx> path) const;

  // The nodes reachable from `start` over edges of access class 1 to 4, at
  // most private_island_limit; empty when `start` is not a node.
  static PrivateIsland private_island_from(std::span<const std::vector<GraphEdge>> adjacency,
                                           NodeIdx start);

 private:
  bool touches_only_mainline(NodeIdx n) const;
  search_rules::EdgeRule edge_rule(NodeIdx start, NodeIdx end, const RoutingProfile& profile) const;
  search_rules::LowerBound lower_bound_to(NodeIdx target, const RoutingProfile& profile) const;
  RouteSearchResult find_route_by_node(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                       uint64_t budget) const;
  RouteSearchResult find_route_by_turn(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                       uint64_t budget) const;

  std::vector<OsmId> osm_ids_;
  std::vector<float> lats_;
  std::vector<float> lons_;
  std::vector<std::vector<GraphEdge>> adjacency_;
  std::vector<uint32_t> in_degree_;
  std::vector<OsmTriple> turn_bans_;  // sorted ascending
};

// A read-only view of a mapped graph or a corridor graph.
class RouteGraph {
 public:
  RouteGraph(const MappedGraph& graph) : graph_(&graph) {}    // NOLINT
  RouteGraph(const CorridorGraph& graph) : graph_(&graph) {}  // NOLINT

  // The viewed graph, or null when the view holds the other kind.
  const MappedGraph* mapped() const;
  const CorridorGraph* corridor() const;

  uint32_t node_count() const;
  float node_lat_deg(NodeIdx n) const;
  float node_lon_deg(NodeIdx n) const;
  OsmId node_osm_id(NodeIdx n) const;
  // The first out-edge of `from` whose target is `to`.
  std::optional<GraphEdge> find_out_edge(NodeIdx from, NodeIdx to) const;

 private:
  std::variant<const MappedGraph*, const CorridorGraph*> graph_;
};

// For each node of `path`, its longitude then its latitude (widened to 64
// bits), in one flat list.
std::vector<double> path_node_positions(const RouteGraph& graph, std::span<const NodeIdx> path);

}  // namespace velmora_routing
