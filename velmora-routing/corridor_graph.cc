// Building a corridor graph from its arrays, and the parts of it that are
// not route searches: snapping, edge lookup, private islands.
#include "velmora-routing/corridor_graph.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "velmora-routing/charging.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/search_rules.h"

namespace velmora_routing {
namespace {

// Classes 0 to 7 need three bits, which search_edge shifts into the flags byte.
constexpr uint8_t max_access_class = 7;

common::Error malformed(const std::string& what) {
  return common::Error("Corridor graph malformed: " + what);
}

// Returns nothing when the sizes agree, so the caller chains the checks with "if (auto e = ...)
// return e" and the first mismatch wins.
template <class T>
std::optional<common::Error> check_size(const std::vector<T>& values, const char* name,
                                        size_t want, const char* per) {
  if (values.size() == want) return std::nullopt;
  return malformed(fmt::format("{} has {} entries for {} {}", name, values.size(), want, per));
}

// The first broken invariant of the arrays (see corridor_graph_arrays.h).
std::optional<common::Error> find_broken_invariant(const CorridorGraphArrays& a) {
  const size_t n = a.osm_ids.size();
  // Stopping below invalid_node keeps the "no node" value from ever being a real index, and lets
  // node_count() narrow to 32 bits without loss.
  if (n >= invalid_node) return malformed(fmt::format("{} nodes exceed 32-bit node indices", n));
  if (auto e = check_size(a.lats, "lats", n, "nodes")) return e;
  if (auto e = check_size(a.lons, "lons", n, "nodes")) return e;
  const size_t m = a.head.size();
  if (m >= invalid_edge) return malformed(fmt::format("{} edges exceed 32-bit edge indices", m));
  // An empty first_out passes only for a graph without nodes, which must then have no edges
  // either; build puts in the single 0 afterwards.
  if (!(n == 0 && a.first_out.empty())) {
    if (a.first_out.size() != n + 1) {
      return malformed(fmt::format("first_out has {} entries for {} nodes (needs node count + 1)",
                                   a.first_out.size(), n));
    }
    if (a.first_out.front() != 0) {
      return malformed(fmt::format("first_out starts at {}, not 0", a.first_out.front()));
    }
    // Together with the checks of the first and last entry, this keeps every out-edge range inside
    // 0 to m. For example {0, 2, 2, 3} gives node 0 two edges, node 1 none and node 2 one. The
    // message names node i - 1, whose range would end before it starts.
    for (size_t i = 1; i <= n; ++i) {
      if (a.first_out[i] < a.first_out[i - 1]) {
        return malformed(fmt::format("first_out decreases at node {} ({} after {})", i - 1,
                                     a.first_out[i], a.first_out[i - 1]));
      }
    }
    if (a.first_out.back() != m) {
      return malformed(fmt::format("first_out ends at {}, but head has {} edges",
                                   a.first_out.back(), m));
    }
  } else if (m != 0) {
    return malformed(fmt::format("{} edges without nodes", m));
  }
  if (auto e = check_size(a.length_m, "length_m", m, "edges")) return e;
  if (auto e = check_size(a.elevation_start_m, "elevation_start_m", m, "edges")) return e;
  if (auto e = check_size(a.elevation_end_m, "elevation_end_m", m, "edges")) return e;
  if (auto e = check_size(a.highway_code, "highway_code", m, "edges")) return e;
  if (auto e = check_size(a.maxspeed_kmh, "maxspeed_kmh", m, "edges")) return e;
  if (auto e = check_size(a.country_code, "country_code", m, "edges")) return e;
  if (auto e = check_size(a.access, "access", m, "edges")) return e;
  if (auto e = check_size(a.toll, "toll", m, "edges")) return e;
  if (auto e = check_size(a.has_elevation, "has_elevation", m, "edges")) return e;
  // The size checks above must come first, because this loop indexes the per-edge arrays by e
  // without looking at their lengths.
  for (size_t e = 0; e < m; ++e) {
    if (a.head[e] >= n) {
      return malformed(fmt::format("edge {} leads to node {} of {}", e, a.head[e], n));
    }
    if (a.highway_code[e] > no_road_class) {
      return malformed(fmt::format("edge {} has road class code {}", e, a.highway_code[e]));
    }
    if (a.country_code[e] > country_count) {
      return malformed(fmt::format("edge {} has country code {}", e, a.country_code[e]));
    }
    if (a.access[e] > max_access_class) {
      return malformed(fmt::format("edge {} has access class {}", e, a.access[e]));
    }
  }
  return std::nullopt;
}

}  // namespace

common::Result<CorridorGraph> CorridorGraph::build(CorridorGraphArrays arrays) {
  // The constructor uses every head as an index into its own arrays without checking it, so
  // nothing may be built before the invariants hold.
  if (std::optional<common::Error> broken = find_broken_invariant(arrays)) return *broken;
  if (arrays.first_out.empty()) arrays.first_out.push_back(0);
  return CorridorGraph(std::move(arrays));
}

CorridorGraph::CorridorGraph(CorridorGraphArrays arrays) : a_(std::move(arrays)) {
  std::sort(a_.turn_bans.begin(), a_.turn_bans.end());
  // In-edge lists and the local-road flags in one pass over the edges (and
  // one to place the in-edges): an edge counts for both its ends, so the
  // station snap never scans the graph for the edges that end at a node.
  first_in_.assign(size_t(node_count()) + 1, 0);
  touches_local_road_.assign(node_count(), 0);
  for (NodeIdx n = 0; n < node_count(); ++n) {
    for (EdgeIdx e : out_edges(n)) {
      const NodeIdx target = a_.head[e];
      // Counts are stored one slot to the right so that the running sum below turns them into list
      // starts. In-degrees 2, 0, 1 are counted as {0, 2, 0, 1} and become {0, 2, 2, 3}.
      ++first_in_[target + 1];
      if (!is_mainline_code(a_.highway_code[e])) {
        touches_local_road_[n] = 1;
        touches_local_road_[target] = 1;
      }
    }
  }
  for (NodeIdx n = 0; n < node_count(); ++n) first_in_[n + 1] += first_in_[n];
  in_edge_.resize(edge_count());
  in_source_.resize(edge_count());
  // One write cursor per node, starting at the node's list start. The last entry of first_in_ is
  // the edge total and belongs to no node, so it is left out.
  std::vector<EdgeIdx> next(first_in_.begin(), first_in_.end() - 1);
  for (NodeIdx n = 0; n < node_count(); ++n) {
    for (EdgeIdx e : out_edges(n)) {
      // Start nodes are visited in ascending order and the cursor only moves forward, which gives
      // each in-edge list the order that in_edges() promises.
      const EdgeIdx slot = next[a_.head[e]]++;
      in_edge_[slot] = e;
      in_source_[slot] = n;
    }
  }
}

SearchEdge CorridorGraph::search_edge(EdgeIdx e) const {
  namespace f = graph_format;
  SearchEdge s;
  s.target = a_.head[e];
  s.length_m = a_.length_m[e];
  s.elevation_start_m = a_.elevation_start_m[e];
  s.elevation_end_m = a_.elevation_end_m[e];
  s.highway_code = a_.highway_code[e];
  s.maxspeed_kmh = a_.maxspeed_kmh[e];
  s.country_code = a_.country_code[e];
  s.access = a_.access[e];
  s.toll = a_.toll[e] != 0;
  s.has_elevation = a_.has_elevation[e] != 0;
  // The flags byte is rebuilt from the separate arrays, so it agrees with the toll, has_elevation
  // and access fields set above.
  s.flags = uint8_t((s.toll ? f::flag_toll : 0) | (s.has_elevation ? f::flag_has_elevation : 0) |
                    (s.access << f::flag_access_shift));
  return s;
}

GraphEdge CorridorGraph::edge(EdgeIdx e) const { return graph_edge_of(search_edge(e)); }

PrivateIsland CorridorGraph::private_island_from(NodeIdx start) const {
  // out_edges does not check its index, so a start outside the graph has to be turned away here.
  if (start >= node_count()) return {};
  return search_rules::walk_private_island(start, [&](NodeIdx u, auto&& visit) {
    for (EdgeIdx e : out_edges(u)) {
      // A false from visit ends the listing of this node's edges early.
      if (!visit(a_.access[e], a_.head[e])) return;
    }
  });
}

std::optional<NodeSnap> CorridorGraph::nearest_routable(double lat_deg, double lon_deg, double max_distance_m,
                                                        bool local_road_only) const {
  const HaversineFrom from(lat_deg, lon_deg);
  std::optional<NodeSnap> best;
  for (NodeIdx n = 0; n < node_count(); ++n) {
    // A node without a way in or without a way out cannot serve as a stop that a route both
    // reaches and leaves.
    if (!is_routable(n)) continue;
    if (local_road_only && touches_local_road_[n] == 0) continue;
    const double d = from.distance_m(double(a_.lats[n]), double(a_.lons[n]));
    // The limit itself still counts as within reach. The strict comparison with the best so far
    // keeps the earlier node on a tie, and a NaN distance fails the first test.
    if (d <= max_distance_m && (!best || d < best->distance_m)) best = NodeSnap{n, d};
  }
  return best;
}

std::optional<NodeSnap> CorridorGraph::snap_station(const ChargingStation& station,
                                                    double max_distance_m) const {
  // Pass 1 leaves out nodes that touch only motorway-class roads; pass 2
  // takes any routable node.
  for (const bool local_road_only : {true, false}) {
    if (std::optional<NodeSnap> best = nearest_routable(station.lat, station.lon, max_distance_m, local_road_only)) {
      return best;
    }
  }
  return std::nullopt;
}

std::optional<NodeIdx> CorridorGraph::snap_coord_routable(double lat_deg, double lon_deg,
                                                          double max_distance_m) const {
  const std::optional<NodeSnap> best = nearest_routable(lat_deg, lon_deg, max_distance_m, false);
  if (!best) return std::nullopt;
  return best->node;
}

std::optional<GraphEdge> CorridorGraph::find_out_edge(NodeIdx from, NodeIdx to) const {
  if (from >= node_count()) return std::nullopt;
  for (EdgeIdx e : out_edges(from)) {
    // With parallel edges between the two nodes, the first in stored order is returned, even if
    // another is shorter. A target outside the graph matches nothing, since every head is a node.
    if (a_.head[e] == to) return edge(e);
  }
  return std::nullopt;
}

}  // namespace velmora_routing
