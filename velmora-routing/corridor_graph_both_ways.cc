// The bidirectional form of the corridor graph search: A* forward from the
// start over out-edges (keys cost + bound to the end) and backward from the
// end over in-edges (keys cost + bound to the start), one step at a time
// from the queue with the smaller top key (the forward one on equal keys).
// A node closed on one side that the other side has closed, or an edge
// reaching a node the other side has closed, is a meeting; the search ends
// when neither top key is below the best meeting's total.
#include <algorithm>
#include <cmath>
#include <vector>

#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/corridor_step_rule.h"
#include "velmora-routing/search_heap.h"
#include "velmora-routing/search_workspace.h"

namespace velmora_routing {
namespace {

constexpr size_t fwd = 0;
constexpr size_t bwd = 1;

// Among equal keys the lower node comes out first.
struct LowerNodeFirst {
  bool operator()(NodeIdx a, NodeIdx b) const { return a < b; }
};

struct CorridorBothWaysWorkspace {
  LabelArray<2> labels;  // way 0 forward, way 1 backward
  KeyedMinHeap<NodeIdx, LowerNodeFirst> heaps[2];

  size_t memory_bytes() const {
    return labels.memory_bytes() + heaps[0].memory_bytes() + heaps[1].memory_bytes();
  }
};

}  // namespace

RouteSearchResult CorridorGraph::find_route_both_ways(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                                      const search_rules::CorridorStepRule& rule,
                                                      uint64_t budget) const {
  const search_rules::LowerBound bounds[2] = {lower_bound_to(end, profile), lower_bound_to(start, profile)};
  WorkspaceLease<CorridorBothWaysWorkspace> ws = take_workspace<CorridorBothWaysWorkspace>();
  LabelArray<2>& labels = ws->labels;
  labels.begin(node_count());
  for (auto& heap : ws->heaps) heap.clear();
  labels.set(fwd, start, 0.0, invalid_node);
  ws->heaps[fwd].push(bounds[fwd](a_.lats[start], a_.lons[start]), start);
  labels.set(bwd, end, 0.0, invalid_node);
  ws->heaps[bwd].push(bounds[bwd](a_.lats[end], a_.lons[end]), end);

  double best = unreached_cost;
  NodeIdx meeting = invalid_node;
  uint64_t taken = 0;
  auto meet = [&](NodeIdx n, double total) {
    if (total < best) {
      best = total;
      meeting = n;
    }
  };
  // Offers `v` the cost `candidate` with parent `u` on side `way`.
  auto offer = [&](size_t way, NodeIdx u, NodeIdx v, double candidate) {
    if (!(labels.cost(way, v) > candidate)) return;
    labels.set(way, v, candidate, u);
    ws->heaps[way].push(candidate + bounds[way](a_.lats[v], a_.lons[v]), v);
    if (labels.closed(1 - way, v)) meet(v, candidate + labels.cost(1 - way, v));
  };
  auto step = [&](size_t way) {
    const NodeIdx u = ws->heaps[way].pop().payload;
    ++taken;
    if (labels.closed(way, u)) return;
    labels.close(way, u);
    const double g = labels.cost(way, u);
    if (labels.closed(1 - way, u)) meet(u, g + labels.cost(1 - way, u));
    if (way == fwd) {
      for (EdgeIdx e : out_edges(u)) {
        const std::optional<search_rules::StepCost> s = rule(u, search_edge(e));
        if (s) offer(fwd, u, a_.head[e], (g + double(s->cost)) + s->penalty);
      }
    } else {
      for (EdgeIdx i : in_edges(u)) {
        const NodeIdx v = in_source_[i];
        const std::optional<search_rules::StepCost> s = rule(v, search_edge(in_edge_[i]));
        if (s) offer(bwd, u, v, (g + double(s->cost)) + s->penalty);
      }
    }
  };

  while (taken < budget) {
    if (search_stop_due(profile, taken)) return RouteFindError::stopped();
    const double top_f = ws->heaps[fwd].empty() ? unreached_cost : ws->heaps[fwd].top_key();
    const double top_b = ws->heaps[bwd].empty() ? unreached_cost : ws->heaps[bwd].top_key();
    if (top_f >= best && top_b >= best) break;
    if (!ws->heaps[fwd].empty() && top_f <= top_b) {
      step(fwd);
    } else if (!ws->heaps[bwd].empty()) {
      step(bwd);
    } else {
      break;
    }
  }
  if (meeting == invalid_node || !std::isfinite(best) || best >= unreached_cost) {
    return RouteFindError::unreachable();
  }

  // Forward parents from the meeting back to the start, then backward
  // parents on to the end; repeated nodes in a row count once.
  std::vector<NodeIdx> path;
  NodeIdx cur = meeting;
  path.push_back(cur);
  while (cur != start) {
    if (labels.parent(fwd, cur) == invalid_node || path.size() > node_count()) return RouteFindError::unreachable();
    cur = labels.parent(fwd, cur);
    path.push_back(cur);
  }
  std::reverse(path.begin(), path.end());
  cur = meeting;
  while (cur != end && labels.parent(bwd, cur) != invalid_node && path.size() <= 2 * size_t(node_count())) {
    cur = labels.parent(bwd, cur);
    path.push_back(cur);
  }
  if (path.back() != end) path.push_back(end);
  path.erase(std::unique(path.begin(), path.end()), path.end());
  return FoundRoute{std::move(path), best, taken, taken};
}

}  // namespace velmora_routing
