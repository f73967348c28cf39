#include "ostrane/vehicle/charge_estimate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/setting.h"

namespace ostrane {
namespace {

// Each step stands for this much state of charge, %.
constexpr double soc_step_pct = 0.15;
// The walk ends once the state of charge reaches this, %.
constexpr double walk_end_pct = 99.98;
// No estimate from this state of charge on, %.
constexpr double no_estimate_from_pct = 99.95;
// Below this state of charge the pack takes the present power, %.
constexpr double taper_start_pct = 90.0;
// At 100 % the tapered rate is this share less than the peak.
constexpr double taper_depth = 0.82;
constexpr double min_rate_kw = 0.08;
constexpr double min_low_rate_kw = 0.25;
constexpr double max_peak_kw = 25.0;

}  // namespace

double parse_pack_usable_kwh(std::optional<std::string_view> text) {
  return common::float_setting("PACK_USABLE_KWH", text ? std::optional<std::string>(*text) : std::nullopt,
                               default_pack_usable_kwh,
                               {[](double v) { return v > 1.0 && v < 200.0; }, "a number above 1 and below 200"});
}

double clamp_soc_pct(double soc_pct) {
  if (soc_pct < 0.0) return 0.0;
  if (soc_pct > 100.0) return 100.0;
  return soc_pct;
}

double charge_time_to_full_h(const ChargeReading& reading) {
  const double s = clamp_soc_pct(reading.soc_pct);
  const double v = reading.pack_voltage_v;
  const double i = reading.pack_current_a;
  const double p_kw = v * i / 1000.0;
  const bool estimate =
      v > 0.0 && i > 0.0 && p_kw >= min_rate_kw && s < no_estimate_from_pct && reading.is_charging;
  if (!estimate) return 0.0;

  // fmax/fmin pass over a NaN charger power, leaving the present power.
  const double peak_kw = std::clamp(std::fmax(reading.charger_power_kw, p_kw), min_low_rate_kw, max_peak_kw);
  const double high_floor_kw = std::fmax(p_kw, min_rate_kw);
  const double low_rate_kw = std::fmax(p_kw, min_low_rate_kw);
  const double step_kwh = reading.usable_kwh / 100.0 * soc_step_pct;

  double hours = 0.0;
  double x = s;  // finite here: the guard above refused NaN
  do {
    double rate_kw = low_rate_kw;
    if (x >= taper_start_pct) {
      const double taper = 1.0 - taper_depth * std::fmin(std::fmax((x - taper_start_pct) / 10.0, 0.0), 1.0);
      rate_kw = std::fmax(peak_kw * taper, high_floor_kw);
    }
    rate_kw = std::fmax(rate_kw, min_rate_kw);
    hours += step_kwh / rate_kw;
    x += soc_step_pct;
  } while (x < walk_end_pct);
  return hours;
}

int64_t full_charge_eta_ms(double hours, int64_t now_unix_ms) {
  const bool estimated = hours > 0.0 && std::isfinite(hours);
  if (!estimated) return 0;
  const double ms = hours * 3'600'000.0;
  // Beyond any real charge, but kept from overflowing the conversion.
  if (ms >= 9.0e18) return std::numeric_limits<int64_t>::max();
  int64_t eta = 0;
  if (__builtin_add_overflow(now_unix_ms, std::llround(ms), &eta)) return std::numeric_limits<int64_t>::max();
  return eta;
}

}  // namespace ostrane
