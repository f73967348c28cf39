#include "velmora-routing/corridor_graph.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "velmora-routing/charging.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/search_rules.h"
#include "velmora-routing/search_heap.h"
#include "velmora-routing/search_workspace.h"

namespace velmora_routing {
namespace {

// Corridor searches never take more steps than this, whatever the caller asks.
constexpr uint64_t max_corridor_steps = 30'000'000;
// An entry whose estimate differs from its state's cost plus bound by more
// than this is outdated.
constexpr double stale_estimate_tolerance = 0.001;
// The previous id of the start state, which has no previous node.
constexpr OsmId no_previous_id = std::numeric_limits<OsmId>::min();

bool is_mainline(const GraphEdge& edge) {
  if (!edge.highway) return false;
  const std::string_view c = *edge.highway;
  return c == "motorway" || c == "motorway_link" || c == "trunk" || c == "trunk_link";
}

// The step cost of an edge of a corridor search, or nullopt when the edge is
// left out. Beyond the shared rule, a cost of minus infinity (a damaged
// length) is left out too: corridor searches use finite costs only.
std::optional<search_rules::StepCost> corridor_step(const search_rules::EdgeRule& rule,
                                                    NodeIdx from, const GraphEdge& edge) {
  std::optional<search_rules::StepCost> step = rule.evaluate(from, edge);
  if (step && !std::isfinite(step->cost)) return std::nullopt;
  return step;
}

struct CorridorNodeWorkspace {
  LabelArray<1> labels;
  KeyedMinHeap<NodeIdx> heap;

