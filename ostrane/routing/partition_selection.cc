/*
 * Answers manifest questions by linear scans over the partition boxes, using two tests: whether a
 * box contains a point and whether two boxes overlap. The halo and corridor functions first grow a
 * box and then collect each partition that meets it, while the label functions settle on one
 * partition or fall back to the coarse graph. Returned pointers and references point into the
 * manifest, which must outlive them.
 */
#include "ostrane/routing/partition_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/paths.h"

namespace ostrane::routing {

namespace {

using routing_store::PartitionMeta;
using routing_store::RoutingManifest;

// Closed-interval overlap of a partition's box and [south, north] x [west, east].
bool box_meets(const PartitionMeta& p, double south, double north, double west, double east) {
  // Boxes that merely share an edge meet, and a NaN bound makes the test fail.
  return p.max_lat >= south && p.min_lat <= north && p.max_lon >= west && p.min_lon <= east;
}

}  // namespace

const PartitionMeta* first_with_id(const RoutingManifest& manifest, std::string_view id) {
  for (const PartitionMeta& p : manifest.partitions) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const std::string& graph_file_for_label(const RoutingManifest& manifest, std::string_view label) {
  // Tested before the ids, so a partition whose id is "coarse" can't be selected here.
  if (label == coarse_label) return manifest.coarse_graph_file;
  const PartitionMeta* p = first_with_id(manifest, label);
  return p != nullptr ? p->file : manifest.coarse_graph_file;
}

const PartitionMeta* first_partition_holding(const RoutingManifest& manifest, std::span<const LatLon> points) {
  // all_of is true for an empty range, so without this check the first partition would be
  // returned.
  if (points.empty()) return nullptr;
  for (const PartitionMeta& p : manifest.partitions) {
    if (std::all_of(points.begin(), points.end(), [&](const LatLon& x) { return p.contains(x.lat, x.lon); })) {
      return &p;
    }
  }
  return nullptr;
}

std::vector<std::string> partition_ids_gps_moore_halo_one(const RoutingManifest& manifest, std::string_view id) {
  const PartitionMeta* center = first_with_id(manifest, id);
  if (center == nullptr) return {std::string(id)};
  // fmax, as the NaN-ignoring maximum: a NaN extent counts as the minimum.
  const double dlat = std::fmax(std::fabs(center->max_lat - center->min_lat), 0.00001) * 0.5;
  // Half the extent goes on each side: a box from longitude 10 to 12 has a dlon of 1 and grows to
  // 9 to 13. The minimum lets a box of zero width still reach its neighbours.
  const double dlon = std::fmax(std::fabs(center->max_lon - center->min_lon), 0.00001) * 0.5;
  const double south = center->min_lat - dlat, north = center->max_lat + dlat;
  const double west = center->min_lon - dlon, east = center->max_lon + dlon;
  std::vector<std::string> ids;
  for (const PartitionMeta& p : manifest.partitions) {
    if (box_meets(p, south, north, west, east)) ids.push_back(p.id);
  }
  // unique only removes adjacent duplicates, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<CorridorPartition> corridor_partitions_for_polyline_bbox(const RoutingManifest& manifest,
                                                                     std::string_view manifest_dir,
                                                                     std::span<const LatLon> polyline,
                                                                     double buffer_km) {
  if (polyline.empty()) return {};
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The inverted infinities let the first real coordinate replace both bounds.
  double min_lat = inf, max_lat = -inf, min_lon = inf, max_lon = -inf, lat_sum = 0;
  for (const LatLon& p : polyline) {
    min_lat = std::fmin(min_lat, p.lat);
    max_lat = std::fmax(max_lat, p.lat);
    min_lon = std::fmin(min_lon, p.lon);
    max_lon = std::fmax(max_lon, p.lon);
    // Unlike the bounds, the sum does not ignore NaN. One NaN latitude makes the mean NaN, and
    // fmax below then picks 0.2, giving the widest longitude buffer.
    lat_sum += p.lat;
  }
  const double mean_lat = lat_sum / double(polyline.size());
  const double lat_buffer = buffer_km / 111.0;
  const double cos_lat = std::fabs(std::cos(mean_lat * (std::numbers::pi / 180.0)));
  // Degrees of longitude shrink towards the poles, so the buffer grows: 11.1 km at latitude 60 is
  // 0.1 degrees of latitude but 0.2 of longitude. The 0.2 floor takes over beyond about 78 degrees
  // and keeps the divisor away from zero.
  const double lon_buffer = buffer_km / (std::fmax(cos_lat, 0.2) * 111.0);
  const double south = min_lat - lat_buffer, north = max_lat + lat_buffer;
  const double west = min_lon - lon_buffer, east = max_lon + lon_buffer;

  std::vector<CorridorPartition> out;
  for (const PartitionMeta& p : manifest.partitions) {
    if (!box_meets(p, south, north, west, east)) continue;
    out.push_back(CorridorPartition{p.id, common::join_path(manifest_dir, p.file), p.min_lat, p.min_lon,
                                    p.max_lat, p.max_lon});
  }
  return out;
}

std::string desired_partition_label_for_bbox(const RoutingManifest& manifest, double min_lon, double min_lat,
                                             double max_lon, double max_lat) {
  // Full containment is tried on all partitions before any centre test, so a later partition that
  // holds the whole box beats an earlier one that holds only its centre.
  for (const PartitionMeta& p : manifest.partitions) {
    if (min_lat >= p.min_lat && max_lat <= p.max_lat && min_lon >= p.min_lon && max_lon <= p.max_lon) return p.id;
  }
  const double center_lat = (min_lat + max_lat) / 2;
  const double center_lon = (min_lon + max_lon) / 2;
  // For a box that crosses a border: longitudes 8 to 11 have their centre at 9.5, so a partition
  // ending at 10 can still win.
  for (const PartitionMeta& p : manifest.partitions) {
    if (p.contains(center_lat, center_lon)) return p.id;
  }
  return std::string(coarse_label);
}

}  // namespace ostrane::routing
