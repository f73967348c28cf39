// The one-directional A* searches of graphs with turn-restriction data.
//
// With restriction pairs a state is (node, arriving edge); with OpenStreetMap
// restriction triples only it is (node, previous node's id). Both kinds are
// stored in labels indexed by an edge index: the arriving edge itself, or,
// for (node, previous id), the node's first in-edge whose source carries
// that id (so parallel edges and duplicate ids share one state, as the state
// definition demands). One extra slot, the edge count, holds a start state
// that has no such edge. A state's node is the target of its slot's edge.
//
// Where the arriving edge cannot change the rest of a route, every arrival at
// a node shares one state (the slot of the node's first in-edge): with pairs,
// at nodes of fewer than three out-edges (no turn cost) where no pair starts
// at an in-edge and which are no triple's via node; with triples only, at
// nodes that are no triple's via node. States that share a slot have the
// same successors at the same costs, so the least cost of every state, and
// of every route, is that of the search over the full states; only the
// choice among equal-cost paths and the step counts may differ. Which nodes
// these are is derived once per graph and kept with it, and it also tells
// the expansion where restrictions can apply at all, so that only there a
// restriction list is searched.
//
// A state's lower bound is kept in its label when the state is first
// reached, so a state offered a better cost again does not pay for it again.
// States that share a slot compute it once per node; at nodes whose arrivals
// keep states of their own, the first state computes it and leaves it in a
// per-node table of the search that the node's other states read.
//
// A state's parent is set only when its cost strictly falls, so parents form
// a tree rooted at the start state; the path walk follows it to that root
// (not merely to the first state of the start node, which would cut a route
// that loops back through its start) and is bounded by the number of states.

#include <algorithm>
#include <span>

#include "velmora-routing/router_internal.h"
#include "velmora-routing/search_heap.h"
#include "velmora-routing/search_workspace.h"

namespace velmora_routing::router::detail {
namespace {

// An entry whose cost exceeds its state's best by more than this is outdated.
constexpr double stale_tolerance = 1e-9;
// A new cost must undercut a state's best by more than this to replace it.
constexpr double improvement_margin = 1e-12;
// A turn sharper than this (degrees) at a junction costs `u_turn_cost`.
constexpr double u_turn_angle_deg = 150.0;
constexpr double u_turn_cost = 500.0;
// Junctions with fewer out-edges than this turn for free.
constexpr uint32_t u_turn_min_out_degree = 3;

constexpr uint32_t no_parent = UINT32_MAX;

struct PairState {
  double cost;
  NodeIdx node;
  uint32_t slot;  // arriving edge, or the no-edge slot
  NodeIdx from;   // source node of the arriving edge; invalid_node without one
};

struct TripleState {
  double cost;
  NodeIdx node;
  uint32_t slot;
  OsmId prev;  // meaningful when has_prev
  bool has_prev;
};
// Among equal keys the higher node comes out first, then the higher
// previous id (a state without one counts lowest).
struct TripleTieBreak {
  bool operator()(const TripleState& a, const TripleState& b) const {
    if (a.node != b.node) return a.node > b.node;
    if (a.has_prev != b.has_prev) return a.has_prev;
    return a.has_prev && a.prev > b.prev;
  }
};

template <class State, class TieBreak = NoTieBreak>
struct StateWorkspace {
  LabelArray<1, true> labels;
  StampedValues node_bounds;  // for states that do not share their node's slot
  KeyedMinHeap<State, TieBreak> heap;

