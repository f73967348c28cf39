// The simulated drive with fixed seeds: it starts still at its start point,
// and a long drive at every period keeps its speed, altitude and heading in
// range while passing through every phase.
#include "ostrane/navigation/gps_simulation.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrane {
namespace {

TEST(GpsSimulationTest, FirstStepStaysAtTheStart) {
  for (double dt_s : {0.1, 2.5, 10.0}) {
    for (uint64_t seed : {1u, 2u, 3u}) {
      SimulatedDrive drive(seed);
      drive.step(dt_s);
      const SimulatedState& s = drive.state();
      EXPECT_EQ(s.lat_deg, 47.3769) << dt_s;
      EXPECT_EQ(s.lon_deg, 8.5417) << dt_s;
      EXPECT_EQ(s.heading_deg, 45.0) << dt_s;
      EXPECT_EQ(s.speed_kmh, 0.0) << dt_s;
      EXPECT_EQ(s.distance_km, 0.0) << dt_s;
      EXPECT_NEAR(s.altitude_m, 400.0, 1.0) << dt_s;
    }
  }
}

TEST(GpsSimulationTest, LongDriveStaysInRange) {
  struct Case {
    double dt_s;
    int steps;  // about 14 hours of driving each
  };
  for (const Case& c : {Case{0.1, 500'000}, Case{1.0, 50'000}, Case{10.0, 5'000}}) {
    SimulatedDrive drive(20260101);
    std::set<SimulatedDrive::Phase> phases;
    std::set<int32_t> satellites;
    double max_speed = 0.0;
    double previous_distance = 0.0;
    for (int i = 0; i < c.steps; ++i) {
      drive.step(c.dt_s);
      const SimulatedState& s = drive.state();
      phases.insert(drive.phase());
      max_speed = std::max(max_speed, s.speed_kmh);
      ASSERT_GE(s.speed_kmh, 0.0) << c.dt_s << " step " << i;
      ASSERT_LE(s.speed_kmh, 82.0) << c.dt_s << " step " << i;
      ASSERT_GE(s.altitude_m, 350.0) << c.dt_s << " step " << i;
      ASSERT_LE(s.altitude_m, 450.0) << c.dt_s << " step " << i;
      ASSERT_GE(s.heading_deg, 0.0) << c.dt_s << " step " << i;
      ASSERT_LT(s.heading_deg, 360.0) << c.dt_s << " step " << i;
      ASSERT_GE(s.distance_km, previous_distance) << c.dt_s << " step " << i;
      previous_distance = s.distance_km;
      const int32_t sats = drive.draw_satellites();
      satellites.insert(sats);
      const double accuracy = drive.draw_accuracy_m();
      ASSERT_GE(accuracy, 3.0);
      ASSERT_LT(accuracy, 5.0);
    }
    EXPECT_EQ(phases.size(), 4u) << c.dt_s;
    EXPECT_EQ(satellites, (std::set<int32_t>{8, 9, 10, 11})) << c.dt_s;
    EXPECT_GT(max_speed, 60.0) << c.dt_s;
    // Driving at tens of km/h for part of 14 hours.
    EXPECT_GT(previous_distance, 50.0) << c.dt_s;
  }
}

}  // namespace
}  // namespace ostrane
