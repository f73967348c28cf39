// The spatial queries over a mapped graph's grid.
//
// All three walk cells the same way: the query's own cell first, then the
// neighbours of every scanned cell ordered by the haversine lower bound of
// the cell (then row, then column), each cell scanned at most once. They
// differ in how a cell is scanned, which heap entries are skipped and when
// the walk may stop early.

#include "velmora-routing/graph_spatial.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <unordered_set>

#include "velmora-routing/geo.h"
#include "velmora-routing/graph.h"

namespace velmora_routing {
namespace {

// Haversine distances from one query position, with the bounds the cell
// walk needs.
class SpatialQuery {
 public:
  SpatialQuery(double lat_deg, double lon_deg)
      : lat_deg_(lat_deg), lon_deg_(lon_deg), from_(lat_deg, lon_deg) {}

  double lat_deg() const { return lat_deg_; }
  double lon_deg() const { return lon_deg_; }

  double distance_m(double lat_deg, double lon_deg) const { return from_.distance_m(lat_deg, lon_deg); }

  // True when a node at `lat_deg` is certainly farther than `limit_m`: the
  // great-circle distance is never below R x |latitude difference|, and the
  // margin covers the rounding of both computations. Lets a scan skip the
  // trigonometry for most nodes of a dense cell without changing a result.
  bool certainly_beyond(double lat_deg, double limit_m) const {
    const double bound_m = std::fabs(lat_deg - lat_deg_) * (earth_radius_m * deg_to_rad);
    return bound_m * (1.0 - 1e-9) - 1e-6 > limit_m;
  }

  // Distance to the point of the box nearest in coordinates.
  double lower_bound_m(const CellBox& box) const {
    return distance_m(std::clamp(lat_deg_, box.lat_lo, box.lat_hi),
                      std::clamp(lon_deg_, box.lon_lo, box.lon_hi));
  }

