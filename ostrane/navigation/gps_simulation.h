// SimulatedDrive: the made-up drive behind the GPS stream when no receiver
// is used (USE_GPSD "false"). A car starts stopped at 47.3769, 8.5417,
// heading 45 degrees at 400 m, and cycles through stopping, accelerating,
// cruising and slowing down with random targets and durations, wandering a
// little in position, heading and altitude.
//
// Bounds that follow from the rules: the speed stays within 0..82 km/h
// (targets below 80, cruising within 2 km/h of the target) and the
// altitude within 350..450 m. The first step from the start does not move
// the car: it is still stopped.
//
// Thread safety: none; one drive belongs to one stream task.
#pragma once

#include <cstdint>
#include <random>

namespace ostrane {

struct SimulatedState {
  double lat_deg = 47.3769;
  double lon_deg = 8.5417;
  double heading_deg = 45.0;
  double altitude_m = 400.0;
  double speed_kmh = 0.0;
  double distance_km = 0.0;  // since the start
};

class SimulatedDrive {
 public:
  enum class Phase { stopped, accelerating, cruising, decelerating };

  // A drive whose random numbers come from a generator seeded with `seed`.
  explicit SimulatedDrive(uint64_t seed);
  // A drive seeded from the operating system's entropy source.
  static SimulatedDrive seeded_from_os();

  // Advances the drive by `dt_s` seconds.
  void step(double dt_s);

  const SimulatedState& state() const { return state_; }
  Phase phase() const { return phase_; }

  // Fresh draws for one stream item: satellites 8..11, accuracy [3, 5) m.
  int32_t draw_satellites();
  double draw_accuracy_m();

 private:
  // Uniform in [0, 1) with 53 bits of resolution.
  double uniform();
  // Uniform in [lo, hi).
  double uniform(double lo, double hi);
  void move(double dt_s);

  std::mt19937_64 rng_;
  SimulatedState state_;
  Phase phase_ = Phase::stopped;
  double phase_target_ = 3.0;  // km/h, or the stop's length in s while stopped
  double cruise_s_ = 0.0;      // how long the current cruise lasts
  double time_in_phase_s_ = 0.0;
};

}  // namespace ostrane
