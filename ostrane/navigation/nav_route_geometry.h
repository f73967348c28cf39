// How far the car is from the planned route: the distance from a point to
// one route segment, the nearest segment of a route, and the distance from
// the car to the rest of the route from a given segment on.
//
// Distances are haversine distances on a sphere of diameter 12,742,000 m.
// The projection onto a segment is made in plain degree coordinates
// (longitude not scaled by the latitude), so the foot point is only nearly
// the nearest point of the segment; the head unit's off-route rule was
// tuned on exactly this measure, so it is kept.
//
// Routes are flat lists of (longitude, latitude) pairs in degrees, as the
// route planner returns them; N points make segments 0..N-2, segment k
// joining points k and k+1. A trailing odd value is ignored.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ostrane {

inline constexpr double earth_diameter_m = 12'742'000.0;

struct GeoPoint {
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
};

// Haversine distance in metres.
double haversine_distance_m(GeoPoint from, GeoPoint to);

// Distance in metres from `p` to the segment from `a` to `b`; a segment
// shorter than 1 m counts as its start point.
double distance_point_to_segment_m(GeoPoint p, GeoPoint a, GeoPoint b);

// What the searches below need of a route that does not depend on the car:
// which segments are shorter than 1 m, and each segment's box and the
// smallest cosine of a latitude in it, from which a lower bound of the
// distance to the segment costs no trigonometry. Built once per route;
// passing it changes no result, it only lets a search pass over segments
// that cannot be the nearest.
struct RouteSegmentCache {
  std::vector<uint8_t> short_segment;  // 1 for a segment shorter than 1 m
  struct Box {
    double lat_min, lat_max, lon_min, lon_max;  // degrees
    double cos_lat_min;                         // smallest cos(latitude) in the box
  };
  std::vector<Box> boxes;
};
RouteSegmentCache build_route_segment_cache(std::span<const double> route_lon_lat);

// Index of the segment of `route_lon_lat` nearest to `p`, the lower index
// on equal distances; 0 for a route of fewer than 2 points. `cache`, when
// given, must have been built from this route.
uint32_t nearest_segment_index(std::span<const double> route_lon_lat, GeoPoint p,
                               const RouteSegmentCache* cache = nullptr);

// Both of the above in one search: the nearest segment's index, and
// off_route_m from that index, which is the nearest segment's distance.
struct NearestSegment {
  uint32_t index = 0;
  double off_route_m = 0.0;
};
NearestSegment nearest_segment(std::span<const double> route_lon_lat, GeoPoint p,
                               const RouteSegmentCache* cache = nullptr);

// The smallest distance in metres from `p` to the segments from
// min(segment, N-2) to N-2; 0 for fewer than 2 points or a minimum that is
// not finite.
double off_route_m(std::span<const double> route_lon_lat, uint32_t segment, GeoPoint p,
                   const RouteSegmentCache* cache = nullptr);

}  // namespace ostrane
