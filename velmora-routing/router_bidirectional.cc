// The bidirectional A* search, for graphs without turn-restriction data.
//
// A forward search from the start (keys cost + h(node, end)) and a backward
// search from the end over in-edges (keys cost + h(node, start)) alternate by
// the smaller top key. A node closed in one direction that has a cost in the
// other is a meeting candidate; the search stops when the best meeting total
// is at most either top key, or 1,200,000 steps after the first meeting, or
// when the step budget runs out.
//
// Once a meeting is known, a node taken in one direction is closed but not
// expanded when its cost plus a lower bound of its rest to that direction's
// goal exceeds the best meeting mu (by a small margin, prune_margin). The
// rest bound is the other direction's cost when that direction has closed
// the node, else the other direction's top key less its bound at the node.
// Without this, each direction explores the whole cone its own key allows
// before the stop rule holds, about twice the nodes of a one-directional
// search.
//
// Why this is exact. Both bounds are consistent (an edge costs at least its
// great-circle length priced at the profile's cheapest rate, and the bound is
// that rate times the great-circle distance). Call a route "cheap" when it
// costs less than the current mu; mu only falls, so a route that stops being
// cheap never is again. Claim: every node x on a cheap route P that a
// direction has closed got there its least cost from that direction's root
// along the part of P on its side, and was expanded. The least cost reaches
// x along P's part: the node of P before x (forwards) lies on a cheap route,
// so by induction along P it was closed with its least cost and expanded
// before x was taken (its key is at most x's key by consistency), which
// offered x that cost. x was not pruned: if the other direction had closed
// x, the meeting at x already set mu to at most cost(P), not cheap; else
// the other direction's heap holds, for the rest of P from x, a node with
// key at most (its least cost) + (its bound) <= cost of the rest of P from x
// + h_other(x) (consistency), so top - h_other(x) <= rest of P, and the
// pruning test cost + rest bound <= cost(P) < mu fails. (A stale top key is
// only smaller, which weakens the test; an empty heap means the other
// direction has closed everything it can reach, including all of P on its
// side, and then it met P already.) This takes the bounds as exactly
// consistent; prune_margin below covers their rounding.
// Stop rule, either top key: take a cheap route P. If every node of P were
// closed forward, end would be, and closing it met the backward root (cost
// 0), so mu <= cost(P). Otherwise the first node of P not closed forward is
// the start or has a closed, expanded predecessor on P with its least cost,
// so it sits in the forward heap with a key at most its cost along P plus
// its bound, which is at most cost(P): the forward top is below mu. The same
// holds backwards. So once mu is at most either top, no cheap route is left;
// waiting for both tops searched on for nothing.

#include <fmt/format.h>

#include "common/log.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/router_internal.h"
#include "velmora-routing/search_heap.h"
#include "velmora-routing/search_workspace.h"

namespace velmora_routing::router {
namespace {

constexpr const char* log_target = "velmora_routing::router";
// Steps allowed after the first meeting to prove the best route optimal.
constexpr uint64_t post_meeting_step_limit = 1'200'000;

// The bounds are consistent only up to the rounding of stored positions
// (32-bit degrees, some decimetres) and lengths (decimetres), and the rest
// bound adds that rounding up along a route: a node is pruned only when its
// bound clears the best meeting by this share of it. Without the margin, 19
// of 10,000 random car-short routes on Andorra came out 0.2 m long; with
// it, none of 10,000 per profile differs from Dijkstra's (stop_rule_check).
constexpr double prune_margin = 1e-3;

constexpr size_t fwd = 0;
constexpr size_t bwd = 1;

struct BidirectionalWorkspace {
  LabelArray<2, true> labels;  // way 0 forward, way 1 backward
  KeyedMinHeap<NodeIdx> heaps[2];

