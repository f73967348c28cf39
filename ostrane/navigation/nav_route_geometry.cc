#include "ostrane/navigation/nav_route_geometry.h"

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
// The searches compare the haversine term h first and compute a distance
// only for a segment whose h is within this factor of the best one's:
// distance grows with h, and a relative step of 1e-9 in h is far more than
// the rounding of the distance, so a segment left out is farther for sure.
constexpr double candidate_h_factor = 1.0 + 1e-9;

GeoPoint point_at(std::span<const double> route_lon_lat, size_t k) {
  return GeoPoint{route_lon_lat[2 * k + 1], route_lon_lat[2 * k]};
}

// The haversine term of two points; the distance is a function of it alone.
double haversine_h(GeoPoint from, GeoPoint to) {
  const double s_lat = std::sin((to.latitude - from.latitude) * deg_to_rad / 2.0);
  const double s_lon = std::sin((to.longitude - from.longitude) * deg_to_rad / 2.0);
  return s_lat * s_lat + std::cos(from.latitude * deg_to_rad) * std::cos(to.latitude * deg_to_rad) * s_lon * s_lon;
}

double distance_of_h(double h) { return earth_diameter_m * std::atan2(std::sqrt(h), std::sqrt(std::max(1.0 - h, 0.0))); }

// The point of the segment from `a` to `b` that `p` is measured to.
GeoPoint measured_point(GeoPoint p, GeoPoint a, GeoPoint b, bool short_segment) {
  if (short_segment) return a;
  const double d_lat = b.latitude - a.latitude;
  const double d_lon = b.longitude - a.longitude;
  double u = ((p.latitude - a.latitude) * d_lat + (p.longitude - a.longitude) * d_lon) /
             (d_lat * d_lat + std::max(d_lon * d_lon, min_dlon_squared));
  u = std::clamp(u, 0.0, 1.0);
  return GeoPoint{a.latitude + d_lat * u, a.longitude + d_lon * u};
}

bool is_short(GeoPoint a, GeoPoint b) { return haversine_distance_m(a, b) < min_segment_m; }

// Widens a segment's box for the rounding of the measured point.
constexpr double box_margin_deg = 1e-9;
// A lower bound is trusted only after this shrink, for its own rounding.
constexpr double lower_bound_factor = 1.0 - 1e-9;

// sin(x)^2 from below for 0 <= x <= sqrt(6), without trigonometry: sin x >= x - x^3/6 there.
double sin_squared_below(double x) {
  const double s = x - x * x * x / 6.0;
  return s * s;
}

// A lower bound of the haversine term from `p` to any point of `box`.
double h_lower_bound(GeoPoint p, double cos_p, const RouteSegmentCache::Box& box) {
  const double d_lat = std::max({0.0, box.lat_min - box_margin_deg - p.latitude, p.latitude - box.lat_max - box_margin_deg});
  double bound = sin_squared_below(d_lat * deg_to_rad / 2.0);
  // The longitude term is monotone only while every longitude difference
  // stays within 180 degrees.
  if (p.longitude - box.lon_min <= 180.0 && box.lon_max - p.longitude <= 180.0) {
    const double d_lon =
        std::max({0.0, box.lon_min - box_margin_deg - p.longitude, p.longitude - box.lon_max - box_margin_deg});
    bound += cos_p * box.cos_lat_min * sin_squared_below(d_lon * deg_to_rad / 2.0);
  }
  return bound * lower_bound_factor;
}

struct Nearest {
  size_t index = 0;
  double distance_m = std::numeric_limits<double>::infinity();
};

