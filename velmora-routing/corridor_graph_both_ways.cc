// The bidirectional form of the corridor graph search: A* forward from the
// start over out-edges (keys cost + bound to the end) and backward from the
// end over in-edges (keys cost + bound to the start), one step at a time
// from the queue with the smaller top key (the forward one on equal keys).
// A node closed on one side that the other side has closed, or an edge
// reaching a node the other side has closed, is a meeting; the search ends
// when neither top key is below the best meeting's total.
#include <algorithm>
#include <cmath>
#include <optional>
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

// One search from both ends: the two sides' labels and queues, the best
// meeting so far and the entries taken.
class BothWaysSearch {
 public:
  BothWaysSearch(const CorridorGraph& graph, const search_rules::CorridorStepRule& rule,
                 const search_rules::LowerBound (&bounds)[2], CorridorBothWaysWorkspace& ws)
      : graph_(graph), rule_(rule), bounds_(bounds), labels_(ws.labels), heaps_(ws.heaps) {}

  // Empties the workspace and puts each side's root in its queue.
  void seed(NodeIdx start, NodeIdx end) {
    labels_.begin(graph_.node_count());
    for (auto& heap : heaps_) heap.clear();
    labels_.set(fwd, start, 0.0, invalid_node);
    heaps_[fwd].push(bounds_[fwd](graph_.lat_deg(start), graph_.lon_deg(start)), start);
    labels_.set(bwd, end, 0.0, invalid_node);
    heaps_[bwd].push(bounds_[bwd](graph_.lat_deg(end), graph_.lon_deg(end)), end);
  }

  // Takes entries until neither top key is below the best meeting, both
  // queues are empty or `budget` entries are taken. False when a stop was
  // requested.
  bool run(const RoutingProfile& profile, uint64_t budget) {
    while (taken_ < budget) {
      if (search_stop_due(profile, taken_)) return false;
      const double top_f = heaps_[fwd].empty() ? unreached_cost : heaps_[fwd].top_key();
      const double top_b = heaps_[bwd].empty() ? unreached_cost : heaps_[bwd].top_key();
      if (top_f >= best_ && top_b >= best_) break;
      if (!heaps_[fwd].empty() && top_f <= top_b) {
        step(fwd);
      } else if (!heaps_[bwd].empty()) {
        step(bwd);
      } else {
        break;
      }
    }
    return true;
  }

  const LabelArray<2>& labels() const { return labels_; }
  double best() const { return best_; }
  NodeIdx meeting() const { return meeting_; }
  uint64_t taken() const { return taken_; }

 private:
  void meet(NodeIdx n, double total) {
    if (total < best_) {
      best_ = total;
      meeting_ = n;
    }
  }

  // Offers `v` the cost `candidate` with parent `u` on side `way`.
  void offer(size_t way, NodeIdx u, NodeIdx v, double candidate) {
    if (!(labels_.cost(way, v) > candidate)) return;
    labels_.set(way, v, candidate, u);
    heaps_[way].push(candidate + bounds_[way](graph_.lat_deg(v), graph_.lon_deg(v)), v);
    if (labels_.closed(1 - way, v)) meet(v, candidate + labels_.cost(1 - way, v));
  }

  // Takes the top of side `way`'s queue and, unless it is closed already,
  // closes it and offers its neighbours on that side.
  void step(size_t way) {
    const NodeIdx u = heaps_[way].pop().payload;
    ++taken_;
    if (labels_.closed(way, u)) return;
    labels_.close(way, u);
    const double g = labels_.cost(way, u);
    if (labels_.closed(1 - way, u)) meet(u, g + labels_.cost(1 - way, u));
    if (way == fwd) {
      for (EdgeIdx e : graph_.out_edges(u)) {
        const std::optional<search_rules::StepCost> s = rule_(u, graph_.search_edge(e));
        if (s) offer(fwd, u, graph_.edge_target(e), (g + double(s->cost)) + s->penalty);
      }
    } else {
      for (EdgeIdx i : graph_.in_edges(u)) {
        const NodeIdx v = graph_.in_edge_source(i);
        const std::optional<search_rules::StepCost> s = rule_(v, graph_.search_edge(graph_.in_edge_id(i)));
        if (s) offer(bwd, u, v, (g + double(s->cost)) + s->penalty);
      }
    }
  }

  const CorridorGraph& graph_;
  const search_rules::CorridorStepRule& rule_;
  const search_rules::LowerBound (&bounds_)[2];
  LabelArray<2>& labels_;
  KeyedMinHeap<NodeIdx, LowerNodeFirst> (&heaps_)[2];
  double best_ = unreached_cost;
  NodeIdx meeting_ = invalid_node;
  uint64_t taken_ = 0;
};

// The route through `meeting`: forward parents from the meeting back to the
// start, then backward parents on to the end; repeated nodes in a row count
// once. None when the forward chain breaks off or runs longer than the graph.
std::optional<std::vector<NodeIdx>> join_at_meeting(const LabelArray<2>& labels, NodeIdx start, NodeIdx end,
                                                    NodeIdx meeting, uint32_t node_count) {
  std::vector<NodeIdx> path;
  NodeIdx cur = meeting;
  path.push_back(cur);
  while (cur != start) {
    if (labels.parent(fwd, cur) == invalid_node || path.size() > node_count) return std::nullopt;
    cur = labels.parent(fwd, cur);
    path.push_back(cur);
  }
  std::reverse(path.begin(), path.end());
  cur = meeting;
  while (cur != end && labels.parent(bwd, cur) != invalid_node && path.size() <= 2 * size_t(node_count)) {
    cur = labels.parent(bwd, cur);
    path.push_back(cur);
  }
  if (path.back() != end) path.push_back(end);
  path.erase(std::unique(path.begin(), path.end()), path.end());
  return path;
}

}  // namespace

RouteSearchResult CorridorGraph::find_route_both_ways(NodeIdx start, NodeIdx end, const RoutingProfile& profile,
                                                      const search_rules::CorridorStepRule& rule,
                                                      uint64_t budget) const {
  const search_rules::LowerBound bounds[2] = {lower_bound_to(end, profile), lower_bound_to(start, profile)};
  WorkspaceLease<CorridorBothWaysWorkspace> ws = take_workspace<CorridorBothWaysWorkspace>();
  BothWaysSearch search(*this, rule, bounds, *ws);
  search.seed(start, end);
  if (!search.run(profile, budget)) return RouteFindError::stopped();
  const double best = search.best();
  if (search.meeting() == invalid_node || !std::isfinite(best) || best >= unreached_cost) {
    return RouteFindError::unreachable();
  }
  std::optional<std::vector<NodeIdx>> path =
      join_at_meeting(search.labels(), start, end, search.meeting(), node_count());
  if (!path) return RouteFindError::unreachable();
  return FoundRoute{std::move(*path), best, search.taken(), search.taken()};
}

}  // namespace velmora_routing
