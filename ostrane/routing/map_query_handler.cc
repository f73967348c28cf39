// MapQueryHandler: the nearest routable node and the road segments of a box.
#include "ostrane/routing/map_query_handler.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/graph_spatial.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {
namespace {

// A kept edge of the road-segment query: what its order needs, and where its
// segment comes from. The segment itself (class text, energy) is built only
// for the edges that survive the limit.
struct CollectedSeg {
  int rank = 6;
  double sort_distance_m = 0;  // NaN mapped to +inf, so the order is strict
  int64_t id = 0;              // unique, so no two entries compare equal
  velmora_routing::NodeIdx source = 0;
  velmora_routing::EdgeIdx edge = 0;
};

// The roads already taken, keyed by (smaller node, larger node, rank), so
// the two directions of one road of one class share a key. Open addressing
// in flat arrays: a box of a dense city holds tens of thousands of roads,
// and one allocation per key cost more than the rest of the query.
class RoadKeySet {
 public:
  explicit RoadKeySet(size_t expected) { resize(std::bit_ceil(std::max<size_t>(64, expected * 2))); }

  // True when the key was not there yet.
  bool insert(uint32_t a, uint32_t b, int rank) {
    const uint64_t pair = uint64_t(std::min(a, b)) << 32 | std::max(a, b);
    const auto r = uint8_t(rank);
    for (size_t i = slot_of(pair, r);; i = (i + 1) & mask_) {
      if (ranks_[i] == empty) {
        pairs_[i] = pair;
        ranks_[i] = r;
        if (++size_ * 2 > ranks_.size()) grow();
        return true;
      }
      if (pairs_[i] == pair && ranks_[i] == r) return false;
    }
  }

 private:
  static constexpr uint8_t empty = 0xFF;  // ranks are 0..6

  size_t slot_of(uint64_t pair, uint8_t rank) const {
    const uint64_t h = (pair ^ uint64_t(rank) << 61) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 32) & mask_;
  }
  void resize(size_t capacity) {
    pairs_.assign(capacity, 0);
    ranks_.assign(capacity, empty);
    mask_ = capacity - 1;
  }
  void grow() {
    std::vector<uint64_t> pairs = std::move(pairs_);
    std::vector<uint8_t> ranks = std::move(ranks_);
    resize(ranks.size() * 2);
    for (size_t i = 0; i < ranks.size(); ++i) {
      if (ranks[i] == empty) continue;
      size_t j = slot_of(pairs[i], ranks[i]);
      while (ranks_[j] != empty) j = (j + 1) & mask_;
      pairs_[j] = pairs[i];
      ranks_[j] = ranks[i];
    }
  }

