/*
 * Simulates a car's drive as a small state machine advanced by step. Each step first settles the
 * speed for the current phase, possibly switching to the next, then moves the car with that new
 * speed and lets the altitude drift. All randomness comes from the drive's one generator, so the
 * same seed and the same sequence of calls repeat the same drive.
 */
#include "ostrane/navigation/gps_simulation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrane {
namespace {

constexpr double deg_to_rad = std::numbers::pi / 180.0;
constexpr double metres_per_degree = 111000.0;
constexpr double min_altitude_m = 350.0;
constexpr double max_altitude_m = 450.0;

}  // namespace

SimulatedDrive::SimulatedDrive(uint64_t seed) : rng_(seed) {}

SimulatedDrive SimulatedDrive::seeded_from_os() {
  std::random_device entropy;
  // random_device yields 32 bits per call, so two draws fill the 64-bit seed.
  const uint64_t seed = (uint64_t{entropy()} << 32) | entropy();
  return SimulatedDrive(seed);
}

// Dropping 11 bits leaves 53, which a double holds exactly; the largest result is 1 - 2^-53, so
// 1.0 is never reached.
double SimulatedDrive::uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

double SimulatedDrive::uniform(double lo, double hi) {
  const double x = lo + (hi - lo) * uniform();
  // Rounding may reach `hi` itself, which the range leaves out.
  return x < hi ? x : std::nextafter(hi, lo);
}

int32_t SimulatedDrive::draw_satellites() { return 8 + static_cast<int32_t>(uniform() * 4.0); }

double SimulatedDrive::draw_accuracy_m() { return uniform(3.0, 5.0); }

void SimulatedDrive::step(double dt_s) {
  time_in_phase_s_ += dt_s;
  double& v = state_.speed_kmh;
  bool moves = true;
  switch (phase_) {
    case Phase::stopped:
      v = 0.0;
      if (time_in_phase_s_ >= phase_target_) {
        // From here the target is a speed in km/h; until now it held the stop's length in seconds,
        // which is why it is compared before being replaced.
        phase_target_ = uniform(40.0, 80.0);
        phase_ = Phase::accelerating;
        time_in_phase_s_ = 0.0;
      } else {
        moves = false;
      }
      break;
    case Phase::accelerating:
      v += 15.0 * dt_s;
      if (v >= phase_target_) {
        v = phase_target_;
        cruise_s_ = uniform(10.0, 30.0);
        phase_ = Phase::cruising;
        time_in_phase_s_ = 0.0;
      }
      break;
    case Phase::cruising:
      v = std::clamp(v + dt_s * (uniform() - 0.5) * 5.0, phase_target_ - 2.0, phase_target_ + 2.0);
      if (time_in_phase_s_ >= cruise_s_) {
        // The second test draws a new number, so the odds are 40% for a stop, 0.6 * 0.7 = 42% for
        // slowing down and 18% for speeding up.
        if (uniform() < 0.4) {
          phase_target_ = 0.0;
          phase_ = Phase::decelerating;
        } else if (uniform() < 0.7) {
          // The max keeps the range from turning upside down: a target of 25 would give an upper
          // end of 15, below 20.
          phase_target_ = uniform(20.0, std::max(phase_target_ - 10.0, 25.0));
          phase_ = Phase::decelerating;
        } else {
          phase_target_ = uniform(std::min(phase_target_ + 10.0, 70.0), 80.0);
          phase_ = Phase::accelerating;
        }
        time_in_phase_s_ = 0.0;
      }
      break;
    case Phase::decelerating:
      v -= 12.0 * dt_s;
      if (v <= phase_target_) {
        v = std::max(phase_target_, 0.0);
        // The exact comparison works because a stop sets the target to literal 0.0, while other
        // slow-downs aim for 20 or more.
        if (phase_target_ != 0.0) {
          cruise_s_ = uniform(10.0, 25.0);
          phase_ = Phase::cruising;
        } else {
          phase_target_ = uniform(2.0, 8.0);
          phase_ = Phase::stopped;
        }
        time_in_phase_s_ = 0.0;
      }
      break;
  }
  if (moves && v > 0.0) move(dt_s);
  state_.altitude_m = std::clamp(state_.altitude_m + (uniform() - 0.5) * 2.0, min_altitude_m, max_altitude_m);
}

void SimulatedDrive::move(double dt_s) {
  // At 36 km/h, a 1 s step is 0.01 km, or 10 m.
  const double step_km = state_.speed_kmh / 3600.0 * dt_s;
  state_.distance_km += step_km;
  const double step_m = step_km * 1000.0;
  const double heading_rad = state_.heading_deg * deg_to_rad;
  const double lat_before = state_.lat_deg;
  state_.lat_deg += std::cos(heading_rad) * step_m / metres_per_degree;
  // Degrees of longitude shrink with the cosine of the latitude, taken before this step changed
  // it; at 47.4 degrees one is about 75 km.
  state_.lon_deg += std::sin(heading_rad) * step_m / (metres_per_degree * std::cos(lat_before * deg_to_rad));
  // Jitter of up to about 2.8 m in latitude, not counted in distance_km.
  state_.lat_deg += (uniform() - 0.5) * 0.00005;
  state_.lon_deg += (uniform() - 0.5) * 0.00005;
  double heading = state_.heading_deg + dt_s * (uniform() - 0.5) * 30.0;
  // The heading turns at most 15 degrees per second, so a single wrap is enough for steps up to 24
  // s.
  if (heading < 0.0) {
    heading += 360.0;
  } else if (heading >= 360.0) {
    heading -= 360.0;
  }
  state_.heading_deg = heading;
}

}  // namespace ostrane
