// Searches on a merged corridor graph.
#include "ostrane/routing/merged_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/log.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/search_lower_bound.h"

namespace ostrane::routing {
namespace {

// Metres, with the limit itself included. The error text in snap spells out 12km on its own, so
// the two have to change together.
constexpr double merged_snap_radius_m = 12000.0;
// Metres of score added per degree off the course, so being 10 degrees off weighs as much as lying
// 60 m further away.
constexpr double bearing_weight = 6.0;

// The path holds merged node indices from start to goal with both ends included, which is what
// lets the caller join legs by dropping one shared node.
struct Leg {
  std::vector<uint32_t> path;
  double cost = 0;
  uint64_t steps = 0;
};

// One leg on the corridor graph's own search, priced by the profile alone
// (access classes play no part on merged graphs): over (previous node,
// node) states from the approach when the graph has turn bans, else from
// both ends. The budget counts settled states or, from both ends, every
// entry taken.
std::optional<Leg> search_leg(const MergedCorridorGraph& graph, uint32_t start, uint32_t goal,
                              std::optional<int64_t> approach, const velmora_routing::RoutingProfile& profile,
                              uint64_t max_steps) {
  // A zero budget counts as no route found, without starting a search.
  if (max_steps == 0) return std::nullopt;
  velmora_routing::CorridorSearchOptions options;
  options.access_rules = false;
  options.bidirectional = true;
  // This is the OSM id of the node driven through just before start, not a merged index; with it a
  // turn ban at the start node can apply to the first edge of the leg.
  options.approach = approach;
  velmora_routing::RouteSearchResult found = graph.corridor().find_route(start, goal, profile, max_steps, options);
  if (!found) return std::nullopt;
  return Leg{std::move(found->path), found->cost, found->explored};
}

// Nodes with no edge in either direction can't be on a route between two nodes. One with only
// incoming edges still qualifies, since a route can end there.
bool is_candidate(const MergedCorridorGraph& graph, uint32_t n) {
  return !graph.out_edges(n).empty() || graph.in_degree(n) != 0;
}

// Scans every node of the graph for the lowest score. The first waypoint takes the nearest
// candidate; later ones also pay for lying off the course from the previous waypoint. The result
// pairs the node index with its plain distance, not its score.
common::Result<std::pair<uint32_t, double>> snap(const MergedCorridorGraph& graph, const std::vector<LatLon>& waypoints,
                                                 size_t i) {
  const LatLon& p = waypoints[i];
  const velmora_routing::HaversineFrom from(p.lat, p.lon);
  std::optional<uint32_t> best;
  double best_score = 0, best_distance = 0;
  double waypoint_bearing = 0;
  // The course starts at the previous waypoint as given, not at the node it was snapped to, so one
  // snap does not influence the next.
  if (i > 0) {
    waypoint_bearing = velmora_routing::initial_bearing_deg(waypoints[i - 1].lat, waypoints[i - 1].lon, p.lat, p.lon);
  }
  const velmora_routing::CorridorGraph& corridor = graph.corridor();
  for (uint32_t n = 0; n < graph.node_count(); ++n) {
    if (!is_candidate(graph, n)) continue;
    const double lat = double(corridor.lat_deg(n)), lon = double(corridor.lon_deg(n));
    const double d = from.distance_m(lat, lon);
    // Written as a negation so that a NaN distance is skipped too.
    if (!(d <= merged_snap_radius_m)) continue;
    double score = d;
    if (i > 0) {
      const double node_bearing = velmora_routing::initial_bearing_deg(waypoints[i - 1].lat, waypoints[i - 1].lon, lat, lon);
      // Folds the difference into 0 to 180 degrees. Bearings of 350 and 10 differ by 340, which
      // becomes 20 and adds 120 to the score: such a node 500 m away scores 620 and loses to one
      // 600 m away straight on course.
      double delta = std::fmod(std::abs(waypoint_bearing - node_bearing), 360.0);
      if (delta > 180) delta = 360 - delta;
      score = d + bearing_weight * delta;
    }
    // The strict comparison keeps the lowest node index when scores tie, so results are
    // repeatable.
    if (!best || score < best_score) {
      best = n;
      best_score = score;
      best_distance = d;
    }
  }
  if (!best) {
    return common::Error("No merged routable node within 12km of waypoint " + std::to_string(i) + " " +
                         position_text(p));
  }
  return std::pair{*best, best_distance};
}

}  // namespace

// Both indices must lie inside nodes; they are used without a check.
double merged_heuristic(const std::vector<MergedNode>& nodes, uint32_t from, uint32_t to,
                        const velmora_routing::RoutingProfile& profile) {
  const velmora_routing::search_rules::LowerBound bound(profile, nodes[to].lat, nodes[to].lon);
  return bound(nodes[from].lat, nodes[from].lon);
}

// Snapping finishes for all waypoints before the first leg is searched, so a waypoint with no node
// nearby fails before any search effort is spent. The legs then run in order, each handing its
// last approach to the next.
common::Result<MergedGraphRoute> calculate_route_on_merged_graph(const MergedCorridorGraph& graph,
                                                                 const std::vector<LatLon>& waypoints,
                                                                 const velmora_routing::RoutingProfile& profile,
                                                                 uint64_t max_steps) {
  std::vector<uint32_t> snapped;
  for (size_t i = 0; i < waypoints.size(); ++i) {
    common::Result<std::pair<uint32_t, double>> s = snap(graph, waypoints, i);
    if (!s) return std::move(s).error();
    snapped.push_back(s->first);
    LOG_INFO(graph_log_target, fmt::format("  [merged] Waypoint {} {} -> node {} (snap {:.0f}m){}", i,
                                           position_text(waypoints[i]), graph.osm_id(s->first), s->second,
                                           i == 0 ? "" : " (corridor-aligned)"));
  }
  // Fewer than two waypoints give an empty route rather than an error, though a single waypoint
  // must still snap.
  if (snapped.size() < 2) return MergedGraphRoute{};

  std::vector<uint32_t> joined;
  double cost = 0;
  size_t explored = 0;
  std::optional<int64_t> approach;
  for (size_t k = 0; k + 1 < snapped.size(); ++k) {
    std::optional<Leg> leg;
    // Without turn bans, two waypoints on the same node need no search and make a free one-node
    // leg. With bans the search decides, because it works on states that include the approach.
    if (graph.turn_bans().empty() && snapped[k] == snapped[k + 1]) {
      leg = Leg{{snapped[k]}, 0, 0};
    } else {
      leg = search_leg(graph, snapped[k], snapped[k + 1], approach, profile, max_steps);
    }
    if (!leg) {
      return common::Error("No merged route found between waypoints " + std::to_string(k) + " and " +
                           std::to_string(k + 1));
    }
    // The node before the leg's end: a path of nodes 4, 9, 7 passes on the OSM id of 9. A one-node
    // path has no such node, so the approach is cleared.
    approach = leg->path.size() >= 2 ? std::optional(graph.osm_id(leg->path[leg->path.size() - 2]))
                                     : std::nullopt;
    if (joined.empty()) {
      joined = leg->path;
    } else if (!leg->path.empty()) {
      // Skips the leg's first node, which is already the last one joined: 1, 5, 9 followed by 9,
      // 12 becomes 1, 5, 9, 12.
      joined.insert(joined.end(), leg->path.begin() + 1, leg->path.end());
    }
    cost += leg->cost;
    explored += size_t(leg->steps);
  }

  MergedGraphRoute route;
  route.cost = cost;
  route.explored = explored;
  route.path = joined;
  for (size_t k = 0; k < joined.size(); ++k) {
    const MergedNode node = graph.node(joined[k]);
    route.node_ids.push_back(node.osm_id);
    route.coords.emplace_back(double(node.lat), double(node.lon));
    // The last node has coordinates but no edge leading onward, so n nodes add at most n - 1
    // edges.
    if (k + 1 == joined.size()) break;
    for (const velmora_routing::EdgeIdx e : graph.out_edges(joined[k])) {
      if (graph.edge_target(e) != joined[k + 1]) continue;
      add_path_edge(route, graph.edge(e));
      // Stops at the first match, so parallel edges between the same two nodes are not added
      // twice.
      break;
    }
  }
  return route;
}

}  // namespace ostrane::routing
