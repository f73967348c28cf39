// Routing through waypoints on one mapped graph, leg by leg, optionally
// continuing a leg that ended on another partition graph.
#include "ostrane/routing/graph_route.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/log.h"
#include "common/number_text.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/graph_spatial.h"
#include "velmora-routing/router.h"

namespace ostrane::routing {
namespace {

using velmora_routing::MappedGraph;
using velmora_routing::NodeDistance;
using velmora_routing::NodeIdx;

// Turns waypoints into one route on a single graph. RouteLegs::snap first ties every waypoint to a
// node, route_next then searches one leg per call, and take builds the finished route from the
// joined node path. The node passed just before a leg's end is carried into the next search, so
// legs must run in order. A stitch supplies that node, and normally the start node, from a leg
// that ended on another graph.
constexpr double snap_radius_m = 5000.0;
constexpr double corridor_bearing_weight = 6.0;

std::optional<NodeDistance> nearest_routable(const MappedGraph& graph, const LatLon& p) {
  return velmora_routing::find_nearest(graph, velmora_routing::accept_routable, p.lat, p.lon, snap_radius_m);
}

// Without a stitch this is a plain nearest search. With one, the stitch's entry node is preferred
// and the nearest node serves only as a fallback.
common::Result<NodeDistance> snap_first(const MappedGraph& graph, const LatLon& p,
                                        const std::optional<PartitionStitch>& stitch) {
  if (!stitch) {
    if (std::optional<NodeDistance> found = nearest_routable(graph, p)) return *found;
    return common::Error("No routable node found within 5km of waypoint 0 " + position_text(p));
  }
  // The entry is looked up by its OpenStreetMap id because a node index has meaning only within
  // its own graph.
  if (std::optional<NodeIdx> entry = graph.find_routable_node_by_osm_id(stitch->entry_osm_id)) {
    // Taken however far it lies: the previous leg ended exactly there.
    const double d = velmora_routing::HaversineFrom(p.lat, p.lon)
                         .distance_m(double(graph.node_lat_deg(*entry)), double(graph.node_lon_deg(*entry)));
    return NodeDistance{*entry, d};
  }
  // Reached when this partition lacks the entry node. The route then starts at the nearest node,
  // which need not be where the previous leg ended.
  if (std::optional<NodeDistance> found = nearest_routable(graph, p)) return *found;
  return common::Error("No routable node within 5km of waypoint 0 " + position_text(p) + " (stitch entry osm " +
                       std::to_string(stitch->entry_osm_id) + " missing in this partition)");
}

// The previous waypoint's given position, not its snapped node, sets the corridor. If the aligned
// search finds nothing, the plain nearest node is tried before giving up.
common::Result<NodeDistance> snap_following(const MappedGraph& graph, size_t i, const LatLon& p, const LatLon& prev) {
  std::optional<NodeDistance> found = velmora_routing::find_nearest_corridor_aligned(
      graph, p.lat, p.lon, snap_radius_m, prev.lat, prev.lon, corridor_bearing_weight);
  if (!found) found = nearest_routable(graph, p);
  if (found) return *found;
  return common::Error("No routable node found within 5km of waypoint " + std::to_string(i) + " " + position_text(p));
}

}  // namespace

std::string position_text(const LatLon& p) {
  return "(" + common::shortest_fixed_text(p.lat) + ", " + common::shortest_fixed_text(p.lon) + ")";
}

GraphRoute graph_route_of_path(const MappedGraph& graph, const std::vector<NodeIdx>& path) {
  GraphRoute route;
  route.node_ids.reserve(path.size());
  route.coords.reserve(path.size());
  for (const NodeIdx n : path) {
    route.node_ids.push_back(graph.node_osm_id(n));
    route.coords.emplace_back(double(graph.node_lat_deg(n)), double(graph.node_lon_deg(n)));
  }
  // Written as k + 1 < size because size() - 1 would wrap around on an empty path. A path of n
  // nodes has n - 1 pairs.
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    for (const velmora_routing::EdgeIdx e : graph.out_edges(path[k])) {
      if (graph.edge_target(e) != path[k + 1]) continue;
      add_path_edge(route, graph.search_edge(e));
      break;
    }
  }
  return route;
}

