// A route computed by the graph manager on one road graph, and the stitch
// that continues a route exactly where a leg on another partition graph
// ended.
//
// Plain value types; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "ostrane/routing/partition_selection.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {

// The end of the previous leg: its second-to-last and last node.
struct PartitionStitch {
  int64_t approach_osm_id = 0;  // the node the previous leg passed before its end
  int64_t entry_osm_id = 0;     // the previous leg's last node; the new route starts here
  bool operator==(const PartitionStitch&) const = default;
};

// One computed route: OpenStreetMap node ids in driving order with their
// (latitude, longitude), length, summed search cost and explored count,
// and the climb and descent along it.
struct GraphRoute {
  std::vector<int64_t> node_ids;
  double distance_m = 0;
  double cost = 0;  // in the profile's unit
  size_t explored = 0;
  std::vector<std::pair<double, double>> coords;  // (lat, lon) per node
  double ascent_m = 0;
  double descent_m = 0;
  bool operator==(const GraphRoute&) const = default;
};

// Snaps the waypoints to nodes of `graph` (waypoint 0 to the stitch's entry
// node when it has one), routes leg by leg with the router and joins the
// legs into one route. Logs one INFO line per snapped waypoint. One or no
// waypoint gives an empty route. Errors name the waypoint or leg.
common::Result<GraphRoute> route_waypoints_on_graph(const velmora_routing::MappedGraph& graph,
                                                    const std::vector<LatLon>& waypoints,
                                                    const velmora_routing::RoutingProfile& profile,
                                                    uint64_t max_steps, const std::optional<PartitionStitch>& stitch);

// The route of route_waypoints_on_graph found a leg at a time, for a caller
// that lets other work run between legs (a route through many waypoints
// takes seconds, and a runtime thread it holds all along is one a quick
// call waits for). REQUIRES: `graph` and `profile` outlive it.
class RouteLegs {
 public:
  // Snaps the waypoints as route_waypoints_on_graph does.
  static common::Result<RouteLegs> snap(const velmora_routing::MappedGraph& graph, const std::vector<LatLon>& waypoints,
                                        const velmora_routing::RoutingProfile& profile, uint64_t max_steps,
                                        const std::optional<PartitionStitch>& stitch);
  bool done() const { return next_ + 1 >= snapped_.size(); }
  common::Result<void> route_next();  // the next leg; an error names it
  GraphRoute take();                  // once done()

 private:
  RouteLegs(const velmora_routing::MappedGraph& graph, const velmora_routing::RoutingProfile& profile,
            uint64_t max_steps)
      : graph_(&graph), profile_(&profile), max_steps_(max_steps) {}
  const velmora_routing::MappedGraph* graph_;
  const velmora_routing::RoutingProfile* profile_;
  uint64_t max_steps_;
  std::vector<velmora_routing::NodeIdx> snapped_;
  size_t next_ = 0;
  std::vector<velmora_routing::NodeIdx> joined_;
  double cost_ = 0;
  size_t explored_ = 0;
  std::optional<velmora_routing::OsmId> approach_;
};

// A waypoint as route messages print it: "(<lat>, <lon>)", each number in
// its shortest exact form.
std::string position_text(const LatLon& p);

// Adds one edge of a route's path to its sums: the length, and with
// elevation data the rise to the climb or the fall to the descent (a level
// edge adds 0 to the descent).
template <class Edge>
void add_path_edge(GraphRoute& route, const Edge& edge) {
  route.distance_m += double(edge.length_m);
  if (!edge.has_elevation) return;
  const double d = double(edge.elevation_end_m) - double(edge.elevation_start_m);
  if (d > 0) {
    route.ascent_m += d;
  } else {
    route.descent_m += -d;
  }
}

// The route of a node path: ids, coordinates, and length, climb and
// descent from the first out-edge joining each consecutive pair (a pair
// with no edge adds nothing). Cost and explored stay 0.
GraphRoute graph_route_of_path(const velmora_routing::MappedGraph& graph,
                               const std::vector<velmora_routing::NodeIdx>& path);

}  // namespace ostrane::routing
