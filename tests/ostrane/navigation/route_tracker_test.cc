// RouteTracker with a hand-moved clock: the heading gate and its fallback,
// progress that only moves forward, the off-route count of 60 m for 8 s,
// and dead reckoning along the route. Expected positions come from the
// flat approximation written out again here.
#include "ostrane/navigation/route_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace ostrane {
namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  MonotonicClock fn() {
    return [this] { return now_; };
  }
  void advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(5)};
};

double cos_deg(double deg) { return std::cos(deg * std::numbers::pi / 180.0); }

// Metres per degree of longitude on a segment whose mean latitude is `lat`.
double lon_scale(double mean_lat_deg) { return 111320.0 * cos_deg(mean_lat_deg); }

//   B ---> C        A (47.000, 8.000)   B (47.001, 8.000)
//   ^      |        C (47.001, 8.0005)  D (47.000, 8.0005)
//   |      v        bearings: AB 0, BC 90, CD 180
//   A      D
const std::vector<RoutePoint> u_turn = {{47.000, 8.000}, {47.001, 8.000}, {47.001, 8.0005}, {47.000, 8.0005}};
// A ---> B ---> C straight north, 110.54 m per segment.
const std::vector<RoutePoint> north = {{47.000, 8.000}, {47.001, 8.000}, {47.002, 8.000}};
// A north to B, then east to C.
const std::vector<RoutePoint> corner = {{47.000, 8.000}, {47.001, 8.000}, {47.001, 8.001}};

TEST(RouteTrackerTest, HeadingGateChoosesTheSegment) {
  // The fix lies 15 m east of AB, 23 m west of CD and 55 m south of BC.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    double heading_deg;
    double speed_kmh;
    size_t want_segment;
  };
  const std::vector<Case> cases = {
      {"slow: no gate, nearest", 180, 9.9, 0},
      {"gate from 10 km/h on", 180, 10, 2},
      {"same direction", 0, 50, 0},
      {"90 degrees off passes", 270, 50, 0},
      {"just over 90 degrees fails", 90.1, 50, 2},
      {"heading 350 is 10 off bearing 0", 350, 50, 0},
      {"no segment passes: nearest of all", nan, 50, 0},
  };
  for (const Case& c : cases) {
    RouteTracker tracker(u_turn);
    EXPECT_FALSE(tracker.on_gps_fix(47.0005, 8.0002, c.heading_deg, c.speed_kmh)) << c.name;
    EXPECT_EQ(tracker.progress().segment, c.want_segment) << c.name;
  }

  // Going south on a road that only runs north: no segment passes, the
  // nearest one (BC of `north`, the fix at its middle) is taken.
  RouteTracker tracker(north);
  EXPECT_FALSE(tracker.on_gps_fix(47.0015, 8.0, 180, 50));
  EXPECT_EQ(tracker.progress().segment, 1u);
  EXPECT_NEAR(tracker.progress().fraction, 0.5, 1e-9);
}

TEST(RouteTrackerTest, ProgressOnlyMovesForward) {
  struct Step {
    double lat_deg;
    RouteProgress want;
  };
  RouteTracker tracker(north);
  const std::vector<Step> steps = {
      {47.0015, {1, 0.5}},  // middle of the second segment
      {47.0005, {1, 0.5}},  // back on the first: kept
      {47.0013, {1, 0.5}},  // behind on the same segment: kept
      {47.0018, {1, 0.8}},
      {47.0030, {1, 1.0}},  // past the end: clamped to the last point
  };
  for (const Step& s : steps) {
    tracker.on_gps_fix(s.lat_deg, 8.0, 0, 30);
    EXPECT_EQ(tracker.progress().segment, s.want.segment) << s.lat_deg;
    EXPECT_NEAR(tracker.progress().fraction, s.want.fraction, 1e-9) << s.lat_deg;
  }
}