// All waypoints are snapped before any leg is searched, so one without a road nearby fails before
// search time is spent.
common::Result<RouteLegs> RouteLegs::snap(const MappedGraph& graph, const std::vector<LatLon>& waypoints,
                                           const velmora_routing::RoutingProfile& profile, uint64_t max_steps,
                                           const std::optional<PartitionStitch>& stitch) {
  RouteLegs legs(graph, profile, max_steps);
  legs.snapped_.reserve(waypoints.size());
  for (size_t i = 0; i < waypoints.size(); ++i) {
    common::Result<NodeDistance> snap =
        i == 0 ? snap_first(graph, waypoints[0], stitch) : snap_following(graph, i, waypoints[i], waypoints[i - 1]);
    if (!snap) return std::move(snap).error();
    legs.snapped_.push_back(snap->node);
    LOG_INFO(graph_log_target, fmt::format("  Waypoint {} {} -> node {} (snap {:.0f}m){}{}", i,
                                           position_text(waypoints[i]), graph.node_osm_id(snap->node),
                                           snap->distance_m, i == 0 ? "" : " (corridor-aligned)",
                                           i == 0 && stitch ? " (partition stitch)" : ""));
  }
  // Applies to the first leg only, since route_next replaces it after each leg it finds.
  if (stitch) legs.approach_ = stitch->approach_osm_id;
  return legs;
}

// Call only while done() is false, or snapped_[k + 1] reads past the end. The index advances
// before the search, so calling again after an error would skip the failed leg rather than retry
// it.
common::Result<void> RouteLegs::route_next() {
  const size_t k = next_++;
  velmora_routing::RouteSearchResult leg = velmora_routing::router::find_route_with_approach(
      *graph_, snapped_[k], snapped_[k + 1], *profile_, max_steps_, approach_);
  if (!leg) {
    return common::Error("Between waypoints " + std::to_string(k) + " and " + std::to_string(k + 1) + ": " +
                         leg.error().text());
  }
  const std::vector<NodeIdx>& path = leg->path;
  // A leg over nodes A, B, C hands B to the next search. A leg of a single node has no such
  // predecessor and clears the value.
  approach_ = path.size() >= 2 ? std::optional(graph_->node_osm_id(path[path.size() - 2])) : std::nullopt;
  if (joined_.empty()) {
    joined_ = path;
  } else if (!path.empty()) {
    // The new leg starts at the node where the last one ended, so its first node is skipped: 1, 2,
    // 3 and 3, 4 join to 1, 2, 3, 4.
    joined_.insert(joined_.end(), path.begin() + 1, path.end());
  }
  cost_ += leg->cost;
  explored_ += size_t(leg->explored);
  return common::Ok{};
}

GraphRoute RouteLegs::take() {
  if (snapped_.size() < 2) return GraphRoute{};
  // Length, climb and descent are summed afresh from the joined path, while cost and explored
  // count come from the searches and must be filled in afterwards.
  GraphRoute route = graph_route_of_path(*graph_, joined_);
  route.cost = cost_;
  route.explored = explored_;
  return route;
}

common::Result<GraphRoute> route_waypoints_on_graph(const MappedGraph& graph, const std::vector<LatLon>& waypoints,
                                                    const velmora_routing::RoutingProfile& profile,
                                                    uint64_t max_steps, const std::optional<PartitionStitch>& stitch) {
  common::Result<RouteLegs> legs = RouteLegs::snap(graph, waypoints, profile, max_steps, stitch);
  if (!legs) return std::move(legs).error();
  // With fewer than two waypoints done() is true at once, and take returns an empty route. A
  // failed leg discards the legs before it.
  while (!legs->done()) {
    if (common::Result<void> leg = legs->route_next(); !leg) return std::move(leg).error();
  }
  return legs->take();
}

}  // namespace ostrane::routing
