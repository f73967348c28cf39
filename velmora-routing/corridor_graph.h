// CorridorGraph: a small road graph held in memory, covering the corridor
// around one planned route, with its route search, station and coordinate
// snapping and edge lookup.
//
// The graph is flat arrays: per-node positions and ids, `first_out` and
// per-edge arrays of the attributes a route search prices (the texts and
// carried-through words of a decoded edge are not kept). `build` checks the
// arrays and names the broken invariant instead of reading past them; it
// derives the in-degrees and, per node, whether a road other than a
// motorway or trunk (or their links) touches it.
//
// Thread safety: a built graph never changes; any number of threads read
// it at once through shared handles. Searches take their scratch from the
// workspace pool and keep it for one call.
// Ownership: the graph owns its arrays; spans it returns live as long as
// the graph.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/corridor_graph_arrays.h"
#include "velmora-routing/graph_types.h"
#include "velmora-routing/router.h"

namespace velmora_routing {

class RoutingProfile;
struct ChargingStation;
namespace search_rules {
class CorridorStepRule;
class LowerBound;
}  // namespace search_rules

// How a route search on a corridor graph runs; the defaults are the EV
// planners' search.
struct CorridorSearchOptions {
  // Access classes 1 to 7 judged against the private islands of start and
  // end (search_rules::access_penalty); false prices every edge by the
  // profile alone, whatever its access class.
  bool access_rules = true;
  // On a graph without turn bans: A* from both ends (forward over
  // out-edges, backward over in-edges) instead of from the start alone.
  bool bidirectional = false;
  // The OpenStreetMap id of the node a route arrived from at the start, so
  // that the turn bans apply to its first move too.
  std::optional<OsmId> approach;
};

// A node chosen by a snap and its distance from the snapped point.
struct NodeSnap {
  NodeIdx node = invalid_node;
  double distance_m = 0.0;
};

class CorridorGraph {
 public:
  // Takes the arrays over. Errors ("Corridor graph malformed: ...") name the
  // first broken invariant of CorridorGraphArrays. Sorts the turn bans.
  static common::Result<CorridorGraph> build(CorridorGraphArrays arrays);

  uint32_t node_count() const { return uint32_t(a_.osm_ids.size()); }
  uint32_t edge_count() const { return uint32_t(a_.head.size()); }
  OsmId osm_id(NodeIdx n) const { return a_.osm_ids[n]; }
  float lat_deg(NodeIdx n) const { return a_.lats[n]; }
  float lon_deg(NodeIdx n) const { return a_.lons[n]; }
  EdgeRange out_edges(NodeIdx n) const { return {a_.first_out[n], a_.first_out[n + 1]}; }
  NodeIdx edge_target(EdgeIdx e) const { return a_.head[e]; }
  // The priced attributes of an edge.
  SearchEdge search_edge(EdgeIdx e) const;
  // The same with the road class and country texts; the carried-through
  // words and flag bits 1 and 2 are 0.
  GraphEdge edge(EdgeIdx e) const;
  // At least one out-edge and a non-zero in-degree.
  bool is_routable(NodeIdx n) const { return !out_edges(n).empty() && in_degree(n) != 0; }
  uint32_t in_degree(NodeIdx n) const { return first_in_[n + 1] - first_in_[n]; }
  // The edges that end at `n`, as indices into in_edge_ids(): the edges in
  // order of their start node, then of their place among its out-edges.
  EdgeRange in_edges(NodeIdx n) const { return {first_in_[n], first_in_[n + 1]}; }
  // The edge (an out-edge index) at position `i` of the in-edge lists, and its start node.
  EdgeIdx in_edge_id(EdgeIdx i) const { return in_edge_[i]; }
  NodeIdx in_edge_source(EdgeIdx i) const { return in_source_[i]; }
  // Sorted ascending.
  std::span<const OsmTriple> turn_bans() const { return a_.turn_bans; }

  // The least-cost route under `profile`. The budget is `max_steps` raised
  // to 1 and cut to 30,000,000; a StepsExhausted error reports the clamped
  // budget. Searches (previous node, node) states when the graph has turn
  // bans, nodes otherwise. Indices outside the graph give Unreachable.
  RouteSearchResult find_route(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                               uint64_t max_steps) const;
  // The same search shaped by `options`. The bidirectional form counts
  // every entry taken from either queue, stops once neither queue's top can
  // beat the best meeting, and when the budget runs out answers the best
  // meeting found so far (which need not be the least-cost route); among
  // equal estimates the lower node comes out first.
  RouteSearchResult find_route(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                               uint64_t max_steps, const CorridorSearchOptions& options) const;

  // The nearest routable node within `max_distance_m` of the station,
  // preferring nodes that touch a road other than a motorway or trunk (or
  // their links); equal distances keep the lower index.
  std::optional<NodeSnap> snap_station(const ChargingStation& station, double max_distance_m) const;
  // The nearest routable node within `max_distance_m`; equal distances keep
  // the lower index.
  std::optional<NodeIdx> snap_coord_routable(double lat_deg, double lon_deg,
                                             double max_distance_m) const;
  // The first edge of `from` whose target is `to`; none also when `from` is
  // not a node.
  std::optional<GraphEdge> find_out_edge(NodeIdx from, NodeIdx to) const;

  // The nodes reachable from `start` over edges of access class 1 to 4, at
  // most private_island_limit; empty when `start` is not a node.
  PrivateIsland private_island_from(NodeIdx start) const;

 private:
  explicit CorridorGraph(CorridorGraphArrays arrays);

  search_rules::CorridorStepRule step_rule(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                           bool access_rules) const;
  search_rules::LowerBound lower_bound_to(NodeIdx target, const RoutingProfile& profile) const;
  RouteSearchResult find_route_by_node(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                       const search_rules::CorridorStepRule& rule, uint64_t budget) const;
  RouteSearchResult find_route_by_turn(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                       const search_rules::CorridorStepRule& rule, OsmId approach,
                                       uint64_t budget) const;
  RouteSearchResult find_route_both_ways(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                         const search_rules::CorridorStepRule& rule, uint64_t budget) const;
  // The nearest routable node within `max_distance_m`, with
  // `local_road_only` only among nodes that touch a local road; equal
  // distances keep the lower index.
  std::optional<NodeSnap> nearest_routable(double lat_deg, double lon_deg, double max_distance_m,
                                           bool local_road_only) const;

  CorridorGraphArrays a_;  // turn bans sorted
  // The in-edge lists (RoutingKit style): in_edge_[first_in_[n] ..
  // first_in_[n + 1] - 1] are the edges ending at n, in_source_ their start nodes.
  std::vector<EdgeIdx> first_in_;
  std::vector<EdgeIdx> in_edge_;
  std::vector<NodeIdx> in_source_;
  // 1 when an out-edge or an in-edge of the node has no class or a class
  // other than motorway, motorway_link, trunk and trunk_link.
  std::vector<uint8_t> touches_local_road_;
};

}  // namespace velmora_routing
