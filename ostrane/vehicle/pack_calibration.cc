/*
 * Works out how much usable energy the pack is taken to hold and remembers between readings
 * whether it was seen full. Settings are range-checked once and then stay fixed, while the state
 * changes with each reading. update_effective_usable_kwh first moves the state and only then picks
 * the figure, so a detection takes effect in the same call. SharedPackCalibration lends the state
 * to such a call under its write lock.
 */
#include "ostrane/vehicle/pack_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/env.h"
#include "common/setting.h"
#include "ostrane/vehicle/charge_estimate.h"

namespace ostrane {
namespace {

// Above this current, A, or below this state of charge, %, the pack is
// clearly no longer full and a detected calibration is cleared.
constexpr double clear_above_current_a = 3.0;
constexpr double clear_below_soc_pct = 98.0;
// A pack counts as full only above this voltage, V.
constexpr double full_min_voltage_v = 200.0;

}  // namespace

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  // The builtin reports overflow instead of running into undefined behaviour. Subtracting a
  // negative can only overflow upward, so 0 - INT64_MIN gives INT64_MAX.
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

PackCalibrationSettings PackCalibrationSettings::read(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  PackCalibrationSettings s;
  const auto usable = lookup("PACK_USABLE_KWH");
  // The view points into `usable`, which therefore has to outlive the parse.
  s.usable_kwh = parse_pack_usable_kwh(usable ? std::optional<std::string_view>(*usable) : std::nullopt);
  // Comparisons with NaN are false, so NaN and infinities fail every range.
  auto read_float = [&lookup](const char* name, double fallback, common::SettingRule<double> rule) {
    return common::float_setting(name, lookup(name), fallback, rule);
  };
  s.usable_kwh_cap = read_float("PACK_USABLE_KWH_CAP", s.usable_kwh_cap,
                                {[](double v) { return v > 1.0 && v < 200.0; }, "a number above 1 and below 200"});
  s.full_min_soc_pct = read_float("PACK_FULL_MIN_SOC", s.full_min_soc_pct,
                                  {[](double v) { return v >= 90.0 && v <= 100.0; }, "a number from 90 to 100"});
  s.full_idle_max_current_a =
      read_float("PACK_FULL_IDLE_MAX_CURRENT_A", s.full_idle_max_current_a,
                 {[](double v) { return v >= 0.0 && v < 50.0; }, "a number of at least 0 and below 50"});
  s.full_idle_s = common::unsigned_setting(
      "PACK_FULL_IDLE_SEC", lookup("PACK_FULL_IDLE_SEC"), s.full_idle_s,
      {[](uint64_t v) { return v >= 1 && v <= 86399; }, "a whole number from 1 to 86399"});
  return s;
}

const PackCalibrationSettings& pack_calibration_settings() {
  // One reading of the variables for the whole process.
  static const PackCalibrationSettings settings = PackCalibrationSettings::read(common::env_var);
  return settings;
}

double update_effective_usable_kwh(const PackCalibrationSettings& settings, PackCalibrationState& state,
                                   int64_t now_unix_ms, const PackReading& reading) {
  const double soc = clamp_soc_pct(reading.soc_percent);
  // Charging and discharging currents count alike.
  const double current_a = std::fabs(reading.pack_current_a);
  const bool full =
      reading.vehicle_present && reading.pack_voltage_v > full_min_voltage_v && soc >= settings.full_min_soc_pct;
  if (full && current_a <= settings.full_idle_max_current_a) {
    // Only the first full and idle reading sets the start, so its elapsed time is 0. With the
    // default 180 s, detection needs a later reading at least 180000 ms after it.
    if (!state.idle_full_since_unix_ms) state.idle_full_since_unix_ms = now_unix_ms;
    const int64_t elapsed_ms = saturating_sub(now_unix_ms, *state.idle_full_since_unix_ms);
    if (elapsed_ms >= static_cast<int64_t>(settings.full_idle_s) * 1000) state.full_detected = true;
  } else {
    state.idle_full_since_unix_ms.reset();
    // Losing the idle state restarts the timer but need not clear a detection: with the defaults,
    // 2.5 A at 99.5 % is too much to be idle yet not above 3 A.
    if (current_a > clear_above_current_a || soc < clear_below_soc_pct) state.full_detected = false;
  }

  const double reported = reading.reported_usable_kwh;
  if (reading.reported_valid && reported > 0.0 && std::isfinite(reported)) {
    // The state has moved by now even though the bridge's figure wins. With a cap of 16, 14.2
    // stays 14.2 and 18 becomes 16.
    return std::min(reported, settings.usable_kwh_cap);
  }
  if (state.full_detected) return settings.usable_kwh_cap;
  // With an estimate of 14 and a cap of 16 the result is 14 before detection and 16 after; with
  // the defaults both are 16.
  return std::min(settings.usable_kwh, settings.usable_kwh_cap);
}

asio::awaitable<void> SharedPackCalibration::update(const std::function<void(PackCalibrationState&)>& update) {
  auto guard = co_await lock_.write();
  update(state_);
}

asio::awaitable<PackCalibrationState> SharedPackCalibration::read() {
  auto guard = co_await lock_.read();
  co_return state_;
}

}  // namespace ostrane