 private:
  double lat_deg_;
  double lon_deg_;
  HaversineFrom from_;
};

// The state of a corridor-aligned query across the cells it scans.
struct CorridorScan {
  double prev_lat_deg;
  double prev_lon_deg;
  double weight;
  double target_bearing_deg;  // from the previous position to the query
  std::optional<NodeDistance> best;
  double best_score = std::numeric_limits<double>::max();
};

}  // namespace

double dist_query_inside_cell_to_boundary_m(double lat_deg, double lon_deg, const CellBox& box) {
  const auto [lat_lo, lat_hi] = std::minmax(box.lat_lo, box.lat_hi);
  const auto [lon_lo, lon_hi] = std::minmax(box.lon_lo, box.lon_hi);
  const double lat = std::clamp(lat_deg, lat_lo, lat_hi);
  const double lon = std::clamp(lon_deg, lon_lo, lon_hi);
  const HaversineFrom query(lat_deg, lon_deg);
  return std::min({query.distance_m(lat_lo, lon), query.distance_m(lat_hi, lon),
                   query.distance_m(lat, lon_lo), query.distance_m(lat, lon_hi)});
}

namespace {

// Heap entry of the cell walk.
struct CellLb {
  double lower_bound_m;
  int32_t row;
  int32_t col;
};

// The IEEE total order of doubles as an integer key.
int64_t total_order_key(double v) {
  int64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits ^ int64_t(uint64_t(bits >> 63) >> 1);
}

// Orders a std::priority_queue so that the smallest (bound, row, column)
// comes out first.
struct LaterCell {
  bool operator()(const CellLb& a, const CellLb& b) const {
    const int64_t ka = total_order_key(a.lower_bound_m);
    const int64_t kb = total_order_key(b.lower_bound_m);
    if (ka != kb) return ka > kb;
    if (a.row != b.row) return a.row > b.row;
    return a.col > b.col;
  }
};

// Walks the cells around `own` as described at the top of the file.
// scan(GridCell) examines a cell; skip(lower_bound_m) drops a heap entry;
// done() ends the walk after a scan.
template <class Scan, class Skip, class Done>
void walk_cells(const MappedGraph& graph, const SpatialQuery& query, GridCell own,
                double radius_m, Scan&& scan, Skip&& skip, Done&& done) {
  scan(own);
  if (done()) return;
  std::priority_queue<CellLb, std::vector<CellLb>, LaterCell> heap;
  std::unordered_set<uint64_t> visited;
  const auto key = [](GridCell c) { return uint64_t(uint32_t(c.row)) << 32 | uint32_t(c.col); };
  const auto push_neighbours = [&](GridCell c) {
    const int64_t neighbours[4][2] = {{int64_t(c.row) - 1, c.col},
                                      {int64_t(c.row) + 1, c.col},
                                      {c.row, int64_t(c.col) - 1},
                                      {c.row, int64_t(c.col) + 1}};
    for (const auto& [row, col] : neighbours) {
      if (row < 0 || col < 0 || row >= int64_t(graph.grid_rows()) ||
          col >= int64_t(graph.grid_cols())) {
        continue;
      }
      const double lb = query.lower_bound_m(graph.cell_box({int32_t(row), int32_t(col)}));
      if (lb <= radius_m) heap.push({lb, int32_t(row), int32_t(col)});
    }
  };
  visited.insert(key(own));
  push_neighbours(own);
  while (!heap.empty()) {
    const CellLb entry = heap.top();
    heap.pop();
    if (entry.lower_bound_m > radius_m || skip(entry.lower_bound_m)) continue;
    const GridCell cell{entry.row, entry.col};
    if (!visited.insert(key(cell)).second) continue;
    scan(cell);
    if (done()) return;
    push_neighbours(cell);
  }
}

// The examination of one cell by each query, in cell-list order.

// find_nearest: an accepted node within the radius becomes the best when it
// is strictly closer than the best so far.
void scan_cell_nearest(const MappedGraph& graph, NodeFilter filter, const SpatialQuery& query,
                       GridCell cell, double radius_m, std::optional<NodeDistance>& best) {
  for (const NodeIdx node : graph.cell_nodes(cell)) {
    const double node_lat = graph.node_lat_deg(node);
    if (query.certainly_beyond(node_lat, best ? best->distance_m : radius_m)) continue;
    if (!filter(graph, node)) continue;
    const double d = query.distance_m(node_lat, graph.node_lon_deg(node));
    if (d <= radius_m && (!best || d < best->distance_m)) best = NodeDistance{node, d};
  }
}

// find_within: appends every departing node within the radius.
void collect_cell_within(const MappedGraph& graph, const SpatialQuery& query, GridCell cell,
                         double radius_m, std::vector<NodeDistance>& found) {
  for (const NodeIdx node : graph.cell_nodes(cell)) {
    const double node_lat = graph.node_lat_deg(node);
    if (query.certainly_beyond(node_lat, radius_m)) continue;
    if (!accept_departing(graph, node)) continue;
    const double d = query.distance_m(node_lat, graph.node_lon_deg(node));
    if (d <= radius_m) found.push_back({node, d});
  }
}

// find_nearest_corridor_aligned: a routable node within the radius becomes
// the best when its score is strictly below the best score so far.
void scan_cell_corridor(const MappedGraph& graph, const SpatialQuery& query, GridCell cell,
                        double radius_m, CorridorScan& scan) {
  for (const NodeIdx node : graph.cell_nodes(cell)) {
    const double node_lat = graph.node_lat_deg(node);
    if (query.certainly_beyond(node_lat, radius_m) || !graph.is_routable(node)) continue;
    const double node_lon = graph.node_lon_deg(node);
    const double d = query.distance_m(node_lat, node_lon);
    if (!(d <= radius_m)) continue;
    const double bearing = initial_bearing_deg(scan.prev_lat_deg, scan.prev_lon_deg, node_lat, node_lon);
    double deviation = std::fmod(std::fabs(scan.target_bearing_deg - bearing), 360.0);
    if (deviation > 180.0) deviation = 360.0 - deviation;
    const double score = d + scan.weight * deviation;
    if (score < scan.best_score) {
      scan.best_score = score;
      scan.best = NodeDistance{node, d};
    }
  }
}

}  // namespace

bool accept_routable(const MappedGraph& graph, NodeIdx node) {
  return graph.is_routable(node);
}

bool accept_departing(const MappedGraph& graph, NodeIdx node) {
  return graph.in_main_component(node) && graph.has_out_edges(node);
}

bool accept_through(const MappedGraph& graph, NodeIdx node) {
  return graph.in_main_component(node) && graph.has_out_edges(node) && graph.has_in_edges(node);
}

std::optional<NodeDistance> find_nearest(const MappedGraph& graph, NodeFilter filter,
                                         double lat_deg, double lon_deg, double radius_m) {
  const std::optional<GridCell> own = graph.cell_of(lat_deg, lon_deg);
  if (!own) return std::nullopt;
  const SpatialQuery query(lat_deg, lon_deg);
  const double boundary_m =
      dist_query_inside_cell_to_boundary_m(lat_deg, lon_deg, graph.cell_box(*own));
  std::optional<NodeDistance> best;
  const auto scan = [&](GridCell cell) {
    scan_cell_nearest(graph, filter, query, cell, radius_m, best);
  };
  const auto skip = [&](double lb) { return best && best->distance_m <= lb; };
  const auto done = [&] { return best && best->distance_m < boundary_m; };
  walk_cells(graph, query, *own, radius_m, scan, skip, done);
  return best;
}

std::vector<NodeDistance> find_within(const MappedGraph& graph, double lat_deg, double lon_deg,
                                      double radius_m) {
  std::vector<NodeDistance> found;
  const std::optional<GridCell> own = graph.cell_of(lat_deg, lon_deg);
  if (!own) return found;
  const SpatialQuery query(lat_deg, lon_deg);
  const auto collect = [&](GridCell cell) {
    collect_cell_within(graph, query, cell, radius_m, found);
  };
  walk_cells(graph, query, *own, radius_m, collect, [](double) { return false; },
             [] { return false; });
  std::stable_sort(found.begin(), found.end(), [](const NodeDistance& a, const NodeDistance& b) {
    return a.distance_m < b.distance_m;
  });
  return found;
}

std::optional<NodeDistance> find_nearest_corridor_aligned(const MappedGraph& graph,
                                                          double lat_deg, double lon_deg,
                                                          double radius_m, double prev_lat_deg,
                                                          double prev_lon_deg, double weight) {
  const std::optional<GridCell> own = graph.cell_of(lat_deg, lon_deg);
  if (!own) return std::nullopt;
  const SpatialQuery query(lat_deg, lon_deg);
  const double boundary_m =
      dist_query_inside_cell_to_boundary_m(lat_deg, lon_deg, graph.cell_box(*own));
  CorridorScan state{.prev_lat_deg = prev_lat_deg,
                     .prev_lon_deg = prev_lon_deg,
                     .weight = weight,
                     .target_bearing_deg = initial_bearing_deg(prev_lat_deg, prev_lon_deg, lat_deg, lon_deg),
                     .best = std::nullopt};
  const auto scan = [&](GridCell cell) {
    scan_cell_corridor(graph, query, cell, radius_m, state);
  };
  const auto skip = [&](double lb) { return state.best && lb >= state.best_score; };
  const auto done = [&] { return state.best && state.best->distance_m < boundary_m; };
  walk_cells(graph, query, *own, radius_m, scan, skip, done);
  return state.best;
}

}  // namespace velmora_routing
