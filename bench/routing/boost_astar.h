// The reference of the routing benchmark: the Boost Graph Library's A*
// (its A* core: breadth_first_visit with the A* visitor over a 4-ary
// indirect heap, on a compressed sparse row graph) over the same graph, the
// same per-edge profile costs and the same lower bound as our router. Its
// property maps, the heap-index map included, are allocated once and only
// the entries a query touched are reset afterwards, so a query costs what it
// explores, as ours does. (astar_search_no_init itself would allocate a
// heap-index map of the graph's size per query.) The search stops when the
// goal is examined.
//
// One object serves one graph and is used by one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "velmora-routing/constants.h"

namespace velmora_routing {
class MappedGraph;
class RoutingProfile;
}  // namespace velmora_routing

namespace velmora_routing::bench {

struct BoostRoute {
  bool found = false;
  double cost = 0.0;
  uint64_t settled = 0;  // vertices examined
};

class BoostAstar {
 public:
  // The graph must outlive this object.
  explicit BoostAstar(const MappedGraph& graph);
  ~BoostAstar();

  // Prices every edge with `profile` (forbidden edges get an infinite
  // weight) and uses its lower bound from now on.
  void set_profile(const RoutingProfile& profile);
  BoostRoute route(NodeIdx start, NodeIdx end);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_routing::bench
