// Which partitions of a routing manifest a position, a set of waypoints, a
// box or a route corridor touches: pure functions over the manifest's
// partition boxes, used by the graph manager's label switches, its GPS
// anchor and its route and map operations.
//
// Boxes include their bounds; a NaN coordinate lies in no box; boxes never
// wrap around the 180th meridian. Wherever several partitions qualify, the
// first in manifest order wins unless a function says it sorts. An inverted
// box (min above max) contains no point but still "meets" by the four
// comparisons as written.
//
// Thread safety: pure functions; the manifest is only read.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "routing_store/routing_manifest.h"

namespace ostrane::routing {

// A position in degrees.
struct LatLon {
  double lat = 0;
  double lon = 0;
  bool operator==(const LatLon&) const = default;
};

// The label that always selects the manifest's coarse graph.
inline constexpr std::string_view coarse_label = "coarse";

// A partition a corridor box meets: its id, its graph file joined to the
// manifest directory, and its box in degrees.
struct CorridorPartition {
  std::string id;
  std::string path;
  double min_lat = 0;
  double min_lon = 0;
  double max_lat = 0;
  double max_lon = 0;
  bool operator==(const CorridorPartition&) const = default;
};

// The first partition of the manifest with that id, or null.
const routing_store::PartitionMeta* first_with_id(const routing_store::RoutingManifest& manifest, std::string_view id);

// The file name (not joined) of the graph that `label` activates: the
// coarse graph for "coarse", for a manifest without partitions and for an
// id no partition has; otherwise the first partition with that id.
const std::string& graph_file_for_label(const routing_store::RoutingManifest& manifest, std::string_view label);

// The first partition whose box holds every point, or null (also for an
// empty list).
const routing_store::PartitionMeta* first_partition_holding(const routing_store::RoutingManifest& manifest,
                                                            std::span<const LatLon> points);

// The ids of the partitions whose boxes meet the box of partition `id`
// grown by half its size on every side (at least 0.00001 degrees), sorted
// by bytes without duplicates; [id] alone when no partition has that id.
std::vector<std::string> partition_ids_gps_moore_halo_one(const routing_store::RoutingManifest& manifest,
                                                          std::string_view id);

// The partitions, in manifest order, whose boxes meet the bounding box of
// `polyline` grown by `buffer_km` (111 km per degree of latitude; per
// degree of longitude 111 km times the cosine of the mean latitude, at
// least 0.2 of it). NaN coordinates are ignored by the bounds. An empty
// polyline touches nothing.
std::vector<CorridorPartition> corridor_partitions_for_polyline_bbox(const routing_store::RoutingManifest& manifest,
                                                                     std::string_view manifest_dir,
                                                                     std::span<const LatLon> polyline,
                                                                     double buffer_km);

// The id of the first partition whose box contains the whole query box,
// else of the first whose box contains the query box's centre, else
// "coarse". Note the longitude-first argument order.
std::string desired_partition_label_for_bbox(const routing_store::RoutingManifest& manifest, double min_lon,
                                             double min_lat, double max_lon, double max_lat);

}  // namespace ostrane::routing
