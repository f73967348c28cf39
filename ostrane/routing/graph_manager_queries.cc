// GraphManager: the map queries (nearest routable node, road segments of a
// box, partition overlays) and the drive statistics along a chain of
// OpenStreetMap node ids.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "routing_store/paths.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/graph_spatial.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {
namespace {

// Answers map queries and sums drives over mapped road graphs. The nearest-node query may first
// switch the active graph and then reads it, while the drive sums read whichever graph is active.
// The road-segment query instead takes a partition graph from the partition cache by its box and
// leaves the active graph alone. The overlay list combines the manifest, the cache contents and
// the active label. Locks on shared state are held just long enough to copy what is needed, except
// where a walk or listing must see one consistent state.
constexpr const char* no_graph_message = "No binary graph loaded. Call LoadGraphFile first.";

// A kept edge of the road-segment query with the fields its order needs.
struct CollectedSeg {
  ArtifactRoadSegment segment;
  int rank = 6;
  double sort_distance_m = 0;  // NaN mapped to +inf, so the order is strict
};

// (smaller node, larger node, rank) of an edge: the two directions of one
// road of one class share it.
struct RoadKey {
  uint32_t low = 0;
  uint32_t high = 0;
  int rank = 0;
  bool operator==(const RoadKey&) const = default;
};
struct RoadKeyHash {
  size_t operator()(const RoadKey& k) const {
    // Packs both nodes into one 64-bit word, low in the upper half. The product wraps modulo 2^64
    // and carries move upward only, so the shift by 29 folds high bits back into the low ones. A
    // collision costs only time, since equality compares all fields.
    uint64_t h = (uint64_t(k.low) << 32 | k.high) * 0x9E3779B97F4A7C15ull;
    return size_t(h ^ (h >> 29) ^ uint64_t(k.rank));
  }
};

ArtifactRoadSegment road_segment_of(const velmora_routing::MappedGraph& graph, velmora_routing::NodeIdx source,
                                    velmora_routing::EdgeIdx edge_idx, const velmora_routing::GraphEdge& edge,
                                    std::string_view highway, const velmora_routing::EvProfile& ev,
                                    double capacity_kwh, std::optional<double> reference_soc) {
  ArtifactRoadSegment seg;
  seg.highway = std::string(highway);
  seg.start_lat = double(graph.node_lat_deg(source));
  seg.start_lon = double(graph.node_lon_deg(source));
  seg.end_lat = double(graph.node_lat_deg(edge.target));
  seg.end_lon = double(graph.node_lon_deg(edge.target));
  // Built unsigned and reinterpreted, so a large node index cannot overflow.
  seg.id = std::bit_cast<int64_t>(uint64_t(source) << 32 | uint64_t(edge_idx));
  seg.length_m = double(edge.length_m);
  seg.energy_wh = double(ev.compute_energy_inline(highway, edge.maxspeed_kmh, edge.has_elevation, edge.length_m,
                                                  edge.elevation_start_m, edge.elevation_end_m));
  // 50 Wh over 250 m gives 200 Wh/km. Edges of 1 m or less report 0, which avoids a division by
  // zero or a wildly inflated rate.
  seg.wh_per_km = seg.length_m > 1 ? seg.energy_wh / (seg.length_m / 1000.0) : 0.0;
  // Consumption lowers the charge, hence the minus: 100 Wh from a 50 kWh battery gives 100 / 50000
  // * -100 = -0.2 percent. A negative energy gives a positive change, and a capacity of about zero
  // gives 0.
  seg.soc_delta_percent = capacity_kwh * 1000.0 > 0.000001 ? seg.energy_wh / (capacity_kwh * 1000.0) * -100.0 : 0.0;
  // Applies this edge alone to the reference charge, held within 0 to 100; nothing accumulates
  // from one segment to the next. Without a reference it stays 0.
  seg.soc_after_percent =
      reference_soc ? std::min(std::max(*reference_soc + seg.soc_delta_percent, 0.0), 100.0) : 0.0;
  if (edge.has_elevation) {
    seg.elevation_start_m = double(edge.elevation_start_m);
    seg.elevation_end_m = double(edge.elevation_end_m);
    const double rise = seg.elevation_end_m - seg.elevation_start_m;
    // The edge length is taken as the slope, so the horizontal run comes from Pythagoras: 100 m
    // with a 6 m rise runs about 99.8 m, a grade of about 6.01 percent. The inner max keeps the
    // root real when the rise exceeds the length, and the 1 m floor below keeps the division
    // finite.
    const double run = std::sqrt(std::max(seg.length_m * seg.length_m - rise * rise, 0.0));
    seg.grade_percent = rise / std::max(run, 1.0) * 100.0;
  } else {
    seg.elevation_start_m = -1;
    seg.elevation_end_m = -1;
    seg.grade_percent = 0;
  }
  seg.marker = true;
  return seg;
}

}  // namespace