  size_t memory_bytes() const {
    return labels.memory_bytes() + heaps[0].memory_bytes() + heaps[1].memory_bytes();
  }
};

using Labels = LabelArray<2, true>;
using Heap = KeyedMinHeap<NodeIdx>;

// Offers `v` the cost `candidate` with parent `u` in `way`; the node's bound
// is computed the first time it is reached. Both ways' bounds need the
// cosine of the node's latitude (a libm call): the first way to reach the
// node leaves it in the other way's free bound slot.
template <class Bound>
inline void offer(Labels& labels, Heap& heap, size_t way, NodeIdx u, NodeIdx v, double candidate,
                  const MappedGraph& graph, const Bound& bound) {
  if (!labels.reached(way, v)) {
    if (!(candidate < unreached_cost)) return;
    const float lat = graph.node_lat_deg(v);
    const size_t other = 1 - way;
    const bool other_reached = labels.reached(other, v);
    const double cos_lat =
        other_reached ? labels.scratch(way, v) : HaversineFrom::cos_lat(double(lat));
    const double b = bound(lat, graph.node_lon_deg(v), cos_lat);
    labels.reach(way, v, candidate, u, b);
    if (!other_reached) labels.set_scratch(other, v, cos_lat);
    heap.push(candidate + b, v);
  } else if (candidate < labels.cost(way, v)) {
    labels.set(way, v, candidate, u);
    heap.push(candidate + labels.bound(way, v), v);
  }
}

// A lower bound of the cost from `u` (closed in `way`) to that way's goal,
// for pruning: the other way's cost when it has closed u; otherwise the other
// way's top key less its bound at u (the other way reaches u at no less
// than that key). `other_bound` is the other way's bound. See the file
// comment for why a node with cost + this bound at least the best meeting
// need not be expanded.
template <class Bound>
inline double rest_bound(const Labels& labels, const Heap (&heaps)[2], size_t way, NodeIdx u,
                         const MappedGraph& graph, const Bound& other_bound) {
  const size_t other = 1 - way;
  if (labels.closed(other, u)) return labels.cost(other, u);
  if (heaps[other].empty()) return unreached_cost;
  const double h_other =
      labels.reached(other, u)
          ? labels.bound(other, u)
          : other_bound(graph.node_lat_deg(u), graph.node_lon_deg(u), labels.scratch(other, u));
  return heaps[other].top_key() - h_other;
}

// The nodes of the parent chain of `way` that ends at `node`, root first.
std::optional<std::vector<NodeIdx>> chain_to(const Labels& labels, size_t way,
                                             NodeIdx node, uint32_t node_count) {
  return search_rules::walk_parents(
      node, node_count,
      [&](NodeIdx n) -> std::optional<NodeIdx> { return labels.parent(way, n); },
      [&](NodeIdx n) { return labels.parent(way, n) == invalid_node; },
      [](NodeIdx n) { return n; });
}

// Empties the workspace for `graph` and puts each way's root in its heap.
inline void seed_search(BidirectionalWorkspace& ws, const MappedGraph& graph, NodeIdx start, NodeIdx end,
                        const search_rules::LowerBound& h_to_end, const search_rules::LowerBound& h_to_start) {
  ws.labels.begin(graph.node_count());
  ws.heaps[fwd].clear();
  ws.heaps[bwd].clear();
  offer(ws.labels, ws.heaps[fwd], fwd, invalid_node, start, 0.0, graph, h_to_end);
  offer(ws.labels, ws.heaps[bwd], bwd, invalid_node, end, 0.0, graph, h_to_start);
}

// The next pop is one of the two tops: start loading their labels while the
// node just taken is handled.
inline void prefetch_tops(const Labels& labels, const Heap (&heaps)[2], const MappedGraph& graph) {
  if (!heaps[fwd].empty()) {
    labels.prefetch(heaps[fwd].top());
    graph.prefetch_node(heaps[fwd].top());
  }
  if (!heaps[bwd].empty()) {
    labels.prefetch(heaps[bwd].top());
    graph.prefetch_in_edges(heaps[bwd].top());
  }
}

// Offers each head of an out-edge of `u`, closed forward at cost `g`, its
// cost through u.
inline void expand_forward(Labels& labels, Heap& heap, const MappedGraph& graph, const search_rules::EdgeRule& rule,
                           NodeIdx u, double g, const search_rules::LowerBound& h_to_end) {
  const EdgeRange out = graph.out_edges(u);
  for (EdgeIdx e : out) {
    const NodeIdx v = graph.edge_target(e);
    labels.prefetch(v);
    graph.prefetch_node(v);
  }
  for (EdgeIdx e : out) {
    const SearchEdge edge = graph.search_edge(e);
    const std::optional<detail::StepCost> step = rule.evaluate(u, edge);
    if (!step) continue;
    offer(labels, heap, fwd, u, edge.target, (g + double(step->cost)) + step->penalty, graph, h_to_end);
  }
}

// Offers each tail of an in-edge of `u`, closed backward at cost `g`, its
// cost through u.
inline void expand_backward(Labels& labels, Heap& heap, const MappedGraph& graph, const search_rules::EdgeRule& rule,
                            NodeIdx u, double g, const search_rules::LowerBound& h_to_start) {
  const UnalignedSpan<InEdge> in_edges = graph.in_edges(u);
  for (const InEdge in : in_edges) {
    labels.prefetch(in.source);
    graph.prefetch_edge(in.edge);
    graph.prefetch_node(in.source);
  }
  for (const InEdge in : in_edges) {
    const SearchEdge edge = graph.search_edge(in.edge);
    const std::optional<detail::StepCost> step = rule.evaluate(in.source, edge);
    if (!step) continue;
    offer(labels, heap, bwd, u, in.source, (g + double(step->cost)) + step->penalty, graph, h_to_start);
  }
}

[[gnu::cold, gnu::noinline]] void log_step_limit(uint64_t max_steps) {
  LOG_INFO(log_target, fmt::format("Route search hit step limit ({} steps)", max_steps));
}

[[gnu::cold, gnu::noinline]] void log_post_meeting_stop(double best_total) {
  LOG_INFO(log_target,
           fmt::format("Bidirectional A*: stopping after {} post-meeting expansions (best "
                       "cost {:.1f})",
                       post_meeting_step_limit, best_total));
}

// Where the search loop left off.
struct SearchEnd {
  NodeIdx meeting;
  double best_total;
  uint64_t steps;
  uint64_t settled;
  bool budget_ran_out;
};

// The route of a finished search: the forward chain to the best meeting and
// the backward chain from it; without a meeting, the forward chain to `end`
// if the forward search reached it.
RouteSearchResult assemble_route(const Labels& labels, const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                 uint64_t max_steps, const SearchEnd& done) {
  const uint32_t n = graph.node_count();
  if (done.meeting != invalid_node && done.best_total < unreached_cost) {
    std::optional<std::vector<NodeIdx>> head = chain_to(labels, fwd, done.meeting, n);
    std::optional<std::vector<NodeIdx>> tail = chain_to(labels, bwd, done.meeting, n);
    if (!head || !tail || head->front() != start || tail->front() != end) {
      return RouteFindError::unreachable();
    }
    // tail runs end .. meeting; append it reversed, without the meeting node.
    head->insert(head->end(), tail->rbegin() + 1, tail->rend());
    return FoundRoute{std::move(*head), done.best_total, done.steps, done.settled};
  }
  const double forward_cost_at_end = labels.cost(fwd, end);
  if (forward_cost_at_end < unreached_cost) {
    LOG_INFO(log_target, fmt::format("Forward search DID reach end node with cost={:.1f}, using "
                                     "forward-only path",
                                     forward_cost_at_end));
    std::optional<std::vector<NodeIdx>> path = chain_to(labels, fwd, end, n);
    if (!path || path->front() != start) return RouteFindError::unreachable();
    return FoundRoute{std::move(*path), forward_cost_at_end, done.steps, done.settled};
  }
  if (done.budget_ran_out) return RouteFindError::steps_exhausted(max_steps);
  return RouteFindError::unreachable();
}

}  // namespace

[[gnu::flatten]] RouteSearchResult find_route_bidirectional(const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                           const RoutingProfile& profile, uint64_t max_steps) {
  if (start >= graph.node_count() || end >= graph.node_count()) {
    return RouteFindError::unreachable();
  }
  const search_rules::EdgeRule rule = detail::edge_rule_for(graph, profile, start, end);
  const search_rules::LowerBound h_to_end = detail::lower_bound_to(graph, profile, end);
  const search_rules::LowerBound h_to_start = detail::lower_bound_to(graph, profile, start);

  WorkspaceLease<BidirectionalWorkspace> ws = take_workspace<BidirectionalWorkspace>();
  Labels& labels = ws->labels;
  auto& heaps = ws->heaps;
  seed_search(*ws, graph, start, end, h_to_end, h_to_start);

  double best_total = unreached_cost;
  NodeIdx meeting = invalid_node;
  uint64_t steps = 0;
  uint64_t settled = 0;
  uint64_t first_meeting_steps = 0;
  bool budget_ran_out = false;

  for (;;) {
    if (heaps[fwd].empty() && heaps[bwd].empty()) break;
    if (search_stop_due(profile, steps)) return RouteFindError::stopped();
    if (steps >= max_steps) {
      log_step_limit(max_steps);
      budget_ran_out = true;
      break;
    }
    const double f = heaps[fwd].empty() ? unreached_cost : heaps[fwd].top_key();
    const double b = heaps[bwd].empty() ? unreached_cost : heaps[bwd].top_key();
    if (best_total < unreached_cost && (best_total <= f || best_total <= b)) break;
    if (meeting != invalid_node && steps > first_meeting_steps + post_meeting_step_limit) {
      log_post_meeting_stop(best_total);
      break;
    }

    const size_t way = (!heaps[fwd].empty() && (heaps[bwd].empty() || f <= b)) ? fwd : bwd;
    const NodeIdx u = heaps[way].pop().payload;
    ++steps;
    prefetch_tops(labels, heaps, graph);
    if (labels.closed(way, u)) continue;
    labels.close(way, u);

    if (labels.cost(1 - way, u) < unreached_cost) {
      const double total = labels.cost(fwd, u) + labels.cost(bwd, u);
      if (total < best_total) {
        if (meeting == invalid_node) first_meeting_steps = steps;
        best_total = total;
        meeting = u;
      }
    }

    const double g = labels.cost(way, u);
    if (best_total < unreached_cost &&
        g + rest_bound(labels, heaps, way, u, graph, way == fwd ? h_to_start : h_to_end) >
            best_total * (1.0 + prune_margin)) {
      continue;
    }
    ++settled;
    if (way == fwd) {
      expand_forward(labels, heaps[fwd], graph, rule, u, g, h_to_end);
    } else {
      expand_backward(labels, heaps[bwd], graph, rule, u, g, h_to_start);
    }
  }
  return assemble_route(labels, graph, start, end, max_steps,
                        SearchEnd{meeting, best_total, steps, settled, budget_ran_out});
}

}  // namespace velmora_routing::router
