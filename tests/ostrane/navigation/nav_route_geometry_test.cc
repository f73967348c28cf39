// Distance from the car to the route: point to segment (projection in plain
// degrees, clamped, short segments), the nearest segment with its tie rule,
// and the off-route distance from a segment on.
#include "ostrane/navigation/nav_route_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace ostrane {
namespace {

// Metres per degree of latitude on the sphere of the measure.
constexpr double m_per_deg = earth_diameter_m / 2.0 * 0.017453292519943295;

TEST(NavRouteGeometryTest, PointToSegment) {
  const GeoPoint a{47.0, 8.0};
  const GeoPoint b{47.0, 8.01};  // about 758 m east
  struct Case {
    const char* name;
    GeoPoint p, a, b;
    double want_m;
  };
  const double half_lon = 8.005;
  const Case cases[] = {
      {"on the segment", {47.0, half_lon}, a, b, 0.0},
      {"100 m north of its middle", {47.0 + 100.0 / m_per_deg, half_lon}, a, b, 100.0},
      {"beyond the end: measured to the end", {47.0, 8.02}, a, b, haversine_distance_m({47.0, 8.02}, b)},
      {"before the start: measured to the start", {47.0, 7.99}, a, b, haversine_distance_m({47.0, 7.99}, a)},
      {"north-south segment", {47.005, 8.0 + 0.001}, {47.0, 8.0}, {47.01, 8.0},
       haversine_distance_m({47.005, 8.001}, {47.005, 8.0})},
      // Shorter than 1 m: the start point counts, not the nearer end.
      {"short segment", {47.0, 8.001}, a, {47.0, 8.0000100}, haversine_distance_m({47.0, 8.001}, a)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(distance_point_to_segment_m(c.p, c.a, c.b), c.want_m, 1e-6) << c.name;
  }
  // The sphere's diameter is 12,742 km: one degree of latitude.
  EXPECT_NEAR(haversine_distance_m({0, 0}, {1, 0}), 111194.93, 0.01);
}

TEST(NavRouteGeometryTest, NearestSegmentAndOffRoute) {
  // Three points west to east, then back north-west:
  //   p3
  //    \.
  //   p0 ---- p1 ---- p2
  const std::vector<double> route = {8.00, 47.0, 8.01, 47.0, 8.02, 47.0, 8.00, 47.01};
  EXPECT_EQ(nearest_segment_index(route, {47.0, 8.015}), 1u);
  EXPECT_EQ(nearest_segment_index(route, {47.0001, 8.005}), 0u);
  // p1 lies on segments 0 and 1 alike: the lower index wins.
  EXPECT_EQ(nearest_segment_index(route, {47.0, 8.01}), 0u);
  EXPECT_EQ(nearest_segment_index(std::vector<double>{8.0, 47.0}, {47.0, 8.0}), 0u);
  EXPECT_EQ(nearest_segment_index(std::vector<double>{8.0, 47.0, 8.1}, {47.0, 8.0}), 0u) << "odd value ignored";

  // Counted from the given segment on: a car near p0 but at segment 1.
  const GeoPoint near_p0{47.0, 8.0};
  EXPECT_NEAR(off_route_m(route, 0, near_p0), 0.0, 1e-6);
  // From segment 1 on, p1 is the nearest point: segment 2 passes farther.
  EXPECT_NEAR(off_route_m(route, 1, near_p0), haversine_distance_m(near_p0, {47.0, 8.01}), 1e-6);
  // A segment index past the end starts at the last segment.
  EXPECT_DOUBLE_EQ(off_route_m(route, 99, {47.0, 8.015}), off_route_m(route, 2, {47.0, 8.015}));
  EXPECT_EQ(off_route_m(std::vector<double>{8.0, 47.0}, 0, {48.0, 8.0}), 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(off_route_m(route, 0, {nan, 8.0}), 0.0) << "a minimum that is not finite";
}

// The searches against a plain scan of distance_point_to_segment_m, with and
// without the per-route cache, on wiggly routes with short segments and
// repeated points, cars on, near and far from the route.
TEST(NavRouteGeometryTest, SearchesMatchAPlainScan) {
  std::minstd_rand rng(7);
  std::uniform_real_distribution<double> step(-0.0004, 0.0004);
  std::uniform_int_distribution<int> kind(0, 9);
  for (int round = 0; round < 40; ++round) {
    std::vector<double> route = {8.0, 47.0};
    const int points = 2 + round * 5;
    for (int k = 1; k < points; ++k) {
      const int what = kind(rng);
      const double lon = route[route.size() - 2];
      const double lat = route.back();
      if (what == 0) {
        route.insert(route.end(), {lon, lat});  // a repeated point
      } else if (what == 1) {
        route.insert(route.end(), {lon + 0.000003, lat});  // shorter than 1 m
      } else {
        route.insert(route.end(), {lon + step(rng) + 0.0002, lat + step(rng)});
      }
    }
    const RouteSegmentCache cache = build_route_segment_cache(route);
    for (int c = 0; c < 20; ++c) {
      const size_t at = size_t(rng() % size_t(points));
      const double spread = c % 3 == 0 ? 0.0 : (c % 3 == 1 ? 0.0005 : 0.05);
      const GeoPoint car{route[2 * at + 1] + spread * step(rng) / 0.0004, route[2 * at] + spread * step(rng) / 0.0004};
      size_t want = 0;
      double want_m = std::numeric_limits<double>::infinity();
      for (size_t k = 0; k + 1 < size_t(points); ++k) {
        const double d = distance_point_to_segment_m(car, {route[2 * k + 1], route[2 * k]},
                                                     {route[2 * k + 3], route[2 * k + 2]});
        if (d < want_m) {
          want_m = d;
          want = k;
        }
      }
      const uint32_t from = uint32_t(rng() % size_t(points));
      double want_off = std::numeric_limits<double>::infinity();
      for (size_t k = std::min<size_t>(from, size_t(points) - 2); k + 1 < size_t(points); ++k) {
        want_off = std::min(want_off, distance_point_to_segment_m(car, {route[2 * k + 1], route[2 * k]},
                                                                  {route[2 * k + 3], route[2 * k + 2]}));
      }
      EXPECT_EQ(nearest_segment_index(route, car), want) << round << "/" << c;
      EXPECT_EQ(nearest_segment_index(route, car, &cache), want) << round << "/" << c;
      EXPECT_EQ(off_route_m(route, from, car), want_off) << round << "/" << c;
      EXPECT_EQ(off_route_m(route, from, car, &cache), want_off) << round << "/" << c;
    }
  }
}

}  // namespace
}  // namespace ostrane