  size_t memory_bytes() const {
    return labels.memory_bytes() + node_bounds.memory_bytes() + heap.memory_bytes();
  }
};
using PairWorkspace = StateWorkspace<PairState>;
using TripleWorkspace = StateWorkspace<TripleState, TripleTieBreak>;

// What the per-graph arrival table holds for a node whose arrivals do not
// share a state: turn costs may apply but no restriction, or restrictions
// (and turn costs) may apply. Any other value is the node's shared slot.
// Both lie above every slot (slots_fit).
constexpr uint32_t arrival_turns_only = UINT32_MAX - 1;
constexpr uint32_t arrival_restricted = UINT32_MAX;

// The nodes that are the via node of some restriction triple.
std::vector<bool> triple_via_nodes(const MappedGraph& graph) {
  std::vector<bool> via(graph.node_count(), false);
  const std::span<const OsmTriple> triples = graph.osm_triples();
  if (triples.empty()) return via;
  std::vector<OsmId> ids;
  ids.reserve(triples.size());
  for (const OsmTriple& t : triples) ids.push_back(t.via);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (NodeIdx n = 0; n < graph.node_count(); ++n) {
    via[n] = std::binary_search(ids.begin(), ids.end(), graph.node_osm_id(n));
  }
  return via;
}

// The arrival table of the (node, arriving edge) search.
std::vector<uint32_t> build_pair_arrivals(const MappedGraph& graph) {
  std::vector<uint32_t> table(graph.node_count());
  for (NodeIdx n = 0; n < graph.node_count(); ++n) {
    const UnalignedSpan<InEdge> ins = graph.in_edges(n);
    if (graph.out_edges(n).size() >= u_turn_min_out_degree || ins.empty()) {
      table[n] = arrival_turns_only;
    } else {
      table[n] = ins[0].edge;
    }
  }
  for (const RestrictionPair& p : graph.restriction_pairs()) {
    if (p.from_edge < graph.edge_count()) table[graph.edge_target(p.from_edge)] = arrival_restricted;
  }
  const std::vector<bool> via = triple_via_nodes(graph);
  for (NodeIdx n = 0; n < graph.node_count(); ++n) {
    if (via[n]) table[n] = arrival_restricted;
  }
  return table;
}

// The arrival table of the (node, previous id) search: no turn costs there.
std::vector<uint32_t> build_triple_arrivals(const MappedGraph& graph) {
  std::vector<uint32_t> table(graph.node_count());
  const std::vector<bool> via = triple_via_nodes(graph);
  for (NodeIdx n = 0; n < graph.node_count(); ++n) {
    const UnalignedSpan<InEdge> ins = graph.in_edges(n);
    table[n] = via[n] || ins.empty() ? arrival_restricted : ins[0].edge;
  }
  return table;
}

// The restriction pairs that start with `arrived_on` (a sorted sub-range).
std::span<const RestrictionPair> pairs_from(std::span<const RestrictionPair> pairs,
                                            EdgeIdx arrived_on) {
  auto lo = std::lower_bound(pairs.begin(), pairs.end(), RestrictionPair{arrived_on, 0});
  auto hi = lo;
  while (hi != pairs.end() && hi->from_edge == arrived_on) ++hi;
  return {lo, hi};
}

// The triples that start with (from, via) (a sorted sub-range).
std::span<const OsmTriple> triples_from_via(std::span<const OsmTriple> triples, OsmId from,
                                            OsmId via) {
  auto lo = std::lower_bound(triples.begin(), triples.end(),
                             OsmTriple{from, via, std::numeric_limits<OsmId>::min()});
  auto hi = lo;
  while (hi != triples.end() && hi->from == from && hi->via == via) ++hi;
  return {lo, hi};
}

bool pair_forbids(std::span<const RestrictionPair> from_range, EdgeIdx left_on) {
  for (const RestrictionPair& p : from_range) {
    if (p.to_edge == left_on) return true;
  }
  return false;
}

bool triple_forbids(std::span<const OsmTriple> from_via_range, OsmId to) {
  for (const OsmTriple& t : from_via_range) {
    if (t.to == to) return true;
  }
  return false;
}

// Turn angle in [0, 180] between two bearings.
double turn_angle_deg(double in_bearing, double out_bearing) {
  double angle = std::fmod(std::fabs(in_bearing - out_bearing), 360.0);
  if (angle > 180.0) angle = 360.0 - angle;
  return angle;
}

double bearing_between(const MappedGraph& graph, NodeIdx a, NodeIdx b) {
  return initial_bearing_deg(graph.node_lat_deg(a), graph.node_lon_deg(a),
                                           graph.node_lat_deg(b), graph.node_lon_deg(b));
}

// Decides whether turns at one junction u, arriving from `from`, are sharper
// than 150 degrees. Bearings on the sphere cost an atan2 and four sines per
// edge, so a planar estimate in u's local frame settles the clear cases
// first: for edges spanning under half a degree at latitudes below 70
// degrees its error stays under two degrees, far inside the margins between
// the estimate's limits and 150: below 138.6 degrees (cos = -0.75) a turn is
// clearly not sharp, above 161.8 degrees (cos = -0.95; every turn back onto
// the node just left is 180 in the plane) clearly sharp. Every other turn is
// measured exactly.
class UTurnJudge {
 public:
  UTurnJudge(const MappedGraph& graph, NodeIdx from, NodeIdx u)
      : graph_(graph), from_(from), u_(u) {
    lat_u_ = graph.node_lat_deg(u);
    lon_u_ = graph.node_lon_deg(u);
    cos_lat_u_ = std::cos(lat_u_ * deg_to_rad);
    in_ = local_vector(graph.node_lat_deg(from), graph.node_lon_deg(from), true);
  }

