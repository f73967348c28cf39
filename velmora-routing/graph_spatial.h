// Spatial queries over a mapped graph's grid: the nearest acceptable node
// within a radius, every departing node within a radius, and the nearest
// routable node along the direction of travel.
//
// Positions are (latitude, longitude) in degrees; distances are haversine
// metres. A query walks its own grid cell first, then neighbouring cells by
// increasing lower bound, and never reads a cell whose lower bound exceeds
// the radius (or the best distance found). A query position outside the
// grid finds nothing; no query fails.
//
// Thread safety: free functions that read the immutable graph and keep
// their working set (heap, visited cells) to one call; any number run at
// once on one graph.
#pragma once

#include <optional>
#include <vector>

#include "velmora-routing/constants.h"
#include "velmora-routing/graph_types.h"

namespace velmora_routing {

class MappedGraph;

// A node a query found, with its distance from the query position.
struct NodeDistance {
  NodeIdx node = 0;
  double distance_m = 0;
  friend bool operator==(const NodeDistance&, const NodeDistance&) = default;
};

// Which nodes a nearest-node query may return.
using NodeFilter = bool (*)(const MappedGraph& graph, NodeIdx node);
// In the main component with an out-edge or an in-edge (is_routable).
bool accept_routable(const MappedGraph& graph, NodeIdx node);
// In the main component with an out-edge.
bool accept_departing(const MappedGraph& graph, NodeIdx node);
// In the main component with an out-edge and an in-edge.
bool accept_through(const MappedGraph& graph, NodeIdx node);

// The accepted node nearest to the position with distance <= radius_m;
// among equally distant nodes the first one met.
std::optional<NodeDistance> find_nearest(const MappedGraph& graph, NodeFilter filter,
                                         double lat_deg, double lon_deg, double radius_m);

// Every departing node within radius_m, by distance ascending; equal
// distances keep the order in which cells and cell lists were visited.
std::vector<NodeDistance> find_within(const MappedGraph& graph, double lat_deg, double lon_deg,
                                      double radius_m);

// The routable node within radius_m with the lowest score: distance +
// weight x deviation (degrees) of its bearing from the previous position
// against the bearing from the previous position to the query. Stops early
// on a node closer than the own cell's boundary, like find_nearest.
std::optional<NodeDistance> find_nearest_corridor_aligned(const MappedGraph& graph,
                                                          double lat_deg, double lon_deg,
                                                          double radius_m, double prev_lat_deg,
                                                          double prev_lon_deg, double weight);

// Metres from a position inside `box` to the nearest edge of the box: the
// least of the haversine distances to its four sides (the position clamped
// into the box). No node of another cell can be closer to the position.
double dist_query_inside_cell_to_boundary_m(double lat_deg, double lon_deg, const CellBox& box);

}  // namespace velmora_routing