// Gives at most one node. Finding none within the radius is an empty list, not an error; errors
// come from a failed switch or from having no graph.
asio::awaitable<common::Result<std::vector<RoutableNode>>> GraphManager::find_nearest_routable_by_coordinates(
    double latitude, double longitude, double max_distance_m) {
  const double radius = std::clamp(max_distance_m, 1.0, 50000.0);
  std::vector<LatLon> point(1, LatLon{latitude, longitude});
  // The switch must finish before the read below is taken, because a switch waits for held reads
  // and would otherwise wait on this very call.
  common::Result<GraphHandle> switched = co_await maybe_switch_graph_for_waypoints(std::move(point));
  if (!switched) co_return std::move(switched).error();

  ActiveGraphRead read = co_await read_active_graph();
  if (!read.graph) co_return common::Error(no_graph_message);
  std::vector<RoutableNode> found;
  std::optional<velmora_routing::NodeDistance> nearest =
      velmora_routing::find_nearest(*read.graph, velmora_routing::accept_routable, latitude, longitude, radius);
  if (nearest) {
    found.push_back(RoutableNode{read.graph->node_osm_id(nearest->node), double(read.graph->node_lat_deg(nearest->node)),
                                 double(read.graph->node_lon_deg(nearest->node)), nearest->distance_m, std::string()});
  }
  co_return found;
}

asio::awaitable<common::Result<std::vector<ArtifactRoadSegment>>> GraphManager::get_artifact_road_segments(
    double min_longitude, double min_latitude, double max_longitude, double max_latitude, size_t max_segments,
    double battery_capacity_kwh, double reference_soc_percent) {
  std::string path;
  {
    // The path is built as an own string inside this scope, so the manifest lock is already
    // released when the graph file is mapped.
    auto guard = co_await manifest_lock_.read();
    if (!manifest_) co_return common::Error("No routing manifest loaded");
    const std::string label =
        desired_partition_label_for_bbox(manifest_->manifest, min_longitude, min_latitude, max_longitude, max_latitude);
    path = routing_store::join_path(manifest_->dir, graph_file_for_label(manifest_->manifest, label));
  }
  common::Result<GraphHandle> cached = co_await get_partition_graph_cached(path);
  if (!cached) co_return std::move(cached).error();
  // The handle keeps the graph mapped for the whole query, even if another caller's insert evicts
  // it from the cache meanwhile.
  const GraphHandle graph = std::move(cached).value();

  std::optional<velmora_routing::EvProfile> ev;
  double capacity_kwh = 0;
  {
    // Profile and fallback capacity are read under one lock, so both come from the same
    // configuration. A capacity argument that is not above zero selects the configured one.
    auto guard = co_await ev_config_lock_.read();
    ev = velmora_routing::EvProfile::from_config(ev_config_);
    capacity_kwh = battery_capacity_kwh > 0 ? battery_capacity_kwh : double(ev_config_.battery_capacity_kwh);
  }

  // From here on only the graph handle is used; no lock of the manager is held.
  const double centre_lat = (min_latitude + max_latitude) / 2;
  const double centre_lon = (min_longitude + max_longitude) / 2;
  const velmora_routing::HaversineFrom centre(centre_lat, centre_lon);
  // Two corners are enough: the centre longitude lies midway, so the east and west corners of one
  // latitude are equally far away. The 5 percent margin makes the circle overshoot the box, and
  // the test on each node's position trims it again.
  const double radius =
      1.05 * std::max(centre.distance_m(min_latitude, min_longitude), centre.distance_m(max_latitude, max_longitude));
  // A reference of 0, above 100 or NaN counts as not given.
  const std::optional<double> reference_soc =
      reference_soc_percent > 0 && reference_soc_percent <= 100 ? std::optional<double>(reference_soc_percent)
                                                                : std::nullopt;

  std::vector<CollectedSeg> collected;
  std::unordered_set<RoadKey, RoadKeyHash> seen;
  for (const velmora_routing::NodeDistance& hit : velmora_routing::find_within(*graph, centre_lat, centre_lon, radius)) {
    const velmora_routing::NodeIdx source = hit.node;
    const double lat = double(graph->node_lat_deg(source));
    const double lon = double(graph->node_lon_deg(source));
    // Only the start node must lie in the box, borders included. An edge leaving the box is
    // therefore kept, while one entering it from outside is not visited from its own start.
    if (!(lat >= min_latitude && lat <= max_latitude && lon >= min_longitude && lon <= max_longitude)) continue;
    const velmora_routing::EdgeRange range = graph->out_edges(source);
    for (const velmora_routing::EdgeIdx e : range) {
      const velmora_routing::GraphEdge edge = graph->edge(e);
      const std::string_view highway = edge.highway.value_or("road");
      const int rank = highway_rank(highway);
      // Edges 4 -> 9 and 9 -> 4 of one rank both give the key (4, 9), so only the first one met is
      // kept, and its direction decides the sign of the grade. Parallel edges of equal rank
      // between the same nodes collapse too.
      if (!seen.insert(RoadKey{std::min(source, edge.target), std::max(source, edge.target), rank}).second) continue;
      const double mid_lat = (lat + double(graph->node_lat_deg(edge.target))) / 2;
      const double mid_lon = (lon + double(graph->node_lon_deg(edge.target))) / 2;
      double distance = centre.distance_m(mid_lat, mid_lon);
      if (std::isnan(distance)) distance = std::numeric_limits<double>::infinity();
      collected.push_back(CollectedSeg{road_segment_of(*graph, source, e, edge, highway, *ev, capacity_kwh, reference_soc),
                                       rank, distance});
    }
  }
  // Must run before the cut below, which drops the tail. With room for two, (rank 1, 900 m), (rank
  // 0, 2000 m) and (rank 1, 300 m) leave the rank 0 road and the one at 300 m. The id settles
  // ties, so the order does not depend on the order of the search hits.
  std::stable_sort(collected.begin(), collected.end(), [](const CollectedSeg& a, const CollectedSeg& b) {
    return std::tie(a.rank, a.sort_distance_m, a.segment.id) < std::tie(b.rank, b.sort_distance_m, b.segment.id);
  });
  // Limits the answer, not the work: each candidate has already been built and sorted. A limit of
  // 0 gives an empty list.
  if (collected.size() > max_segments) collected.resize(max_segments);
  std::vector<ArtifactRoadSegment> segments;
  segments.reserve(collected.size());
  for (CollectedSeg& c : collected) segments.push_back(std::move(c.segment));
  co_return segments;
}