  std::vector<uint64_t> pairs_;
  std::vector<uint8_t> ranks_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Built unsigned and reinterpreted, so a large node index cannot overflow.
int64_t segment_id(velmora_routing::NodeIdx source, velmora_routing::EdgeIdx edge) {
  return std::bit_cast<int64_t>(uint64_t(source) << 32 | uint64_t(edge));
}

// A reference state of charge counts when it lies in (0, 100]; NaN does not.
bool usable_reference_soc(double percent) { return percent > 0 && percent <= 100; }

ArtifactRoadSegment road_segment_of(const velmora_routing::MappedGraph& graph, velmora_routing::NodeIdx source,
                                    velmora_routing::EdgeIdx edge_idx, const velmora_routing::GraphEdge& edge,
                                    std::string_view highway, const velmora_routing::EvProfile& ev,
                                    double capacity_kwh, double reference_soc_percent) {
  ArtifactRoadSegment seg;
  seg.highway = std::string(highway);
  seg.start_lat = double(graph.node_lat_deg(source));
  seg.start_lon = double(graph.node_lon_deg(source));
  seg.end_lat = double(graph.node_lat_deg(edge.target));
  seg.end_lon = double(graph.node_lon_deg(edge.target));
  seg.id = segment_id(source, edge_idx);
  seg.length_m = double(edge.length_m);
  seg.energy_wh = double(ev.compute_energy_inline(highway, edge.maxspeed_kmh, edge.has_elevation, edge.length_m,
                                                  edge.elevation_start_m, edge.elevation_end_m));
  seg.wh_per_km = seg.length_m > 1 ? seg.energy_wh / (seg.length_m / 1000.0) : 0.0;
  seg.soc_delta_percent = capacity_kwh * 1000.0 > 0.000001 ? seg.energy_wh / (capacity_kwh * 1000.0) * -100.0 : 0.0;
  seg.soc_after_percent =
      usable_reference_soc(reference_soc_percent)
          ? std::min(std::max(reference_soc_percent + seg.soc_delta_percent, 0.0), 100.0)
          : 0.0;
  if (edge.has_elevation) {
    seg.elevation_start_m = double(edge.elevation_start_m);
    seg.elevation_end_m = double(edge.elevation_end_m);
    const double rise = seg.elevation_end_m - seg.elevation_start_m;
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

// The degrees of a query box.
struct BoxQuery {
  double min_lon = 0;
  double min_lat = 0;
  double max_lon = 0;
  double max_lat = 0;
};

// The road segments of `box` on `graph`, one per road and class, by rank,
// distance of the midpoint from the box centre and id; at most
// `max_segments`. A plain function rather than part of the coroutine, so
// the hot loops keep their values in registers instead of the frame.
std::vector<ArtifactRoadSegment> road_segments_in_box(const velmora_routing::MappedGraph& graph, const BoxQuery& box,
                                                      size_t max_segments, const velmora_routing::EvProfile& ev,
                                                      double capacity_kwh, double reference_soc_percent) {
  const double centre_lat = (box.min_lat + box.max_lat) / 2;
  const double centre_lon = (box.min_lon + box.max_lon) / 2;
  const velmora_routing::HaversineFrom centre(centre_lat, centre_lon);
  const double radius =
      1.05 * std::max(centre.distance_m(box.min_lat, box.min_lon), centre.distance_m(box.max_lat, box.max_lon));

  const std::vector<velmora_routing::NodeDistance> hits =
      velmora_routing::find_within(graph, centre_lat, centre_lon, radius);
  std::vector<CollectedSeg> collected;
  collected.reserve(hits.size() * 2);
  RoadKeySet seen(hits.size() * 2);
  for (const velmora_routing::NodeDistance& hit : hits) {
    const velmora_routing::NodeIdx source = hit.node;
    const double lat = double(graph.node_lat_deg(source));
    const double lon = double(graph.node_lon_deg(source));
    if (!(lat >= box.min_lat && lat <= box.max_lat && lon >= box.min_lon && lon <= box.max_lon)) continue;
    const velmora_routing::EdgeRange range = graph.out_edges(source);
    for (const velmora_routing::EdgeIdx e : range) {
      // The class code and target only: the texts are decoded for the kept
      // segments alone.
      const velmora_routing::SearchEdge edge = graph.search_edge(e);
      const int rank = highway_rank(velmora_routing::road_class_name(edge.highway_code).value_or("road"));
      if (!seen.insert(source, edge.target, rank)) continue;
      const double mid_lat = (lat + double(graph.node_lat_deg(edge.target))) / 2;
      const double mid_lon = (lon + double(graph.node_lon_deg(edge.target))) / 2;
      double distance = centre.distance_m(mid_lat, mid_lon);
      if (std::isnan(distance)) distance = std::numeric_limits<double>::infinity();
      collected.push_back(CollectedSeg{rank, distance, segment_id(source, e), source, e});
    }
  }
  // Ids are unique, so the order is total and any sort is the stable one;
  // only the kept head needs sorting.
  const auto by_rank_distance_id = [](const CollectedSeg& a, const CollectedSeg& b) {
    return std::tie(a.rank, a.sort_distance_m, a.id) < std::tie(b.rank, b.sort_distance_m, b.id);
  };
  const size_t kept = std::min(collected.size(), max_segments);
  const auto head_end = collected.begin() + ptrdiff_t(kept);
  if (kept < collected.size()) std::nth_element(collected.begin(), head_end, collected.end(), by_rank_distance_id);
  std::sort(collected.begin(), head_end, by_rank_distance_id);
  std::vector<ArtifactRoadSegment> segments;
  segments.reserve(kept);
  for (size_t i = 0; i < kept; ++i) {
    const CollectedSeg& c = collected[i];
    const velmora_routing::GraphEdge edge = graph.edge(c.edge);
    segments.push_back(road_segment_of(graph, c.source, c.edge, edge, edge.highway.value_or("road"), ev,
                                       capacity_kwh, reference_soc_percent));
  }
  return segments;
}

}  // namespace

asio::awaitable<common::Result<std::vector<RoutableNode>>> MapQueryHandler::find_nearest_routable_by_coordinates(
    double latitude, double longitude, double max_distance_m) {
  const double radius = std::clamp(max_distance_m, 1.0, 50000.0);
  std::vector<LatLon> point(1, LatLon{latitude, longitude});
  common::Result<GraphHandle> switched = co_await slot_.maybe_switch_graph_for_waypoints(std::move(point));
  if (!switched) co_return std::move(switched).error();

  ActiveGraphRead read = co_await slot_.read_active_graph();
  if (!read.graph) co_return no_graph_loaded_error();
  std::vector<RoutableNode> found;
  std::optional<velmora_routing::NodeDistance> nearest =
      velmora_routing::find_nearest(*read.graph, velmora_routing::accept_routable, latitude, longitude, radius);
  if (nearest) {
    found.push_back(RoutableNode{read.graph->node_osm_id(nearest->node), double(read.graph->node_lat_deg(nearest->node)),
                                 double(read.graph->node_lon_deg(nearest->node)), nearest->distance_m, std::string()});
  }
  co_return found;
}

asio::awaitable<common::Result<std::vector<ArtifactRoadSegment>>> MapQueryHandler::get_artifact_road_segments(
    double min_longitude, double min_latitude, double max_longitude, double max_latitude, size_t max_segments,
    double battery_capacity_kwh, double reference_soc_percent) {
  std::string path;
  {
    std::shared_ptr<const LoadedManifest> loaded = co_await slot_.routing_manifest();
    if (!loaded) co_return common::Error(std::string(no_manifest_loaded_text));
    const std::string label =
        desired_partition_label_for_bbox(loaded->manifest, min_longitude, min_latitude, max_longitude, max_latitude);
    path = common::join_path(loaded->dir, graph_file_for_label(loaded->manifest, label));
  }
  common::Result<GraphHandle> cached = co_await slot_.get_partition_graph_cached(path);
  if (!cached) co_return std::move(cached).error();
  const GraphHandle graph = std::move(cached).value();
  const SegmentEnergySetup energy = co_await settings_.segment_energy_setup(battery_capacity_kwh);

  // From here on only the graph handle is used; no lock of any part is held.
  std::vector<ArtifactRoadSegment> segments =
      road_segments_in_box(*graph, BoxQuery{min_longitude, min_latitude, max_longitude, max_latitude}, max_segments,
                           energy.ev, energy.capacity_kwh, reference_soc_percent);
  co_return segments;
}

}  // namespace ostrane::routing