// The nearest of the segments `from`..N-2 (REQUIRES: N >= 2, from <= N-2);
// the lower index on equal distances, NaN distances never nearest.
Nearest scan(std::span<const double> route_lon_lat, size_t from, GeoPoint p, const RouteSegmentCache* cache) {
  const size_t points = route_lon_lat.size() / 2;
  if (cache != nullptr && (cache->short_segment.size() != points - 1 || cache->boxes.size() != points - 1)) {
    cache = nullptr;  // not this route's
  }
  Nearest best{from};
  double best_h = std::numeric_limits<double>::infinity();
  const double cos_p = std::cos(p.latitude * deg_to_rad);
  const bool bounds_usable = cache != nullptr && cos_p >= 0.0 && std::abs(p.latitude) <= 90.0;
  GeoPoint a = point_at(route_lon_lat, from);
  for (size_t k = from; k + 1 < points; ++k) {
    const GeoPoint b = point_at(route_lon_lat, k + 1);
    if (bounds_usable && h_lower_bound(p, cos_p, cache->boxes[k]) > best_h * candidate_h_factor) {
      a = b;
      continue;
    }
    const bool short_segment = cache != nullptr ? cache->short_segment[k] != 0 : is_short(a, b);
    const double h = haversine_h(p, measured_point(p, a, b, short_segment));
    a = b;
    if (!(h <= best_h * candidate_h_factor)) continue;
    const double d = distance_of_h(h);
    // Strictly smaller: the lower index wins a tie.
    if (d < best.distance_m) {
      best = Nearest{k, d};
      best_h = h;
    }
  }
  return best;
}

}  // namespace

double haversine_distance_m(GeoPoint from, GeoPoint to) { return distance_of_h(haversine_h(from, to)); }

double distance_point_to_segment_m(GeoPoint p, GeoPoint a, GeoPoint b) {
  return haversine_distance_m(p, measured_point(p, a, b, is_short(a, b)));
}

RouteSegmentCache build_route_segment_cache(std::span<const double> route_lon_lat) {
  RouteSegmentCache cache;
  const size_t points = route_lon_lat.size() / 2;
  if (points < 2) return cache;
  cache.short_segment.resize(points - 1);
  cache.boxes.resize(points - 1);
  for (size_t k = 0; k + 1 < points; ++k) {
    const GeoPoint a = point_at(route_lon_lat, k);
    const GeoPoint b = point_at(route_lon_lat, k + 1);
    cache.short_segment[k] = is_short(a, b) ? 1 : 0;
    const double widest = std::max(std::abs(a.latitude), std::abs(b.latitude)) + box_margin_deg;
    cache.boxes[k] = RouteSegmentCache::Box{std::min(a.latitude, b.latitude), std::max(a.latitude, b.latitude),
                                            std::min(a.longitude, b.longitude), std::max(a.longitude, b.longitude),
                                            std::max(0.0, std::cos(std::min(widest, 90.0) * deg_to_rad))};
  }
  return cache;
}

uint32_t nearest_segment_index(std::span<const double> route_lon_lat, GeoPoint p, const RouteSegmentCache* cache) {
  if (route_lon_lat.size() / 2 < 2) return 0;
  const size_t index = scan(route_lon_lat, 0, p, cache).index;
  return static_cast<uint32_t>(std::min<size_t>(index, std::numeric_limits<uint32_t>::max()));
}

NearestSegment nearest_segment(std::span<const double> route_lon_lat, GeoPoint p, const RouteSegmentCache* cache) {
  if (route_lon_lat.size() / 2 < 2) return NearestSegment{};
  const Nearest best = scan(route_lon_lat, 0, p, cache);
  if (best.index > std::numeric_limits<uint32_t>::max()) {
    // The index does not fit: measure from the clamped one, as off_route_m would.
    const uint32_t index = std::numeric_limits<uint32_t>::max();
    return NearestSegment{index, off_route_m(route_lon_lat, index, p, cache)};
  }
  // A search from the nearest segment on finds that segment again first, and
  // nothing after it is nearer, so its distance is the same.
  return NearestSegment{static_cast<uint32_t>(best.index), std::isfinite(best.distance_m) ? best.distance_m : 0.0};
}

double off_route_m(std::span<const double> route_lon_lat, uint32_t segment, GeoPoint p,
                   const RouteSegmentCache* cache) {
  const size_t points = route_lon_lat.size() / 2;
  if (points < 2) return 0.0;
  const double best_m = scan(route_lon_lat, std::min<size_t>(segment, points - 2), p, cache).distance_m;
  return std::isfinite(best_m) ? best_m : 0.0;
}

}  // namespace ostrane
