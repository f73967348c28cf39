/*
 * Turns the latest vehicle snapshot into the message clients receive. read_vehicle_telemetry
 * copies the snapshot out of its slot, then runs the whole computation as one step on the shared
 * pack calibration, so the two locks are never held together. Inside that step
 * vehicle_telemetry_update supplies the clock and the settings, and vehicle_telemetry_update_at
 * first decides between the no-data message and a fresh one. On the fresh path the calibration
 * must move before the energy and charging figures are set, because they are computed from the
 * usable energy it returns. The trip meters need only the snapshot, since they are differences
 * between its running totals and the totals kept at each meter's start.
 */
#include "ostrane/vehicle/esp32_telemetry_update.h"

#include <cmath>
#include <functional>

#include "common/clock.h"
#include "ostrane/vehicle/charge_estimate.h"

namespace ostrane {
namespace {

using ::navigation::Esp32TripMeter;
using ::navigation::VehicleTelemetryUpdate;

// Sentinel of the thermal and slow values in the no-data update.
constexpr double no_data_value = -1000.0;
// The bridge's usable energy counts only above this, kWh.
constexpr double min_reported_usable_kwh = 0.01;
// Consumption is computed only beyond this distance, km.
constexpr double min_trip_distance_km = 0.01;

// The ten trip meters of `snapshot`. The reference distance is the
// odometer while it is finite (its -1 sentinel is finite and used), else
// the fast distance; start quantities are the sums of their two parts.
void fill_trip_meters(const Esp32Snapshot& snapshot, VehicleTelemetryUpdate& update) {
  const auto& v = snapshot.vehicle;
  const auto& e = snapshot.energy;
  const double reference_km = std::isfinite(v.odometer_km) ? double(v.odometer_km) : double(v.fast_distance_km);
  // Totals and start quantities both add the running part to the base part, so an amount that
  // moves from one part to the other leaves every meter's difference unchanged.
  const double out_total_kwh = double(e.energy_out_kwh) + double(e.energy_out_base_kwh);
  const double in_total_kwh = double(e.energy_in_kwh) + double(e.energy_in_base_kwh);
  const double hours_total = double(e.drive_hours) + double(e.drive_hours_base);
  for (const esp32can_client::TripMeterSlot& slot : e.trip_slots) {
    // The meter is added before the active test, so an inactive slot still takes its place in the
    // list and a meter's position stays equal to its slot's.
    Esp32TripMeter* meter = update.add_trip_meters();
    if (!slot.active) continue;
    const double distance_km = reference_km - double(slot.start_odometer_km);
    const double start_out_kwh = double(slot.start_energy_out_kwh) + double(slot.start_energy_out_base_kwh);
    const double start_in_kwh = double(slot.start_energy_in_kwh) + double(slot.start_energy_in_base_kwh);
    // Net energy is what flowed out since the start less what flowed back in. With 30 kWh out now
    // against 20 at the start, and 5 in against 2, it is 10 - 3 = 7 kWh; it turns negative when
    // more came in than went out.
    const double energy_kwh = (out_total_kwh - start_out_kwh) - (in_total_kwh - start_in_kwh);
    const double hours =
        hours_total - (double(slot.start_drive_hours) + double(slot.start_drive_hours_base));
    meter->set_active(true);
    meter->set_distance_km(distance_km);
    meter->set_energy_kwh(energy_kwh);
    meter->set_counter_delta(hours);
    // 7 kWh over 35 km gives 7 * 1000 / 35 = 200 Wh/km. A tiny, negative or NaN distance fails the
    // comparison and gives 0, which also keeps the division away from zero.
    meter->set_wh_per_km(distance_km > min_trip_distance_km ? energy_kwh * 1000.0 / distance_km : 0.0);
  }
}

// Fields 3 to 28 and 38 to 49: the bridge's values, widened.
void copy_bridge_values(const Esp32Snapshot& snapshot, VehicleTelemetryUpdate& u) {
  const auto& v = snapshot.vehicle;
  u.set_code_3(v.mode);
  // Sent as the bridge gave it; the energy figures use the value returned by clamp_soc_pct
  // instead.
  u.set_soc_percent(v.soc_percent);
  u.set_value_5(v.fast_value_2);
  u.set_pack_voltage_v(v.pack_voltage_v);
  u.set_pack_current_a(v.pack_current_a);
  u.set_value_8(v.fast_value_5);
  u.set_value_9(v.fast_value_6);
  u.set_value_10(v.fast_value_7);
  u.set_value_11(v.fast_distance_km);
  u.set_odometer_km(v.odometer_km);
  u.set_speed_kmh(v.speed_kmh);
  u.set_is_charging(v.is_charging);
  u.set_value_15(v.fast_value_11);
  u.set_value_16(v.fast_value_12);
  u.set_value_17(v.charger_power_kw);
  u.set_value_18(v.slow_value_1);
  u.set_value_19(v.slow_value_2);
  u.set_value_20(v.slow_value_3);
  u.set_value_21(v.slow_value_4);
  u.set_counter_22(v.fast_counter_1);
  u.set_counter_23(v.fast_counter_2);
  u.set_counter_24(v.fast_counter_3);
  u.set_counter_25(v.fast_counter_4);
  // Only the running parts are sent here, without their base parts, so these three values can
  // differ from the totals behind the trip meters.
  u.set_value_26(snapshot.energy.energy_out_kwh);
  u.set_value_27(snapshot.energy.energy_in_kwh);
  u.set_value_28(snapshot.energy.drive_hours);
  u.set_is_driving(v.is_driving);
  u.set_flag_39(v.slow_flag_1);
  u.set_flag_40(v.slow_flag_2);
  u.set_flag_41(v.slow_flag_3);
  u.set_flag_42(v.slow_flag_4);
  u.set_code_43(v.slow_byte_1);
  u.set_value_44(v.slow_value_5);
  u.set_thermal_45(v.thermal_value_1);
  u.set_thermal_46(v.thermal_value_2);
  u.set_thermal_47(v.thermal_value_3);
  u.set_thermal_48(v.thermal_value_4);
  u.set_pack_power_kw(v.pack_power_kw);
}

}  // namespace

VehicleTelemetryUpdate no_data_telemetry_update(int64_t received_unix_ms) {
  VehicleTelemetryUpdate u;
  u.set_received_unix_ms(received_unix_ms);
  // These fields need an explicit sentinel because an unset number reads as 0, which could pass
  // for a real measurement.
  u.set_value_44(no_data_value);
  u.set_thermal_45(no_data_value);
  u.set_thermal_46(no_data_value);
  u.set_thermal_47(no_data_value);
  u.set_thermal_48(no_data_value);
  for (size_t i = 0; i < esp32can_client::trip_slot_count; ++i) u.add_trip_meters();
  return u;
}

VehicleTelemetryUpdate vehicle_telemetry_update(const std::optional<Esp32Snapshot>& snapshot, int64_t stale_ms,
                                                PackCalibrationState& pack) {
  // The clock is read here, after read_vehicle_telemetry has obtained the calibration lock, so
  // time spent waiting for it counts toward the snapshot's age.
  return vehicle_telemetry_update_at(snapshot, stale_ms, pack, common::unix_now_ms(), pack_calibration_settings());
}

VehicleTelemetryUpdate vehicle_telemetry_update_at(const std::optional<Esp32Snapshot>& snapshot, int64_t stale_ms,
                                                   PackCalibrationState& pack, int64_t now_unix_ms,
                                                   const PackCalibrationSettings& settings) {
  if (!snapshot) return no_data_telemetry_update(0);
  // The limit itself is still fresh: with a stale age of 2000 ms, 2000 passes and 2001 does not.
  // The subtraction saturates so that an extreme stamp cannot overflow.
  if (saturating_sub(now_unix_ms, snapshot->received_unix_ms) > stale_ms) {
    return no_data_telemetry_update(snapshot->received_unix_ms);
  }

  const auto& v = snapshot->vehicle;
  const double reported_kwh = snapshot->energy.usable_kwh;
  // NaN already fails the first comparison; the finite test is there for infinity.
  const bool reported_valid = reported_kwh > min_reported_usable_kwh && std::isfinite(reported_kwh);
  // This call also moves `pack`, so the full flag sent further down already reflects this reading.
  const double usable_kwh = update_effective_usable_kwh(
      settings, pack, now_unix_ms,
      PackReading{true, reported_valid, v.soc_percent, v.pack_voltage_v, v.pack_current_a, reported_kwh});
  const double s = clamp_soc_pct(v.soc_percent);
  const double hours_to_full = charge_time_to_full_h(
      ChargeReading{v.soc_percent, v.pack_voltage_v, v.pack_current_a, v.charger_power_kw, v.is_charging, usable_kwh});

  VehicleTelemetryUpdate u;
  u.set_valid(true);
  u.set_received_unix_ms(snapshot->received_unix_ms);
  copy_bridge_values(*snapshot, u);
  u.set_pack_usable_kwh(settings.usable_kwh);
  // The two figures split the usable energy: 16 kWh at 75 % gives 12 kWh remaining and 4 kWh to
  // full.
  u.set_energy_remaining_kwh(usable_kwh * s / 100.0);
  u.set_energy_to_full_kwh(usable_kwh * (100.0 - s) / 100.0);
  u.set_charge_time_to_full_h(hours_to_full);
  // Counted from the same instant that judged staleness, not from the snapshot's receive time.
  u.set_full_charge_eta_ms(full_charge_eta_ms(hours_to_full, now_unix_ms));
  u.set_pack_full_calibrated(pack.full_detected);
  u.set_effective_usable_kwh(usable_kwh);
  u.set_usable_kwh_cap(settings.usable_kwh_cap);
  // A rejected figure is sent as 0, so NaN or infinity from the bridge does not reach clients in
  // this field.
  u.set_reported_usable_kwh(reported_valid ? reported_kwh : 0.0);
  fill_trip_meters(*snapshot, u);
  return u;
}

asio::awaitable<VehicleTelemetryUpdate> read_vehicle_telemetry(Esp32SnapshotSlot& slot, SharedPackCalibration& pack,
                                                               int64_t stale_ms) {
  const std::optional<Esp32Snapshot> snapshot = co_await slot.read();
  VehicleTelemetryUpdate update;
  // A named step, not a temporary in the co_await's operand (g++ 12 may
  // destroy such a temporary twice).
  const std::function<void(PackCalibrationState&)> step = [&](PackCalibrationState& state) {
    // The step writes to locals of this coroutine by reference, which holds because the update is
    // awaited before the coroutine returns.
    update = vehicle_telemetry_update(snapshot, stale_ms, state);
  };
  co_await pack.update(step);
  co_return update;
}

}  // namespace ostrane
