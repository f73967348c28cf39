/*
 * Measures in metres how far a position lies from a route and finds the route's closest segment.
 * Both route queries read points through point_at and score segments with
 * distance_point_to_segment_m, which picks the closest spot in degrees and measures to it with
 * haversine_distance_m. A route of fewer than two points yields 0 from both.
 */
#include "ostrane/nav_route_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrane {
namespace {

constexpr double deg_to_rad = 0.017453292519943295;
// Segments shorter than this are measured to their start point.
constexpr double min_segment_m = 1.0;
// Keeps the projection's denominator above 0 for a north-south segment.
constexpr double min_dlon_squared = 1e-12;

// The flat array stores longitude before latitude, so k = 1 takes latitude from index 3 and
// longitude from index 2. Nothing is bounds-checked: k must be below half the span's size.
GeoPoint point_at(std::span<const double> route_lon_lat, size_t k) {
  return GeoPoint{route_lon_lat[2 * k + 1], route_lon_lat[2 * k]};
}

}  // namespace

double haversine_distance_m(GeoPoint from, GeoPoint to) {
  const double s_lat = std::sin((to.latitude - from.latitude) * deg_to_rad / 2.0);
  const double s_lon = std::sin((to.longitude - from.longitude) * deg_to_rad / 2.0);
  const double h =
      s_lat * s_lat + std::cos(from.latitude * deg_to_rad) * std::cos(to.latitude * deg_to_rad) * s_lon * s_lon;
  // Rounding can lift h slightly above 1 for nearly opposite points; without the max the square
  // root would be NaN.
  return earth_diameter_m * std::atan2(std::sqrt(h), std::sqrt(std::max(1.0 - h, 0.0)));
}

double distance_point_to_segment_m(GeoPoint p, GeoPoint a, GeoPoint b) {
  if (haversine_distance_m(a, b) < min_segment_m) return haversine_distance_m(p, a);
  const double d_lat = b.latitude - a.latitude;
  const double d_lon = b.longitude - a.longitude;
  // Fraction of the way from a to b at which p projects. With a at (0, 0), b at (0, 2) and p at
  // (1, 1) it is 2 / 4 = 0.5.
  double u = ((p.latitude - a.latitude) * d_lat + (p.longitude - a.longitude) * d_lon) /
             (d_lat * d_lat + std::max(d_lon * d_lon, min_dlon_squared));
  // A projection beyond either end falls back to that end point.
  u = std::clamp(u, 0.0, 1.0);
  return haversine_distance_m(p, GeoPoint{a.latitude + d_lat * u, a.longitude + d_lon * u});
}

uint32_t nearest_segment_index(std::span<const double> route_lon_lat, GeoPoint p) {
  const size_t points = route_lon_lat.size() / 2;
  if (points < 2) return 0;
  size_t best = 0;
  double best_m = std::numeric_limits<double>::infinity();
  GeoPoint a = point_at(route_lon_lat, 0);
  for (size_t k = 0; k + 1 < points; ++k) {
    const GeoPoint b = point_at(route_lon_lat, k + 1);
    const double d = distance_point_to_segment_m(p, a, b);
    // Strictly smaller: the lower index wins a tie.
    if (d < best_m) {
      best_m = d;
      best = k;
    }
    a = b;
  }
  return static_cast<uint32_t>(std::min<size_t>(best, std::numeric_limits<uint32_t>::max()));
}

double off_route_m(std::span<const double> route_lon_lat, uint32_t segment, GeoPoint p) {
  const size_t points = route_lon_lat.size() / 2;
  if (points < 2) return 0.0;
  double best_m = std::numeric_limits<double>::infinity();
  // Segments before the given one are ignored. A too large index drops to the last segment: with 3
  // points, 9 becomes 1, so the loop runs at least once.
  for (size_t k = std::min<size_t>(segment, points - 2); k + 1 < points; ++k) {
    best_m = std::min(best_m, distance_point_to_segment_m(p, point_at(route_lon_lat, k), point_at(route_lon_lat, k + 1)));
  }
  // std::min keeps its first argument when compared with NaN, so best_m stays infinite if every
  // distance is NaN.
  return std::isfinite(best_m) ? best_m : 0.0;
}

}  // namespace ostrane