  bool sharper_than_limit(NodeIdx v) {
    if (in_.usable) {
      const Vector out = local_vector(graph_.node_lat_deg(v), graph_.node_lon_deg(v), false);
      if (out.usable) {
        const double dot = in_.x * out.x + in_.y * out.y;
        const double lengths = in_.length * out.length;
        if (dot > planar_cos_limit * lengths) return false;
        if (dot < planar_cos_sharp * lengths) return true;
      }
    }
    if (!in_bearing_) in_bearing_ = bearing_between(graph_, from_, u_);
    return turn_angle_deg(*in_bearing_, bearing_between(graph_, u_, v)) > u_turn_angle_deg;
  }

 private:
  static constexpr double planar_cos_limit = -0.75;
  static constexpr double planar_cos_sharp = -0.95;
  static constexpr double planar_max_span_deg = 0.5;
  static constexpr double planar_max_abs_lat_deg = 70.0;

  struct Vector {
    double x = 0, y = 0, length = 0;
    bool usable = false;
  };
  // The direction towards u (incoming) or away from u (outgoing), in
  // degrees of latitude with longitude scaled by cos(latitude of u).
  Vector local_vector(double lat, double lon, bool towards_u) const {
    Vector v;
    const double d_lat = towards_u ? lat_u_ - lat : lat - lat_u_;
    const double d_lon = towards_u ? lon_u_ - lon : lon - lon_u_;
    v.x = d_lon * cos_lat_u_;
    v.y = d_lat;
    v.length = std::sqrt(v.x * v.x + v.y * v.y);
    v.usable = v.length > 0 && std::fabs(d_lat) < planar_max_span_deg &&
               std::fabs(d_lon) < planar_max_span_deg &&
               std::fabs(lat) < planar_max_abs_lat_deg && std::fabs(lat_u_) < planar_max_abs_lat_deg;
    return v;
  }

  const MappedGraph& graph_;
  NodeIdx from_;
  NodeIdx u_;
  double lat_u_ = 0, lon_u_ = 0, cos_lat_u_ = 1;
  Vector in_;
  std::optional<double> in_bearing_;
};

// Labels are indexed by edge plus one extra slot; graphs whose edge count
// leaves no room for that slot and the no-parent mark are not searched.
bool slots_fit(const MappedGraph& graph) { return graph.edge_count() < no_parent - 1; }

// The start-to-end node path of the state in `slot`, or nullopt when the
// parent chain is broken.
std::optional<std::vector<NodeIdx>> state_path(const MappedGraph& graph,
                                               const LabelArray<1, true>& labels,
                                               uint32_t slot, uint32_t no_edge_slot,
                                               NodeIdx start) {
  return search_rules::walk_parents(
      slot, uint64_t(no_edge_slot) + 1,
      [&](uint32_t s) -> std::optional<uint32_t> {
        const uint32_t p = labels.parent(0, s);
        if (p == no_parent) return std::nullopt;
        return p;
      },
      [&](uint32_t s) { return labels.parent(0, s) == no_parent; },
      [&](uint32_t s) { return s == no_edge_slot ? start : graph.edge_target(s); });
}

// The label slot of the state (v, id of u) reached over edge e = (u -> v):
// v's first in-edge whose source has u's id.
uint32_t previous_id_slot(const MappedGraph& graph, NodeIdx u, NodeIdx v, EdgeIdx e) {
  const UnalignedSpan<InEdge> ins = graph.in_edges(v);
  if (ins.size() == 1) return e;
  const OsmId id = graph.node_osm_id(u);
  for (const InEdge in : ins) {
    if (in.source == u || graph.node_osm_id(in.source) == id) return in.edge;
  }
  return e;  // unreachable for a consistent reverse adjacency
}

// What both variants share: the edge rule and lower bound of one search, its
// pooled workspace, the arrival table, the search loop and the offer of a
// new state cost.
template <class State, class TieBreak = NoTieBreak>
class StateSearch {
 public:
  StateSearch(const MappedGraph& graph, const RoutingProfile& profile, NodeIdx start, NodeIdx end,
              const std::vector<uint32_t>& arrivals)
      : graph_(graph),
        start_(start),
        end_(end),
        no_edge_slot_(graph.edge_count()),
        arrivals_(arrivals.data()),
        rule_(edge_rule_for(graph, profile, start, end)),
        h_(lower_bound_to(graph, profile, end)),
        ws_(take_workspace<StateWorkspace<State, TieBreak>>()) {
    ws_->labels.begin(size_t(no_edge_slot_) + 1);
    ws_->node_bounds.begin(graph.node_count());
    ws_->heap.clear();
  }

