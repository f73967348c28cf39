// The route search of a corridor graph: one-directional A* over nodes, or
// over (previous node id, node) states when the graph has turn bans (the
// bidirectional form is in corridor_graph_both_ways.cc). All take their
// scratch from the workspace pool.
#include "velmora-routing/corridor_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "velmora-routing/corridor_step_rule.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/search_heap.h"
#include "velmora-routing/search_rules.h"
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

// States are keyed by an OpenStreetMap id, which a label array cannot index,
// so they live in a hash map; the map keeps its buckets between searches.
struct CorridorTurnWorkspace {
  using StateMap = std::unordered_map<TurnState, TurnStateInfo, TurnStateHash>;
  StateMap states;
  KeyedMinHeap<TurnState, TurnTieBreak> heap;

  // The map's buckets and nodes (entry, next pointer and cached hash each).
  size_t memory_bytes() const {
    const size_t node_bytes = sizeof(StateMap::value_type) + 2 * sizeof(void*);
    return states.bucket_count() * sizeof(void*) + states.size() * node_bytes + heap.memory_bytes();
  }
};

}  // namespace

RouteSearchResult CorridorGraph::find_route(NodeIdx start, NodeIdx end,
                                            const RoutingProfile& profile,
                                            uint64_t max_steps) const {
  return find_route(start, end, profile, max_steps, CorridorSearchOptions{});
}

RouteSearchResult CorridorGraph::find_route(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                            uint64_t max_steps, const CorridorSearchOptions& options) const {
  if (node_count() == 0) return RouteFindError::unreachable();
  if (start >= node_count() || end >= node_count()) return RouteFindError::unreachable();
  const uint64_t budget = std::clamp<uint64_t>(max_steps, 1, max_corridor_steps);
  const search_rules::CorridorStepRule rule = step_rule(start, end, profile, options.access_rules);
  if (!a_.turn_bans.empty()) {
    return find_route_by_turn(start, end, profile, rule, options.approach.value_or(no_previous_id), budget);
  }
  if (options.bidirectional) return find_route_both_ways(start, end, profile, rule, budget);
  return find_route_by_node(start, end, profile, rule, budget);
}

search_rules::CorridorStepRule CorridorGraph::step_rule(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                                        bool access_rules) const {
  if (!access_rules) return search_rules::CorridorStepRule(profile, std::nullopt);
  return search_rules::CorridorStepRule(
      profile, search_rules::EdgeRule(profile, private_island_from(start), private_island_from(end)));
}

search_rules::LowerBound CorridorGraph::lower_bound_to(NodeIdx target,
                                                       const RoutingProfile& profile) const {
  return search_rules::LowerBound(profile, double(a_.lats[target]), double(a_.lons[target]));
}

// Counts every entry taken, closed ones included, and checks the budget
// before handling an entry.
RouteSearchResult CorridorGraph::find_route_by_node(NodeIdx start, NodeIdx end,
                                                    const RoutingProfile& profile,
                                                    const search_rules::CorridorStepRule& rule,
                                                    uint64_t budget) const {
  const search_rules::LowerBound h = lower_bound_to(end, profile);

  WorkspaceLease<CorridorNodeWorkspace> ws = take_workspace<CorridorNodeWorkspace>();
  LabelArray<1>& labels = ws->labels;
  auto& heap = ws->heap;
  labels.begin(node_count());
  heap.clear();
  labels.set(0, start, 0.0, invalid_node);
  heap.push(h(a_.lats[start], a_.lons[start]), start);

  uint64_t taken = 0;
  uint64_t settled = 0;
  while (!heap.empty()) {
    if (taken == budget) return RouteFindError::steps_exhausted(budget);
    if (search_stop_due(profile, taken)) return RouteFindError::stopped();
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
    for (EdgeIdx e : out_edges(u)) {
      const SearchEdge edge = search_edge(e);
      const std::optional<search_rules::StepCost> step = rule(u, edge);
      if (!step) continue;
      const double candidate = (g + double(step->cost)) + step->penalty;
      const NodeIdx v = edge.target;
      if (labels.cost(0, v) > candidate) {
        labels.set(0, v, candidate, u);
        heap.push(candidate + h(a_.lats[v], a_.lons[v]), v);
      }
    }
  }
  return RouteFindError::unreachable();
}

// Counts expansions only; the budget is checked after each expansion.
RouteSearchResult CorridorGraph::find_route_by_turn(NodeIdx start, NodeIdx end,
                                                    const RoutingProfile& profile,
                                                    const search_rules::CorridorStepRule& rule,
                                                    OsmId approach, uint64_t budget) const {
  const search_rules::LowerBound h = lower_bound_to(end, profile);

  WorkspaceLease<CorridorTurnWorkspace> ws = take_workspace<CorridorTurnWorkspace>();
  CorridorTurnWorkspace::StateMap& states = ws->states;
  auto& heap = ws->heap;
  heap.clear();
  // The states go when the search ends (before the lease gives the
  // workspace back): an idle workspace keeps only the map's buckets.
  struct ClearOnExit {
    CorridorTurnWorkspace::StateMap& states;
    ~ClearOnExit() { states.clear(); }
  } clear_on_exit{states};
  const TurnState root{approach, start};
  states[root].cost = 0.0;
  heap.push(h(a_.lats[start], a_.lons[start]), root);

  uint64_t expanded = 0;
  while (!heap.empty()) {
    const auto [estimate, state] = heap.pop();
    const NodeIdx u = state.node;
    auto it = states.find(state);
    const double g = it == states.end() ? unreached_cost : it->second.cost;
    if (!std::isfinite(g) || g == unreached_cost) continue;
    if (std::fabs(g + h(a_.lats[u], a_.lons[u]) - estimate) > stale_estimate_tolerance) continue;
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

    if (search_stop_due(profile, expanded)) return RouteFindError::stopped();
    ++expanded;
    const OsmId u_id = a_.osm_ids[u];
    for (EdgeIdx e : out_edges(u)) {
      const SearchEdge edge = search_edge(e);
      const std::optional<search_rules::StepCost> step = rule(u, edge);
      if (!step) continue;
      const NodeIdx v = edge.target;
      if (std::binary_search(a_.turn_bans.begin(), a_.turn_bans.end(),
                             OsmTriple{state.prev, u_id, a_.osm_ids[v]})) {
        continue;
      }
      const double candidate = (g + double(step->cost)) + step->penalty;
      const TurnState next{u_id, v};
      TurnStateInfo& info = states[next];
      if (info.cost > candidate) {
        info.cost = candidate;
        info.pred = state;
        info.has_pred = true;
        heap.push(candidate + h(a_.lats[v], a_.lons[v]), next);
      }
    }
    if (expanded == budget) {
      if (!heap.empty()) return RouteFindError::steps_exhausted(budget);
      return RouteFindError::unreachable();
    }
  }
  return RouteFindError::unreachable();
}

}  // namespace velmora_routing
