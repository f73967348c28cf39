// The traction pack's effective usable energy: the bridge's own figure when
// it reports one, otherwise the configured estimate, raised to the
// configured cap once the pack has been seen full and idle long enough.
//
// The calibration state is one per process, shared by every vehicle
// telemetry stream and live pull, and not persisted: it moves only while
// some client asks for telemetry, measured between call times. A detected
// calibration is cleared only when the pack is clearly no longer full
// (more than 3 A, or below 98 %): a pack resting between 98 % and its full
// threshold keeps it. Comparisons with NaN inputs come out false, so a NaN
// voltage or state of charge counts as not full and a NaN current is not
// above 3 A.
//
// Thread safety: the settings are read once, safely against concurrent
// first use, and never again. `SharedPackCalibration` may be used from any
// task; its state is only touched under its write lock, which is held for
// one update call and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ostrane/runtime/async_rw_lock.h"

namespace ostrane {

struct PackCalibrationSettings {
  double usable_kwh = 16.0;               // PACK_USABLE_KWH: above 1, below 200
  double usable_kwh_cap = 16.0;           // PACK_USABLE_KWH_CAP: above 1, below 200
  double full_min_soc_pct = 99.2;         // PACK_FULL_MIN_SOC: 90..100
  double full_idle_max_current_a = 2.0;   // PACK_FULL_IDLE_MAX_CURRENT_A: from 0, below 50
  uint64_t full_idle_s = 180;             // PACK_FULL_IDLE_SEC: 1..86399

  // The five settings from `lookup` (a variable's value, nullopt when it
  // is unset); each value that does not parse or lies outside its range,
  // infinities and NaN included, gives its default.
  static PackCalibrationSettings read(const std::function<std::optional<std::string>(const char*)>& lookup);
};

// The settings from the environment, read on the first call and kept for
// the process (later changes of the environment have no effect).
const PackCalibrationSettings& pack_calibration_settings();

struct PackCalibrationState {
  // Since when the pack has been full and idle, UTC Unix ms.
  std::optional<int64_t> idle_full_since_unix_ms;
  bool full_detected = false;

  friend bool operator==(const PackCalibrationState&, const PackCalibrationState&) = default;
};

struct PackReading {
  bool vehicle_present = true;
  // The bridge's usable energy is above 0.01 kWh and finite.
  bool reported_valid = false;
  double soc_percent = 0.0;
  double pack_voltage_v = 0.0;
  double pack_current_a = 0.0;
  double reported_usable_kwh = 0.0;
};

// Updates `state` from one reading at `now_unix_ms` with `settings` and
// returns the effective usable energy in kWh: the bridge's figure (capped)
// when valid, else the cap once the pack was detected full, else the
// estimate (capped).
// REQUIRES: the caller holds the state's write lock.
double update_effective_usable_kwh(const PackCalibrationSettings& settings, PackCalibrationState& state,
                                   int64_t now_unix_ms, const PackReading& reading);

// a - b, saturating at the int64 limits.
int64_t saturating_sub(int64_t a, int64_t b);

// The process's one calibration state behind its read-write lock; created
// empty by the start-up routine and shared through a std::shared_ptr.
class SharedPackCalibration {
 public:
  SharedPackCalibration() = default;
  SharedPackCalibration(const SharedPackCalibration&) = delete;
  SharedPackCalibration& operator=(const SharedPackCalibration&) = delete;

  // Runs `update` on the state under the write lock, released right after.
  // `update` must not suspend or take another lock.
  asio::awaitable<void> update(const std::function<void(PackCalibrationState&)>& update);
  // A copy of the state, taken under the read lock.
  asio::awaitable<PackCalibrationState> read();

 private:
  runtime::AsyncRwLock lock_;
  PackCalibrationState state_;  // guarded by lock_
};

}  // namespace ostrane