TEST(RouteTrackerTest, OffRouteAfterEightSecondsMoreThanSixtyMetresAway) {
  FakeClock clock;
  RouteTracker tracker(north, clock.fn());
  const double east_61m = 61.0 / lon_scale(47.0005);
  const double east_59m = 59.0 / lon_scale(47.0005);
  struct Step {
    std::chrono::milliseconds after;  // since the previous step
    double lon_offset_deg;
    bool want;
  };
  const std::vector<Step> steps = {
      {0ms, east_61m, false},    // the count starts
      {7900ms, east_61m, false},
      {100ms, east_61m, true},   // 8 s off
      {5000ms, east_61m, true},
      {0ms, east_59m, false},    // back within 60 m: the count stops
      {1000ms, east_61m, false},  // and starts again
      {7999ms, east_61m, false},
      {1ms, east_61m, true},
  };
  std::chrono::milliseconds total{0};
  for (const Step& s : steps) {
    clock.advance(s.after);
    total += s.after;
    EXPECT_EQ(tracker.on_gps_fix(47.0005, 8.0 + s.lon_offset_deg, 0, 30), s.want) << "at " << total.count() << " ms";
  }
}

TEST(RouteTrackerTest, FewerThanTwoPointsNeverTrackAnything) {
  for (const std::vector<RoutePoint>& route : {std::vector<RoutePoint>{}, std::vector<RoutePoint>{{47.0, 8.0}}}) {
    FakeClock clock;
    RouteTracker tracker(route, clock.fn());
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(tracker.on_gps_fix(10.0, 10.0, 0, 50));
      clock.advance(20s);
      EXPECT_EQ(tracker.advance_dr(1.0), std::nullopt);
    }
  }
}

TEST(RouteTrackerTest, DeadReckoningWaitsForSpeedAndTime) {
  struct Case {
    std::string name;
    double speed_kmh;
    std::chrono::milliseconds since_fix;
    bool want_position;
  };
  const std::vector<Case> cases = {
      {"4.9 km/h is too slow", 4.9, 10s, false},
      {"5 km/h moves", 5.0, 10s, true},
      {"within 3 s of the fix", 50.0, 2999ms, false},
      {"3 s after the fix", 50.0, 3s, true},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    RouteTracker tracker(north, clock.fn());
    tracker.on_gps_fix(47.0, 8.0, 0, c.speed_kmh);
    clock.advance(c.since_fix);
    EXPECT_EQ(tracker.advance_dr(1.0).has_value(), c.want_position) << c.name;
  }
}

TEST(RouteTrackerTest, DeadReckoningFollowsTheRoutePastSegmentEnds) {
  FakeClock clock;
  RouteTracker tracker(corner, clock.fn());
  tracker.on_gps_fix(47.0, 8.0, 0, 36.0);  // at A, 10 m/s
  clock.advance(5s);

  // 150 m: past B (110.54 m) and 39.46 m along BC, heading east.
  const double ab_m = (47.001 - 47.0) * 110540.0;
  const double bc_m = (8.001 - 8.0) * lon_scale(47.001);
  auto p = tracker.advance_dr(15.0);
  ASSERT_TRUE(p.has_value());
  const double f = (150.0 - ab_m) / bc_m;
  EXPECT_NEAR(p->lat_deg, 47.001, 1e-12);
  EXPECT_NEAR(p->lon_deg, 8.0 + (8.001 - 8.0) * f, 1e-12);
  EXPECT_NEAR(p->bearing_deg, 90.0, 1e-9);
  EXPECT_EQ(tracker.progress().segment, 1u);
  EXPECT_NEAR(tracker.progress().fraction, f, 1e-12);

  // Another 5 m from there: the last fix's time stays, so it moves on.
  p = tracker.advance_dr(0.5);
  ASSERT_TRUE(p.has_value());
  EXPECT_NEAR(p->lon_deg, 8.0 + (8.001 - 8.0) * (f + 5.0 / bc_m), 1e-12);

  // Past the last point: the last point, with the last segment's bearing,
  // also for a step shorter than what was left of the last segment.
  for (double seconds : {10.0, 1.0}) {
    p = tracker.advance_dr(seconds);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ((RoutePoint{p->lat_deg, p->lon_deg}), corner.back());
    EXPECT_NEAR(p->bearing_deg, 90.0, 1e-9);
    EXPECT_EQ(tracker.progress().segment, 2u);
  }
}

}  // namespace
}  // namespace ostrane