asio::awaitable<std::vector<FinePartitionOverlay>> GraphManager::fine_partition_overlays() {
  std::vector<FinePartitionOverlay> overlays;
  auto manifest_guard = co_await manifest_lock_.read();
  if (!manifest_) co_return overlays;
  const std::optional<std::string> label = co_await active_label();
  // Taken after the last co_await, so this blocking mutex is not held across a suspension. The
  // loop asks the cache directly because partition_cache_contains locks the same mutex itself.
  std::lock_guard cache_lock(cache_mu_);
  for (const routing_store::PartitionMeta& p : manifest_->manifest.partitions) {
    FinePartitionOverlay o;
    o.id = p.id;
    o.min_lon = p.min_lon;
    o.min_lat = p.min_lat;
    o.max_lon = p.max_lon;
    o.max_lat = p.max_lat;
    // Loaded means that the cache holds the graph under this path, which is independent of the
    // partition being the active one.
    o.loaded = partition_cache_.contains(routing_store::join_path(manifest_->dir, p.file));
    o.active = label && *label == p.id;
    overlays.push_back(std::move(o));
  }
  co_return overlays;
}

asio::awaitable<common::Result<DriveStats>> GraphManager::estimate_drive_stats_along_osm_route(
    std::vector<int64_t> osm_ids) {
  if (osm_ids.size() < 2) co_return common::Error("At least 2 OSM node IDs required");
  // Held to the end of the walk: a switch waits until it is done.
  ActiveGraphRead read = co_await read_active_graph();
  if (!read.graph) co_return common::Error(no_graph_message);
  const velmora_routing::MappedGraph& graph = *read.graph;

  DriveStats stats;
  std::optional<velmora_routing::NodeIdx> previous;
  for (const int64_t id : osm_ids) {
    // Through the graph's id index: one lookup per id, not a node-table scan.
    const std::optional<velmora_routing::NodeIdx> node = graph.find_routable_node_by_osm_id(id);
    if (!node) co_return common::Error("OSM node " + std::to_string(id) + " not found on active routable graph");
    // The first id has no predecessor, and a repeated node needs no edge: ids 10, 10, 20 add only
    // the edge 10 -> 20.
    if (!previous || *previous == *node) {
      previous = node;
      continue;
    }
    const velmora_routing::EdgeRange range = graph.out_edges(*previous);
    std::optional<velmora_routing::EdgeIdx> joining;
    for (const velmora_routing::EdgeIdx e : range) {
      // The first out-edge reaching the node wins, as in graph_route_of_path; parallel edges are
      // not compared.
      if (graph.edge_target(e) == *node) {
        joining = e;
        break;
      }
    }
    // Edges are directed, so a chain running against a one-way road ends here. The sums gathered
    // so far are discarded with the error.
    if (!joining) {
      co_return common::Error("No directed edge from OSM " + std::to_string(graph.node_osm_id(*previous)) + " to " +
                              std::to_string(id) + " on active graph");
    }
    const velmora_routing::SearchEdge edge = graph.search_edge(*joining);
    stats.distance_m += double(edge.length_m);
    stats.time_s += edge_drive_time_s(edge.length_m, edge.maxspeed_kmh);
    previous = node;
  }
  co_return stats;
}

}  // namespace ostrane::routing
