// The A* router: least-cost paths between two nodes of a mapped road graph
// under a routing profile, within a budget of search steps.
//
// The variant follows the graph's turn-restriction data: with restriction
// pairs, a one-directional search over (node, arriving edge) states with
// turn costs; with OpenStreetMap restriction triples only, a one-directional
// search over (node, previous node id) states; with neither, a
// bidirectional search over nodes. All share the edge-cost rule (forbidden
// edges, restricted-access classes and the private islands around start and
// end) and a great-circle lower bound.
//
// Thread safety: a search reads the immutable graph and profile and works in
// a pooled workspace it owns for its duration, so any number of searches run
// at once on one graph. Searches never suspend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/profile.h"

namespace velmora_routing {

class MappedGraph;
class RoutingProfile;

// Why a route search found no route.
class RouteFindError {
 public:
  enum class Kind : uint8_t { unreachable, steps_exhausted, stopped };

  static RouteFindError unreachable() { return RouteFindError(Kind::unreachable, 0); }
  // The profile's stop flag was set (see search_stop_due).
  static RouteFindError stopped() { return RouteFindError(Kind::stopped, 0); }
  static RouteFindError steps_exhausted(uint64_t max_steps) {
    return RouteFindError(Kind::steps_exhausted, max_steps);
  }

  Kind kind() const { return kind_; }
  // The budget that ran out; 0 for unreachable.
  uint64_t max_steps() const { return max_steps_; }
  // The text shown to users.
  std::string text() const;
  // "Unreachable", "StepsExhausted { max_steps: N }" or "Stopped".
  std::string debug() const;

  friend bool operator==(const RouteFindError&, const RouteFindError&) = default;

 private:
  RouteFindError(Kind kind, uint64_t max_steps) : kind_(kind), max_steps_(max_steps) {}

  Kind kind_;
  uint64_t max_steps_;
};

// A route found by a search.
struct FoundRoute {
  std::vector<NodeIdx> path;  // start .. end, both included
  double cost = 0.0;          // sum of edge costs, penalties and turn costs
  uint64_t explored = 0;      // heap entries taken (the search's step count)
  // Nodes closed (or turn states expanded): explored minus outdated entries.
  // Diagnostics only, for benchmarks.
  uint64_t settled = 0;
};

using RouteSearchResult = common::Result<FoundRoute, RouteFindError>;

// True when a search at step `steps` should stop: every 4096 steps it reads
// the profile's stop flag, so a search whose caller gave up ends within a
// few milliseconds at the cost of one relaxed load per 4096 steps.
inline bool search_stop_due(const RoutingProfile& profile, uint64_t steps) {
  return (steps & 4095) == 0 && profile.stop_requested();
}

// Nodes reachable from a node over restricted-access (class 1 to 4) edges,
// the node included; at most `private_island_limit` nodes.
using PrivateIsland = std::unordered_set<NodeIdx>;
inline constexpr size_t private_island_limit = 10'000;

namespace router {

// The least-cost route from `start` to `end`, taking at most `max_steps`
// heap entries. `approach` is the OpenStreetMap id of the node the vehicle
// arrives from at `start`; the turn-aware searches apply the restrictions
// of that first turn, the bidirectional search ignores it. Indices outside
// the graph give `Unreachable`.
RouteSearchResult find_route_with_approach(const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                           const RoutingProfile& profile, uint64_t max_steps,
                                           std::optional<OsmId> approach);

// The bidirectional search, whatever restrictions the graph carries. Even
// when the budget runs out it returns the route once the two searches have
// met (or the forward search has reached `end`).
RouteSearchResult find_route_bidirectional(const MappedGraph& graph, NodeIdx start, NodeIdx end,
                                           const RoutingProfile& profile, uint64_t max_steps);

// The private island of `node`: a depth-first walk over out-edges of access
// class 1 to 4, cut at `private_island_limit` nodes; empty when `node` is
// not a node of the graph.
PrivateIsland private_island_from(const MappedGraph& graph, NodeIdx node);

// True when `from` or `to` lies in either island.
bool edge_is_terminus(const PrivateIsland& start_island, const PrivateIsland& end_island,
                      NodeIdx from, NodeIdx to);

}  // namespace router
}  // namespace velmora_routing