  const search_rules::EdgeRule& rule() const { return rule_; }
  uint32_t no_edge_slot() const { return no_edge_slot_; }
  // The node's shared slot, or arrival_turns_only / arrival_restricted.
  uint32_t arrival(NodeIdx n) const { return arrivals_[n]; }
  // The slot of the state reached at `v` over `e`, given the per-edge slot.
  uint32_t slot_at(NodeIdx v, uint32_t own_slot) const {
    const uint32_t shared = arrivals_[v];
    return shared >= arrival_turns_only ? own_slot : shared;
  }
  void prefetch(uint32_t slot) const { ws_->labels.prefetch(slot); }

  // Places the start state, which has no parent.
  void begin(const State& root) {
    const double h = bound(start_);
    ws_->labels.reach(0, root.slot, 0.0, no_parent, h);
    ws_->heap.push(h, root);
  }

  // Records `next` (reached from the state in `parent_slot`) when its cost
  // improves on the best of its slot.
  void offer(const State& next, uint32_t parent_slot) {
    LabelArray<1, true>& labels = ws_->labels;
    if (!labels.reached(0, next.slot)) {
      if (!(next.cost < unreached_cost)) return;
      const double h = arrivals_[next.node] < arrival_turns_only ? bound(next.node)
                                                                 : junction_bound(next.node);
      labels.reach(0, next.slot, next.cost, parent_slot, h);
      ws_->heap.push(next.cost + h, next);
    } else if (next.cost < labels.cost(0, next.slot) - improvement_margin) {
      labels.set(0, next.slot, next.cost, parent_slot);
      ws_->heap.push(next.cost + labels.bound(0, next.slot), next);
    }
  }

  // Takes the best entry, counts it as a step, skips it when outdated,
  // finishes at the end node, else lets `expand` offer its successors.
  template <class Expand>
  RouteSearchResult run(uint64_t max_steps, Expand&& expand) {
    uint64_t steps = 0;
    uint64_t settled = 0;
    for (;;) {
      if (ws_->heap.empty()) return RouteFindError::unreachable();
      if (steps == max_steps) return RouteFindError::steps_exhausted(max_steps);
      if (rule_.stop_due(steps)) return RouteFindError::stopped();
      const State entry = ws_->heap.pop().payload;
      ++steps;
      // The next entry taken is most often the new top: start loading its
      // label and node while this one is handled.
      if (!ws_->heap.empty()) {
        const State& next = ws_->heap.top();
        ws_->labels.prefetch(next.slot);
        graph_.prefetch_node(next.node);
      }
      if (entry.cost > ws_->labels.cost(0, entry.slot) + stale_tolerance) continue;
      ++settled;
      if (entry.node == end_) {
        std::optional<std::vector<NodeIdx>> path =
            state_path(graph_, ws_->labels, entry.slot, no_edge_slot_, start_);
        if (!path) return RouteFindError::unreachable();
        return FoundRoute{std::move(*path), entry.cost, steps, settled};
      }
      expand(entry);
    }
  }

 private:
  double bound(NodeIdx n) const { return h_(graph_.node_lat_deg(n), graph_.node_lon_deg(n)); }
  // The bound of a node whose arrivals keep states of their own: computed
  // for the first of them, read back for the others.
  double junction_bound(NodeIdx n) {
    StampedValues& cache = ws_->node_bounds;
    if (cache.has(n)) return cache.value(n);
    const double h = bound(n);
    cache.put(n, h);
    return h;
  }

