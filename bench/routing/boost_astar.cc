/*
 * Runs Boost's A* over a mapped graph copied once into compressed sparse row form. The constructor
 * builds that copy and the per-vertex arrays, set_profile prices the edges, and route then
 * searches; set_profile has to come before the first route, which reads the stored profile. The
 * visitor counts examined vertices, records discovered ones and throws when the goal is examined.
 * route catches that, reads the cost and puts the recorded vertices back to their initial state,
 * on which the next query depends.
 */
#include "boost_astar.h"

#include <boost/graph/astar_search.hpp>
#include <boost/graph/breadth_first_search.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/detail/d_ary_heap.hpp>
#include <boost/property_map/property_map.hpp>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/search_rules.h"

namespace velmora_routing::bench {
namespace {

using Graph = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property,
                                                 boost::no_property, boost::no_property,
                                                 uint32_t, uint32_t>;
using Vertex = boost::graph_traits<Graph>::vertex_descriptor;

constexpr double infinity = std::numeric_limits<double>::infinity();
// Boost's indirect heap itself uses size_t(-1) to mark a vertex that it does not hold, so this
// value has to match.
constexpr size_t not_in_heap = size_t(-1);

// Carries no data. Throwing it is how the visitor leaves breadth_first_visit before the queue runs
// empty.
struct GoalExamined {};

// Gives A* its estimate of the remaining cost from a vertex to the goal for which `bound` was
// built. It holds pointers because Boost copies the heuristic; the bound must outlive the search.
class Heuristic : public boost::astar_heuristic<Graph, double> {
 public:
  Heuristic(const MappedGraph& graph, const search_rules::LowerBound& bound)
      : graph_(&graph), bound_(&bound) {}
  double operator()(Vertex v) const {
    return (*bound_)(graph_->node_lat_deg(v), graph_->node_lon_deg(v));
  }

 private:
  const MappedGraph* graph_;
  const search_rules::LowerBound* bound_;
};

// Boost takes visitors by value, so the count and the list are reached through pointers and every
// copy updates the same ones.
class Visitor : public boost::default_astar_visitor {
 public:
  Visitor(Vertex goal, uint64_t* settled, std::vector<Vertex>* touched)
      : goal_(goal), settled_(settled), touched_(touched) {}
  void discover_vertex(Vertex u, const Graph&) const { touched_->push_back(u); }
  void examine_vertex(Vertex u, const Graph&) const {
    ++*settled_;
    // The count goes up before this test, so the goal is included: a route from a vertex to itself
    // settles 1 and costs 0.
    if (u == goal_) throw GoalExamined{};
  }

 private:
  Vertex goal_;
  uint64_t* settled_;
  std::vector<Vertex>* touched_;
};

}  // namespace

// Between queries each vertex has infinite distance and cost, itself as predecessor, the colour
// white and no heap position. route relies on this state and restores it.
struct BoostAstar::Impl {
  const MappedGraph& mapped;
  Graph graph;
  // Points at the caller's object, which must stay alive for as long as route is called, since
  // each query builds its lower bound from it.
  const RoutingProfile* profile = nullptr;
  std::vector<double> weights;
  std::vector<double> distance;
  // Distance from the start plus the heuristic, the key by which the heap orders vertices;
  // `distance` holds the first part alone.
  std::vector<double> cost;
  std::vector<Vertex> predecessor;
  std::vector<boost::default_color_type> color;
  // Position of each vertex in the heap, kept across queries (Boost's
  // astar_search_no_init makes a fresh map of the graph's size per query).
  std::vector<size_t> index_in_heap;
  std::vector<Vertex> touched;

  static Graph build(const MappedGraph& g) {
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    edges.reserve(g.edge_count());
    for (NodeIdx n = 0; n < g.node_count(); ++n) {
      for (EdgeIdx e : g.out_edges(n)) edges.emplace_back(n, g.edge_target(e));
    }
    // Edges come grouped by source in index order, so edge i is our edge i.
    return Graph(boost::edges_are_sorted, edges.begin(), edges.end(), g.node_count());
  }

