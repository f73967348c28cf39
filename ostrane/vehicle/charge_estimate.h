// Estimates of the traction pack's charge: the configured usable energy
// (`PACK_USABLE_KWH`) and the time until the pack is full while charging.
//
// The time to full walks the state of charge up to 99.98 % in steps of
// 0.15 %, each charged at the rate the pack is expected to take there: the
// present power below 90 %, above it the charger's peak tapered towards
// 18 % at 100 %, but never below the present power. Every guard is a plain
// comparison, so a NaN input fails it and gives no estimate (a NaN state of
// charge never enters the loop).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrane {

inline constexpr double default_pack_usable_kwh = 16.0;

// `text` as a usable energy in kWh: accepted above 1 and below 200;
// absent, unparsable or outside that range gives 16.0.
double parse_pack_usable_kwh(std::optional<std::string_view> text);

// A state of charge, %, clamped to 0..100; NaN stays NaN.
double clamp_soc_pct(double soc_pct);

struct ChargeReading {
  double soc_pct = 0.0;  // as reported; clamped here
  double pack_voltage_v = 0.0;
  double pack_current_a = 0.0;   // positive while charging
  double charger_power_kw = 0.0;
  bool is_charging = false;
  double usable_kwh = 0.0;  // the effective usable energy
};

// Hours until the pack is full, or 0 when there is no estimate: unless the
// car is charging, voltage and current are positive, their power is at
// least 0.08 kW and the clamped state of charge is below 99.95 %.
double charge_time_to_full_h(const ChargeReading& reading);

// now + hours in whole milliseconds (halves away from zero) when `hours` is
// above 0 and finite; otherwise 0.
int64_t full_charge_eta_ms(double hours, int64_t now_unix_ms);

}  // namespace ostrane