  size_t memory_bytes() const { return labels.memory_bytes() + heap.memory_bytes(); }
};

// A state of the turn-aware form: the previous node's id and the node.
struct TurnState {
  OsmId prev;
  NodeIdx node;
  friend bool operator==(const TurnState&, const TurnState&) = default;
};
struct TurnStateHash {
  size_t operator()(const TurnState& s) const {
    uint64_t x = uint64_t(s.prev) * 0x9E3779B97F4A7C15ull ^ (uint64_t(s.node) + 0x632BE59BD9B4E019ull);
    x ^= x >> 31;
    return size_t(x * 0xBF58476D1CE4E5B9ull);
  }
};
struct TurnStateInfo {
  double cost = unreached_cost;
  TurnState pred{};
  bool has_pred = false;
  bool closed = false;
};
// Among equal estimates the larger node comes out first, then the larger
// previous id.
struct TurnTieBreak {
  bool operator()(const TurnState& a, const TurnState& b) const {
    if (a.node != b.node) return a.node > b.node;
    return a.prev > b.prev;
  }
};

}  // namespace

CorridorGraph::CorridorGraph(std::vector<OsmId> osm_ids, std::vector<float> lats,
                             std::vector<float> lons,
                             std::vector<std::vector<GraphEdge>> adjacency,
                             std::vector<uint32_t> in_degree, std::vector<OsmTriple> turn_bans)
    : osm_ids_(std::move(osm_ids)),
      lats_(std::move(lats)),
      lons_(std::move(lons)),
      adjacency_(std::move(adjacency)),
      in_degree_(std::move(in_degree)),
      turn_bans_(std::move(turn_bans)) {
  assert(lats_.size() == osm_ids_.size());
  assert(lons_.size() == osm_ids_.size());
  assert(adjacency_.size() == osm_ids_.size());
  assert(in_degree_.size() == osm_ids_.size());
  const size_t n = std::min({osm_ids_.size(), lats_.size(), lons_.size(), adjacency_.size(),
                             in_degree_.size(), size_t(invalid_node)});
  osm_ids_.resize(n);
  lats_.resize(n);
  lons_.resize(n);
  adjacency_.resize(n);
  in_degree_.resize(n);
  for (std::vector<GraphEdge>& edges : adjacency_) {
    assert(std::all_of(edges.begin(), edges.end(),
                       [n](const GraphEdge& e) { return e.target < n; }));
    std::erase_if(edges, [n](const GraphEdge& e) { return e.target >= n; });
  }
  std::sort(turn_bans_.begin(), turn_bans_.end());
}

PrivateIsland CorridorGraph::private_island_from(std::span<const std::vector<GraphEdge>> adjacency,
                                                 NodeIdx start) {
  if (start >= adjacency.size()) return {};
  return search_rules::walk_private_island(start, [&](NodeIdx u, auto&& visit) {
    // A target beyond the lists (never in a constructed graph) has no edges.
    if (u >= adjacency.size()) return;
    for (const GraphEdge& edge : adjacency[u]) {
      if (!visit(edge.access, edge.target)) return;
    }
  });
}

RouteSearchResult CorridorGraph::find_route(NodeIdx start, NodeIdx end,
                                            const RoutingProfile& profile,
                                            uint64_t max_steps) const {
  if (node_count() == 0) return RouteFindError::unreachable();
  if (start >= node_count() || end >= node_count()) return RouteFindError::unreachable();
  const uint64_t budget = std::clamp<uint64_t>(max_steps, 1, max_corridor_steps);
  if (turn_bans_.empty()) return find_route_by_node(start, end, profile, budget);
  return find_route_by_turn(start, end, profile, budget);
}

search_rules::EdgeRule CorridorGraph::edge_rule(NodeIdx start, NodeIdx end,
                                               const RoutingProfile& profile) const {
  return search_rules::EdgeRule(profile, private_island_from(adjacency_, start),
                                private_island_from(adjacency_, end));
}

search_rules::LowerBound CorridorGraph::lower_bound_to(NodeIdx target,
                                                       const RoutingProfile& profile) const {
  return search_rules::LowerBound(profile, double(lats_[target]), double(lons_[target]));
}

// Counts every entry taken, closed ones included, and checks the budget
// before handling an entry.
RouteSearchResult CorridorGraph::find_route_by_node(NodeIdx start, NodeIdx end,
                                                    const RoutingProfile& profile,
                                                    uint64_t budget) const {
  const search_rules::EdgeRule rule = edge_rule(start, end, profile);
  const search_rules::LowerBound h = lower_bound_to(end, profile);

  WorkspaceLease<CorridorNodeWorkspace> ws = take_workspace<CorridorNodeWorkspace>();
  LabelArray<1>& labels = ws->labels;
  auto& heap = ws->heap;
  labels.begin(node_count());
  heap.clear();
  labels.set(0, start, 0.0, invalid_node);
  heap.push(h(lats_[start], lons_[start]), start);

  uint64_t taken = 0;
  uint64_t settled = 0;
  while (!heap.empty()) {
    if (taken == budget) return RouteFindError::steps_exhausted(budget);
    const NodeIdx u = heap.pop().payload;
    ++taken;
    if (labels.closed(0, u)) continue;
    labels.close(0, u);
    ++settled;
    if (u == end) {
      std::optional<std::vector<NodeIdx>> path = search_rules::walk_parents(
          end, node_count(),
          [&](NodeIdx n) -> std::optional<NodeIdx> {
            const NodeIdx p = labels.parent(0, n);
            if (p == invalid_node) return std::nullopt;
            return p;
          },
          [&](NodeIdx n) { return n == start; }, [](NodeIdx n) { return n; });
      if (!path) return RouteFindError::unreachable();
      return FoundRoute{std::move(*path), labels.cost(0, end), taken, settled};
    }
    const double g = labels.cost(0, u);
    for (const GraphEdge& edge : adjacency_[u]) {
      const std::optional<search_rules::StepCost> step = corridor_step(rule, u, edge);
      if (!step) continue;
      const double candidate = (g + double(step->cost)) + step->penalty;
      const NodeIdx v = edge.target;
      if (labels.cost(0, v) > candidate) {
        labels.set(0, v, candidate, u);
        heap.push(candidate + h(lats_[v], lons_[v]), v);
      }
    }
  }
  return RouteFindError::unreachable();
}

// Counts expansions only; the budget is checked after each expansion.
RouteSearchResult CorridorGraph::find_route_by_turn(NodeIdx start, NodeIdx end,
                                                    const RoutingProfile& profile,
                                                    uint64_t budget) const {
  const search_rules::EdgeRule rule = edge_rule(start, end, profile);
  const search_rules::LowerBound h = lower_bound_to(end, profile);

  std::unordered_map<TurnState, TurnStateInfo, TurnStateHash> states;
  KeyedMinHeap<TurnState, TurnTieBreak> heap;
  const TurnState root{no_previous_id, start};
  states[root].cost = 0.0;
  heap.push(h(lats_[start], lons_[start]), root);

  uint64_t expanded = 0;
  while (!heap.empty()) {
    const auto [estimate, state] = heap.pop();
    const NodeIdx u = state.node;
    auto it = states.find(state);
    const double g = it == states.end() ? unreached_cost : it->second.cost;
    if (!std::isfinite(g) || g == unreached_cost) continue;
    if (std::fabs(g + h(lats_[u], lons_[u]) - estimate) > stale_estimate_tolerance) continue;
    if (it->second.closed) continue;
    it->second.closed = true;

    if (u == end) {
      std::optional<std::vector<NodeIdx>> path = search_rules::walk_parents(
          state, states.size(),
          [&](const TurnState& s) -> std::optional<TurnState> {
            const TurnStateInfo& info = states.at(s);
            if (!info.has_pred) return std::nullopt;
            return info.pred;
          },
          [&](const TurnState& s) { return s == root; },
          [](const TurnState& s) { return s.node; });
      if (!path) return RouteFindError::unreachable();
      return FoundRoute{std::move(*path), g, expanded + 1, expanded + 1};
    }

    ++expanded;
    const OsmId u_id = osm_ids_[u];
    for (const GraphEdge& edge : adjacency_[u]) {
      const std::optional<search_rules::StepCost> step = corridor_step(rule, u, edge);
      if (!step) continue;
      const NodeIdx v = edge.target;
      if (std::binary_search(turn_bans_.begin(), turn_bans_.end(),
                             OsmTriple{state.prev, u_id, osm_ids_[v]})) {
        continue;
      }
      const double candidate = (g + double(step->cost)) + step->penalty;
      const TurnState next{u_id, v};
      TurnStateInfo& info = states[next];
      if (info.cost > candidate) {
        info.cost = candidate;
        info.pred = state;
        info.has_pred = true;
        heap.push(candidate + h(lats_[v], lons_[v]), next);
      }
    }
    if (expanded == budget) {
      if (!heap.empty()) return RouteFindError::steps_exhausted(budget);
      return RouteFindError::unreachable();
    }
  }
  return RouteFindError::unreachable();
}

bool CorridorGraph::touches_only_mainline(NodeIdx n) const {
  for (const GraphEdge& edge : adjacency_[n]) {
    if (!is_mainline(edge)) return false;
  }
  for (NodeIdx m = 0; m < node_count(); ++m) {
    if (m == n) continue;
    for (const GraphEdge& edge : adjacency_[m]) {
      if (edge.target == n && !is_mainline(edge)) return false;
    }
  }
  return true;
}

std::optional<NodeSnap> CorridorGraph::snap_station(const ChargingStation& station,
                                                    double max_distance_m) const {
  const HaversineFrom from(station.lat, station.lon);
  // Pass 1 leaves out nodes that touch only motorway-class roads; pass 2
  // takes any routable node. The costly mainline test runs only for a node
  // that would beat the best so far.
  for (const bool skip_mainline : {true, false}) {
    std::optional<NodeSnap> best;
    for (NodeIdx n = 0; n < node_count(); ++n) {
      if (!is_routable(n)) continue;
      const double d = from.distance_m(double(lats_[n]), double(lons_[n]));
      if (!(d <= max_distance_m)) continue;
      if (best && !(d < best->distance_m)) continue;
      if (skip_mainline && touches_only_mainline(n)) continue;
      best = NodeSnap{n, d};
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::optional<NodeIdx> CorridorGraph::snap_coord_routable(double lat_deg, double lon_deg,
                                                          double max_distance_m) const {
  const HaversineFrom from(lat_deg, lon_deg);
  std::optional<NodeSnap> best;
  for (NodeIdx n = 0; n < node_count(); ++n) {
    if (!is_routable(n)) continue;
    const double d = from.distance_m(double(lats_[n]), double(lons_[n]));
    if (d <= max_distance_m && (!best || d < best->distance_m)) best = NodeSnap{n, d};
  }
  if (!best) return std::nullopt;
  return best->node;
}

std::optional<GraphEdge> CorridorGraph::find_out_edge(NodeIdx from, NodeIdx to) const {
  if (from >= node_count()) return std::nullopt;
  for (const GraphEdge& edge : adjacency_[from]) {
    if (edge.target == to) return edge;
  }
  return std::nullopt;
}

std::vector<OsmId> CorridorGraph::path_osm_ids(std::span<const NodeIdx> path) const {
  std::vector<OsmId> ids;
  ids.reserve(path.size());
  for (NodeIdx n : path) ids.push_back(osm_ids_[n]);
  return ids;
}

// ---- RouteGraph ----

const MappedGraph* RouteGraph::mapped() const {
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
  for (EdgeIdx e : g.out_edges(from)) {
    if (g.edge_target(e) == to) return g.edge(e);
  }
  return std::nullopt;
}

std::vector<double> path_node_positions(const RouteGraph& graph, std::span<const NodeIdx> path) {
  std::vector<double> positions;
  positions.reserve(path.size() * 2);
  for (NodeIdx n : path) {
    positions.push_back(double(graph.node_lon_deg(n)));
    positions.push_back(double(graph.node_lat_deg(n)));
  }
  return positions;
}

}  // namespace velmora_routing