  explicit Impl(const MappedGraph& g)
      : mapped(g),
        graph(build(g)),
        distance(g.node_count(), infinity),
        cost(g.node_count(), infinity),
        predecessor(g.node_count()),
        color(g.node_count(), boost::white_color),
        index_in_heap(g.node_count(), not_in_heap) {
    for (NodeIdx n = 0; n < g.node_count(); ++n) predecessor[n] = n;
  }
};

BoostAstar::BoostAstar(const MappedGraph& graph) : impl_(std::make_unique<Impl>(graph)) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
BoostAstar::~BoostAstar() = default;

void BoostAstar::set_profile(const RoutingProfile& profile) {
  Impl& m = *impl_;
  m.profile = &profile;
  // Resets all weights first, so no price from an earlier profile survives. An edge whose cost is
  // not usable keeps infinity, and adding infinity can never lower a distance.
  m.weights.assign(m.mapped.edge_count(), infinity);
  for (EdgeIdx e = 0; e < m.mapped.edge_count(); ++e) {
    const float c = profile.compute_cost(m.mapped.edge(e));
    if (search_rules::cost_is_usable(c)) m.weights[e] = double(c);
  }
}

BoostRoute BoostAstar::route(NodeIdx start, NodeIdx end) {
  Impl& m = *impl_;
  const search_rules::LowerBound bound(*m.profile, m.mapped.node_lat_deg(end),
                                       m.mapped.node_lon_deg(end));
  const Heuristic h(m.mapped, bound);
  const auto index = boost::get(boost::vertex_index, m.graph);
  auto distance = boost::make_iterator_property_map(m.distance.begin(), index);
  auto cost = boost::make_iterator_property_map(m.cost.begin(), index);
  auto predecessor = boost::make_iterator_property_map(m.predecessor.begin(), index);
  auto color = boost::make_iterator_property_map(m.color.begin(), index);
  auto weight = boost::make_iterator_property_map(m.weights.begin(),
                                                  boost::get(boost::edge_index, m.graph));
  BoostRoute result;
  m.touched.clear();
  // The start is written to before the search begins, so it is listed here. The visitor lists it
  // again when it is discovered; resetting it twice does no harm.
  m.touched.push_back(start);
  m.distance[start] = 0.0;
  m.cost[start] = h(start);
  // astar_search_no_init's body with the heap-index map kept: the same
  // 4-ary indirect heap, Boost's A* visitor and breadth_first_visit.
  auto in_heap = boost::make_iterator_property_map(m.index_in_heap.begin(), index);
  using Queue = boost::d_ary_heap_indirect<Vertex, 4, decltype(in_heap), decltype(cost),
                                           std::less<double>>;
  Queue queue(cost, in_heap, std::less<double>());
  const Visitor visitor(end, &result.settled, &m.touched);
  using Combine = boost::closed_plus<double>;
  boost::detail::astar_bfs_visitor<Heuristic, Visitor, Queue, decltype(predecessor),
                                   decltype(cost), decltype(distance), decltype(weight),
                                   decltype(color), Combine, std::less<double>>
      bfs_visitor(h, visitor, queue, predecessor, cost, distance, weight, color,
                  Combine(infinity), std::less<double>(), 0.0);
  // If the queue runs empty first, the visit returns normally and the result keeps found = false
  // and cost 0. The goal's distance has to be read before the loop below wipes it.
  try {
    boost::breadth_first_visit(m.graph, start, queue, bfs_visitor, color);
  } catch (const GoalExamined&) {
    result.found = true;
    result.cost = m.distance[end];
  }
  // Runs after both outcomes. Vertices still queued when the goal stops the search were discovered
  // too, so their stale heap positions are cleared as well.
  for (Vertex v : m.touched) {
    m.distance[v] = infinity;
    m.cost[v] = infinity;
    m.color[v] = boost::white_color;
    m.predecessor[v] = v;
    m.index_in_heap[v] = not_in_heap;
  }
  return result;
}

}  // namespace velmora_routing::bench