  const MappedGraph& graph_;
  NodeIdx start_;
  NodeIdx end_;
  uint32_t no_edge_slot_;
  const uint32_t* arrivals_;
  search_rules::EdgeRule rule_;
  search_rules::LowerBound h_;
  WorkspaceLease<StateWorkspace<State, TieBreak>> ws_;
};

}  // namespace

RouteSearchResult find_route_turn_aware(const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                        const RoutingProfile& profile, uint64_t max_steps,
                                        std::optional<OsmId> approach) {
  if (!slots_fit(graph)) return RouteFindError::unreachable();
  const std::span<const RestrictionPair> pairs = graph.restriction_pairs();
  const std::span<const OsmTriple> triples = graph.osm_triples();
  StateSearch<PairState> search(
      graph, profile, start, end,
      graph.derived_table(MappedGraph::DerivedTable::pair_arrivals, build_pair_arrivals));
  const uint32_t no_edge_slot = search.no_edge_slot();

  std::optional<EdgeIdx> approach_edge;
  if (approach) approach_edge = graph.incoming_edge_idx_from_source_osm(start, *approach);
  const uint32_t root = approach_edge.value_or(no_edge_slot);
  const NodeIdx root_from = approach_edge ? graph.edge_source(*approach_edge) : invalid_node;
  search.begin({0.0, start, root, root_from});

  return search.run(max_steps, [&](const PairState& entry) {
    const NodeIdx u = entry.node;
    const bool arrived = entry.slot != no_edge_slot;
    const uint32_t arrival = search.arrival(u);
    std::span<const RestrictionPair> banned_pairs;
    std::span<const OsmTriple> banned_triples;
    if (arrival == arrival_restricted) {
      if (arrived) {
        banned_pairs = pairs_from(pairs, entry.slot);
        if (!triples.empty()) {
          banned_triples =
              triples_from_via(triples, graph.node_osm_id(entry.from), graph.node_osm_id(u));
        }
      } else if (approach && !triples.empty()) {
        banned_triples = triples_from_via(triples, *approach, graph.node_osm_id(u));
      }
    }
    const EdgeRange out = graph.out_edges(u);
    for (EdgeIdx e : out) {
      const NodeIdx v = graph.edge_target(e);
      search.prefetch(search.slot_at(v, e));
      graph.prefetch_node(v);
    }
    // A shared slot means fewer out-edges than a turn cost needs.
    const bool turns_cost = arrived && out.size() >= u_turn_min_out_degree;
    std::optional<UTurnJudge> u_turns;
    if (turns_cost) u_turns.emplace(graph, entry.from, u);

    for (EdgeIdx e : out) {
      const SearchEdge edge = graph.search_edge(e);
      const NodeIdx v = edge.target;
      if (!banned_pairs.empty() && pair_forbids(banned_pairs, e)) continue;
      if (!banned_triples.empty() && triple_forbids(banned_triples, graph.node_osm_id(v))) {
        continue;
      }
      const std::optional<StepCost> step = search.rule().evaluate(u, edge);
      if (!step) continue;
      double turn = 0.0;
      if (u_turns && u_turns->sharper_than_limit(v)) {
        turn = u_turn_cost;
      }
      const double candidate = ((entry.cost + double(step->cost)) + turn) + step->penalty;
      search.offer({candidate, v, search.slot_at(v, e), u}, entry.slot);
    }
  });
}

RouteSearchResult find_route_triples(const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                     const RoutingProfile& profile, uint64_t max_steps,
                                     std::optional<OsmId> approach) {
  if (!slots_fit(graph)) return RouteFindError::unreachable();
  const std::span<const OsmTriple> triples = graph.osm_triples();
  StateSearch<TripleState, TripleTieBreak> search(
      graph, profile, start, end,
      graph.derived_table(MappedGraph::DerivedTable::triple_arrivals, build_triple_arrivals));

  uint32_t root = search.no_edge_slot();
  if (approach) {
    root = graph.incoming_edge_idx_from_source_osm(start, *approach).value_or(root);
  }
  search.begin({0.0, start, root, approach.value_or(0), approach.has_value()});

  return search.run(max_steps, [&](const TripleState& entry) {
    const NodeIdx u = entry.node;
    const OsmId u_id = graph.node_osm_id(u);
    std::span<const OsmTriple> banned;
    if (entry.has_prev && search.arrival(u) == arrival_restricted) {
      banned = triples_from_via(triples, entry.prev, u_id);
    }
    for (EdgeIdx e : graph.out_edges(u)) {
      const SearchEdge edge = graph.search_edge(e);
      const NodeIdx v = edge.target;
      if (!banned.empty() && triple_forbids(banned, graph.node_osm_id(v))) continue;
      const std::optional<StepCost> step = search.rule().evaluate(u, edge);
      if (!step) continue;
      const double candidate = (entry.cost + double(step->cost)) + step->penalty;
      const uint32_t shared = search.arrival(v);
      const uint32_t slot =
          shared >= arrival_turns_only ? previous_id_slot(graph, u, v, e) : shared;
      search.offer({candidate, v, slot, u_id, true}, entry.slot);
    }
  });
}

}  // namespace velmora_routing::router::detail
