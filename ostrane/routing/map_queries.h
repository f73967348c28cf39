// Results of the graph manager's map queries (nearest routable node, road
// segments of a box, partition overlays, drive statistics) and the two plain
// rules they share with the routing services: the display rank of a road
// class and the per-edge drive-time model.
//
// Plain value types and pure inline functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrane::routing {

// The routable node nearest to a query point. `name` is always empty here.
struct RoutableNode {
  int64_t osm_id = 0;
  double lat = 0;  // the node's 32-bit coordinates widened
  double lon = 0;
  double distance_m = 0;  // from the query point
  std::string name;
  bool operator==(const RoutableNode&) const = default;
};

// One road segment (one edge, one direction of a road) of a box, for display
// with its EV energy.
struct ArtifactRoadSegment {
  std::string highway;  // the road class, "road" when the edge has none
  // [start longitude, start latitude], [end longitude, end latitude].
  double start_lon = 0;
  double start_lat = 0;
  double end_lon = 0;
  double end_lat = 0;
  int64_t id = 0;  // source node index x 2^32 + edge index
  double length_m = 0;
  double energy_wh = 0;
  double wh_per_km = 0;           // 0 for an edge of 1 m or less
  double elevation_start_m = -1;  // -1 without elevation data
  double elevation_end_m = -1;
  double grade_percent = 0;
  double soc_delta_percent = 0;  // negative when energy is used
  double soc_after_percent = 0;  // 0 without a reference state of charge
  bool marker = true;
  bool operator==(const ArtifactRoadSegment&) const = default;
};

// One partition of the routing manifest as a map overlay (longitude first).
struct FinePartitionOverlay {
  std::string id;
  double min_lon = 0;
  double min_lat = 0;
  double max_lon = 0;
  double max_lat = 0;
  bool loaded = false;  // its graph file is in the partition cache
  bool active = false;  // its id equals the active label
  bool operator==(const FinePartitionOverlay&) const = default;
};

// Distance (m) and drive time (s) along consecutive directed edges.
struct DriveStats {
  double distance_m = 0;
  double time_s = 0;
  bool operator==(const DriveStats&) const = default;
};

// Display order of road classes, lower first: motorway 0, trunk 1, primary
// 2, secondary 3, tertiary 4 (each with its link), residential,
// unclassified and service 5, anything else 6. Exact, case-sensitive.
inline int highway_rank(std::string_view highway) {
  if (highway == "motorway" || highway == "motorway_link") return 0;
  if (highway == "trunk" || highway == "trunk_link") return 1;
  if (highway == "primary" || highway == "primary_link") return 2;
  if (highway == "secondary" || highway == "secondary_link") return 3;
  if (highway == "tertiary" || highway == "tertiary_link") return 4;
  if (highway == "residential" || highway == "unclassified" || highway == "service") return 5;
  return 6;
}

// Seconds to drive one edge: the speed limit (35 km/h when unknown) slowed
// by a factor for the speed and one for the edge's length, plus a fixed
// penalty per edge for junctions. Every threshold is ">=" and the first
// matching row wins; the penalty rows (100/70/50) differ from the speed
// factor rows (100/80/60/50/30). All arithmetic in 64 bits.
inline double edge_drive_time_s(float length_m, uint8_t maxspeed_kmh) {
  const double length = double(length_m);
  const double v = maxspeed_kmh == 0 ? 35.0 : double(maxspeed_kmh);
  const double speed_factor = v >= 100 ? 0.85 : v >= 80 ? 0.78 : v >= 60 ? 0.7 : v >= 50 ? 0.6 : v >= 30 ? 0.52 : 0.45;
  const double length_factor = length >= 200 ? 1.0 : length >= 100 ? 0.9 : length >= 50 ? 0.8 : length >= 25 ? 0.7 : 0.6;
  const double penalty_s = v >= 100 ? 3.0 : v >= 70 ? 5.0 : v >= 50 ? 8.0 : 12.0;
  return length / (v * speed_factor * length_factor / 3.6) + penalty_s;
}

}  // namespace ostrane::routing
