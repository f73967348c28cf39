// Rules every route search shares (the mapped-graph router and the corridor
// graph search): the edge-cost rule with the restricted-access classes and
// their private islands, and the bounded parent walk (the lower bound is in
// search_lower_bound.h). Internal to the routing engine.
//
// Plain functions and small value types; safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "velmora-routing/constants.h"
#include "velmora-routing/graph_types.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"
#include "velmora-routing/search_lower_bound.h"

namespace velmora_routing::search_rules {

// Penalty factor of restricted-access edges away from the islands: such an
// edge costs ten times its profile cost.
inline constexpr double restricted_access_penalty_factor = 9.0;

// True when a profile cost admits the edge at all (NaN never does).
inline bool cost_is_usable(float cost) { return cost < forbidden_edge_cost; }

// The access rule for an edge of class `access` with profile cost `cost`:
// the penalty to add, or nullopt when the edge is excluded. `is_terminus()`
// says whether the edge touches the start's or the end's private island; it
// is asked only for classes 1 to 4.
//   0: no penalty; 1-3: 9 x cost unless terminus; 4: only as terminus;
//   5-7: never.
template <class IsTerminus>
inline std::optional<double> access_penalty(uint8_t access, float cost, IsTerminus&& is_terminus) {
  if (access == 0) return 0.0;
  if (access >= 5) return std::nullopt;
  const bool terminus = is_terminus();
  if (access == 4) {
    if (terminus) return 0.0;
    return std::nullopt;
  }
  if (terminus) return 0.0;
  return restricted_access_penalty_factor * double(cost);
}

// The private island of `start`: depth-first over edges of access class 1
// to 4, cut as soon as it holds `private_island_limit` nodes (tested before
// each pop and after each addition). `for_each_out_edge(node, visit)` calls
// `visit(access, target)` for the node's out-edges in order and stops when
// `visit` returns false.
template <class ForEachOutEdge>
PrivateIsland walk_private_island(NodeIdx start, ForEachOutEdge&& for_each_out_edge) {
  PrivateIsland island;
  island.insert(start);
  std::vector<NodeIdx> stack{start};
  while (!stack.empty() && island.size() < private_island_limit) {
    const NodeIdx node = stack.back();
    stack.pop_back();
    for_each_out_edge(node, [&](uint8_t access, NodeIdx target) {
      if (access >= 1 && access <= 4 && island.insert(target).second) {
        stack.push_back(target);
        if (island.size() >= private_island_limit) return false;
      }
      return true;
    });
  }
  return island;
}

inline bool touches_island(const PrivateIsland& start_island, const PrivateIsland& end_island,
                           NodeIdx from, NodeIdx to) {
  return start_island.count(from) != 0 || start_island.count(to) != 0 ||
         end_island.count(from) != 0 || end_island.count(to) != 0;
}

// The cost of one edge under the profile and the access rule.
struct StepCost {
  float cost;      // the profile's cost
  double penalty;  // access penalty, 0 on public roads and terminus edges
};

// The edge-cost rule of one search: the profile's cost, forbidden edges left
// out, and the access classes judged against the private islands of start
// and end. The profile must outlive the rule.
class EdgeRule {
 public:
  EdgeRule(const RoutingProfile& profile, PrivateIsland start_island, PrivateIsland end_island)
      : profile_(profile),
        start_island_(std::move(start_island)),
        end_island_(std::move(end_island)) {}

  // The step cost of `edge` (a GraphEdge or SearchEdge) leaving `from`, or
  // nullopt when it is excluded.
  // Inlined into the relaxation loops, which call it for every edge.
  template <class Edge>
  [[gnu::always_inline]] std::optional<StepCost> evaluate(NodeIdx from, const Edge& edge) const {
    return judge(from, edge.target, edge.access, profile_.compute_cost(edge));
  }

  // search_stop_due (router.h) for the rule's profile.
  bool stop_due(uint64_t steps) const { return (steps & 4095) == 0 && profile_.stop_requested(); }

 private:
  std::optional<StepCost> judge(NodeIdx from, NodeIdx to, uint8_t access, float cost) const {
    if (!cost_is_usable(cost)) return std::nullopt;
    const std::optional<double> penalty = access_penalty(
        access, cost, [&] { return touches_island(start_island_, end_island_, from, to); });
    if (!penalty) return std::nullopt;
    return StepCost{cost, *penalty};
  }

  const RoutingProfile& profile_;
  PrivateIsland start_island_;
  PrivateIsland end_island_;
};

// Follows `parent_of` from `from` until `is_root` holds, collecting the
// nodes of the visited states (root included) in path order. The walk is
// bounded by `state_count` steps; nullopt when the chain is broken (a
// missing parent) or longer than that.
template <class State, class ParentOf, class IsRoot, class NodeOf>
std::optional<std::vector<NodeIdx>> walk_parents(State from, uint64_t state_count,
                                                 ParentOf&& parent_of, IsRoot&& is_root,
                                                 NodeOf&& node_of) {
  std::vector<NodeIdx> path;
  State state = from;
  for (uint64_t walked = 0;; ++walked) {
    path.push_back(node_of(state));
    if (is_root(state)) break;
    if (walked >= state_count) return std::nullopt;
    std::optional<State> parent = parent_of(state);
    if (!parent) return std::nullopt;
    state = *parent;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace velmora_routing::search_rules
