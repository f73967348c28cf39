// The vehicle telemetry update: no data and stale snapshots, the field
// mapping (checked against the records' own field tables), the energy
// figures with the pack calibration, time to full and the trip meters.
#include "ostrane/vehicle/esp32_telemetry_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "esp32can-client/testing/record_fields.h"
#include "esp32can-client/testing/record_writer.h"
#include "proto/navigation.pb.h"

namespace ostrane {
namespace {

using ::navigation::VehicleTelemetryUpdate;
using esp32can_client::EnergySnapshot;
using esp32can_client::TripMeterSlot;
using esp32can_client::VehicleState;
using google::protobuf::FieldDescriptor;

// Each test passes this as the current time, so ages and ETAs come out as exact numbers whatever
// the real clock says.
constexpr int64_t now_ms = 1'700'000'000'000;

// A numeric or boolean field of `m` by number, as a double.
double field_value(const google::protobuf::Message& m, int number) {
  // Reflection lets a test loop over field numbers instead of calling each accessor by name. The
  // number must exist in the message, because the lookup gives null for an unknown one and the
  // switch reads through it.
  const auto* f = m.GetDescriptor()->FindFieldByNumber(number);
  const auto* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f);
    // A double holds integers exactly up to 2^53, about 9.0e15, so millisecond times near 1.7e12
    // compare without rounding.
    case FieldDescriptor::CPPTYPE_INT64: return double(r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT64: return double(r->GetUInt64(m, f));
    default: ADD_FAILURE() << "field " << number; return 0;
  }
}

// A field of the vehicle state (named as in its field table), as a double.
double state_value(const VehicleState& v, std::string_view name) {
  const auto* field = esp32can_client::testing::find_field<VehicleState>(name);
  EXPECT_NE(field, nullptr) << name;
  return std::visit(
      [&](auto member) -> double {
        using T = std::decay_t<decltype(v.*member)>;
        // The visitor is compiled for every member type in the field table, including types with
        // no conversion to double. The compile-time branch keeps the cast away from those, and
        // asking for one at run time fails the test by name.
        if constexpr (std::is_arithmetic_v<T>) {
          return double(v.*member);
        } else {
          ADD_FAILURE() << name << " is not a number";
          return 0;
        }
      },
      field->member);
}

// Checks fields 1 to 49 one by one, so a value leaking into an update without data is caught
// wherever it lands. Field 2 must still carry the time of receipt the caller expects, which is 0
// when there was no snapshot.
void expect_no_data(const VehicleTelemetryUpdate& u, int64_t received, const std::string& label) {
  for (int number = 1; number <= 49; ++number) {
    // Fields 44 to 48 rest at -1000 and the others at 0, so plain zeroes in those five would fail
    // here.
    const double want = number == 2 ? double(received) : (number >= 44 && number <= 48 ? -1000.0 : 0.0);
    EXPECT_EQ(field_value(u, number), want) << label << ": field " << number;
  }
  // The ten meter entries are present even without data, each serialising to zero bytes because
  // nothing in it is set. The ASSERT leaves only this helper when it fails; the calling test goes
  // on.
  ASSERT_EQ(u.trip_meters_size(), 10) << label;
  for (const auto& meter : u.trip_meters()) EXPECT_EQ(meter.ByteSizeLong(), 0u) << label;
}

// Sets only the time of receipt. The vehicle and energy records keep their own defaults, so a test
// shows just the values it changes.
Esp32Snapshot snapshot_at(int64_t received_unix_ms) {
  Esp32Snapshot s;
  s.received_unix_ms = received_unix_ms;
  return s;
}

// A pack sitting full and idle: 99.5 %, 380 V, 0.5 A.
Esp32Snapshot full_idle_at(int64_t received_unix_ms) {
  Esp32Snapshot s = snapshot_at(received_unix_ms);
  s.vehicle.soc_percent = 99.5f;
  s.vehicle.pack_voltage_v = 380.0f;
  s.vehicle.pack_current_a = 0.5f;
  return s;
}

// The age limit is 2,000 ms and is inclusive: 2,000 is fresh and 2,001 is stale. A snapshot 60 s
// in the future has a negative age and counts as fresh. With the smallest int64 as time of receipt
// the subtraction must saturate; a wrapped result would be negative and pass as fresh.
TEST(VehicleTelemetryUpdateTest, NoDataAndStaleness) {
  const PackCalibrationSettings settings;
  struct Case {
    const char* name;
    std::optional<Esp32Snapshot> snapshot;
    bool want_fresh;
  };
  const std::vector<Case> cases = {
      {"no snapshot", std::nullopt, false},
      {"2,500 ms old", full_idle_at(now_ms - 2500), false},
      {"2,001 ms old", full_idle_at(now_ms - 2001), false},
      {"2,000 ms old", full_idle_at(now_ms - 2000), true},
      {"from the future", full_idle_at(now_ms + 60'000), true},
      {"age saturates", full_idle_at(std::numeric_limits<int64_t>::min()), false},
  };
  for (const Case& c : cases) {
    // A new state for each case, so what it holds afterwards comes from this one call.
    PackCalibrationState pack;
    const VehicleTelemetryUpdate u = vehicle_telemetry_update_at(c.snapshot, 2000, pack, now_ms, settings);
    if (c.want_fresh) {
      EXPECT_TRUE(u.valid()) << c.name;
      EXPECT_EQ(u.received_unix_ms(), c.snapshot->received_unix_ms) << c.name;
      EXPECT_EQ(pack.idle_full_since_unix_ms, now_ms) << c.name;  // the fresh one moved the state
    } else {
      // A stale snapshot loses its values but keeps its own time of receipt in the update.
      expect_no_data(u, c.snapshot ? c.snapshot->received_unix_ms : 0, c.name);
      // The stale snapshots hold a full, idle pack, which would have started the idle clock. An
      // untouched state therefore proves that stale data never reaches the calibration.
      EXPECT_EQ(pack, PackCalibrationState{}) << c.name;
    }
  }
  expect_no_data(no_data_telemetry_update(0), 0, "no_data_telemetry_update");
}

// Fills both records with patterns and compares each update field with the state field of the
// given name. The expected values are read from the record itself, so the table holds only the
// pairing of number and name.
TEST(VehicleTelemetryUpdateTest, PassThroughFieldsFollowTheStateFields) {
  Esp32Snapshot s = snapshot_at(now_ms);
  esp32can_client::testing::fill_pattern(s.vehicle, 7);
  esp32can_client::testing::fill_pattern(s.energy, 8);
  PackCalibrationState pack;
  const VehicleTelemetryUpdate u = vehicle_telemetry_update_at(s, 2000, pack, now_ms, PackCalibrationSettings{});
  const std::vector<std::pair<int, std::string>> from_state = {
      {3, "mode"},           {4, "soc_percent"},     {5, "fast_value_2"},     {6, "pack_voltage_v"},
      {7, "pack_current_a"}, {8, "fast_value_5"},    {9, "fast_value_6"},     {10, "fast_value_7"},
      {11, "fast_distance_km"}, {12, "odometer_km"}, {13, "speed_kmh"},       {14, "is_charging"},
      {15, "fast_value_11"}, {16, "fast_value_12"},  {17, "charger_power_kw"}, {18, "slow_value_1"},
      {19, "slow_value_2"},  {20, "slow_value_3"},   {21, "slow_value_4"},    {22, "fast_counter_1"},
      {23, "fast_counter_2"}, {24, "fast_counter_3"}, {25, "fast_counter_4"}, {38, "is_driving"},
      {39, "slow_flag_1"},   {40, "slow_flag_2"},    {41, "slow_flag_3"},     {42, "slow_flag_4"},
      {43, "slow_byte_1"},   {44, "slow_value_5"},   {45, "thermal_value_1"}, {46, "thermal_value_2"},
      {47, "thermal_value_3"}, {48, "thermal_value_4"}, {49, "pack_power_kw"},
  };
  // Collects the distinct values among the 35 mapped fields. Without enough variety, two swapped
  // fields could hold the same number and still pass.
  std::set<double> seen;
  for (const auto& [number, name] : from_state) {
    EXPECT_EQ(field_value(u, number), state_value(s.vehicle, name)) << "field " << number << " from " << name;
    seen.insert(state_value(s.vehicle, name));
  }
  EXPECT_GT(seen.size(), 20u);  // the pattern tells the fields apart
  // Fields 26 to 28 carry the energy record's counters as they are, without the matching base
  // values that the trip meters add.
  EXPECT_EQ(u.value_26(), double(s.energy.energy_out_kwh));
  EXPECT_EQ(u.value_27(), double(s.energy.energy_in_kwh));
  EXPECT_EQ(u.value_28(), double(s.energy.drive_hours));
  EXPECT_TRUE(u.valid());
  EXPECT_EQ(u.received_unix_ms(), now_ms);
}

// Follows one snapshot through the energy chain with default settings. The usable 16 kWh at 80 %
// leaves 12.8 kWh in the pack and 3.2 kWh to fill.
TEST(VehicleTelemetryUpdateTest, ChargingFromEighty) {
  // An "ESPF" with soc 80, 360 V, 20 A, charging, charger 11 kW.
  Esp32Snapshot s = snapshot_at(now_ms);
  s.vehicle.soc_percent = 80;
  s.vehicle.pack_voltage_v = 360;
  s.vehicle.pack_current_a = 20;
  s.vehicle.is_charging = true;
  s.vehicle.charger_power_kw = 11;
  // 12345.5 and -7.25 have exact float forms, so widening them to double changes nothing and the
  // checks below can ask for equality.
  s.vehicle.odometer_km = 12345.5f;
  s.vehicle.pack_power_kw = -7.25f;
  PackCalibrationState pack;
  const VehicleTelemetryUpdate u = vehicle_telemetry_update_at(s, 2000, pack, now_ms, PackCalibrationSettings{});
  EXPECT_EQ(u.soc_percent(), 80);
  EXPECT_EQ(u.pack_voltage_v(), 360);
  EXPECT_EQ(u.odometer_km(), 12345.5);
  EXPECT_TRUE(u.is_charging());
  EXPECT_EQ(u.pack_usable_kwh(), 16);
  EXPECT_EQ(u.energy_remaining_kwh(), 12.8);
  // The equality is exact on purpose of the arithmetic: in doubles 16 - 12.8 gives
  // 3.1999999999999993, so a figure made by that subtraction would fail. Taking 20 % of 16 gives
  // 3.2.
  EXPECT_EQ(u.energy_to_full_kwh(), 3.2);
  // Longer than the 0.291 h that 3.2 kWh at a steady 11 kW would take, so the estimate is more
  // than energy over charger power. 0.4280335 h is about 1,540,920.6 ms, which gives the whole
  // milliseconds added to the ETA on the next line.
  EXPECT_NEAR(u.charge_time_to_full_h(), 0.4280335, 1e-7);
  EXPECT_EQ(u.full_charge_eta_ms(), now_ms + 1'540'920);
  EXPECT_FALSE(u.pack_full_calibrated());
  EXPECT_EQ(u.effective_usable_kwh(), 16);
  EXPECT_EQ(u.usable_kwh_cap(), 16);
  EXPECT_EQ(u.reported_usable_kwh(), 0);
  // These fields were never set in the snapshot and show -1000 in a valid update too, so a reader
  // cannot use valid() alone to tell that a reading is there.
  for (int number = 44; number <= 48; ++number) EXPECT_EQ(field_value(u, number), -1000.0) << number;
  EXPECT_EQ(u.pack_power_kw(), -7.25);
  ASSERT_EQ(u.trip_meters_size(), 10);
  for (const auto& meter : u.trip_meters()) EXPECT_EQ(meter.ByteSizeLong(), 0u);
}

// Checks how state of charge and the bridge's capacity combine. The energy figures use a charge
// clamped to 0 to 100, while soc_percent is sent unclamped. A bridge value of 30 is reported as 30
// but counts as 16, the default cap.
TEST(VehicleTelemetryUpdateTest, EnergyFigures) {
  const PackCalibrationSettings settings;
  struct Case {
    const char* name;
    float soc;
    float bridge_usable_kwh;
    bool detected_before;
    double want_usable, want_remaining, want_to_full, want_reported;
  };
  const std::vector<Case> cases = {
      {"soc 120 reports 120, clamps to 100", 120, 0, false, 16, 16, 0, 0},
      {"soc -5 clamps to 0", -5, 0, false, 16, 0, 16, 0},
      {"bridge value 14.5", 50, 14.5f, false, 14.5, 7.25, 7.25, 14.5},
      {"bridge value 0.009 is none", 50, 0.009f, false, 16, 8, 8, 0},
      {"bridge value infinite is none", 50, std::numeric_limits<float>::infinity(), false, 16, 8, 8, 0},
      {"bridge value capped", 50, 30, false, 16, 8, 8, 30},
  };
  for (const Case& c : cases) {
    Esp32Snapshot s = snapshot_at(now_ms);
    s.vehicle.soc_percent = c.soc;
    s.energy.usable_kwh = c.bridge_usable_kwh;
    PackCalibrationState pack;
    pack.full_detected = c.detected_before;
    const VehicleTelemetryUpdate u = vehicle_telemetry_update_at(s, 2000, pack, now_ms, settings);
    EXPECT_EQ(u.soc_percent(), double(c.soc)) << c.name;
    EXPECT_EQ(u.effective_usable_kwh(), c.want_usable) << c.name;
    EXPECT_NEAR(u.energy_remaining_kwh(), c.want_remaining, 1e-12) << c.name;
    EXPECT_NEAR(u.energy_to_full_kwh(), c.want_to_full, 1e-12) << c.name;
    EXPECT_NEAR(u.reported_usable_kwh(), c.want_reported, 1e-6) << c.name;
  }

  // The calibration moves with fresh updates only, and field 34 shows it.
  PackCalibrationState pack;
  // Estimate and cap differ here, 12 against 20, so the result shows which of the two was used.
  // With the defaults both are 16.
  const PackCalibrationSettings capped_20 = [] {
    PackCalibrationSettings s;
    s.usable_kwh = 12;
    s.usable_kwh_cap = 20;
    return s;
  }();
  // The calls share one pack state by reference, and each snapshot is received at the very time of
  // its call, so its age is 0 and it is always fresh.
  auto at = [&](int64_t t) { return vehicle_telemetry_update_at(full_idle_at(t), 2000, pack, t, capped_20); };
  EXPECT_EQ(at(now_ms).effective_usable_kwh(), 12);
  // 180,000 ms after the first call is exactly the default idle time of 180 s, so this call
  // detects the full pack. The effective capacity goes from the estimate of 12 to the cap of 20,
  // while pack_usable_kwh still shows the configured 12.
  const VehicleTelemetryUpdate later = at(now_ms + 180'000);
  EXPECT_TRUE(later.pack_full_calibrated());
  EXPECT_EQ(later.effective_usable_kwh(), 20);
  EXPECT_EQ(later.pack_usable_kwh(), 12);
  EXPECT_EQ(later.usable_kwh_cap(), 20);
}

// Each counter is taken as value plus base, both for the running totals and for a slot's start,
// and a meter shows the difference. The bases are non-zero so that leaving one out changes the
// result.
TEST(VehicleTelemetryUpdateTest, TripMeters) {
  Esp32Snapshot s = snapshot_at(now_ms);
  s.vehicle.odometer_km = 1100;
  s.vehicle.fast_distance_km = 500;
  s.energy.energy_out_kwh = 40;
  s.energy.energy_out_base_kwh = 10;  // 50 out
  s.energy.energy_in_kwh = 4;
  s.energy.energy_in_base_kwh = 1;  // 5 in
  s.energy.drive_hours = 20;
  s.energy.drive_hours_base = 2;  // 22 h
  TripMeterSlot& a = s.energy.trip_slots[0];
  // The last three numbers are the bases for the second to fourth: 8 + 2 out, 1 + 1 in and 10 + 2
  // hours.
  a = TripMeterSlot{1000, 8, 1, 10, true, 2, 1, 2};  // out 10, in 2, hours 12
  TripMeterSlot& near = s.energy.trip_slots[3];
  near = TripMeterSlot{1099.995f, 50, 5, 22, true, 0, 0, 0};
  s.energy.trip_slots[5] = TripMeterSlot{900, 1, 1, 1, false, 1, 1, 1};  // inactive: empty entry
  PackCalibrationState pack;
  VehicleTelemetryUpdate u = vehicle_telemetry_update_at(s, 2000, pack, now_ms, PackCalibrationSettings{});
  ASSERT_EQ(u.trip_meters_size(), 10);
  const auto& m0 = u.trip_meters(0);
  EXPECT_TRUE(m0.active());
  EXPECT_EQ(m0.distance_km(), 100);
  // Net energy is what went out since the start less what came in: 40 - 3 = 37 kWh.
  EXPECT_EQ(m0.energy_kwh(), (50.0 - 10.0) - (5.0 - 2.0));  // 37
  // The hours since the start of the meter: 22 - 12 = 10.
  EXPECT_EQ(m0.counter_delta(), 10);
  // 37 kWh over 100 km is 370 Wh per km.
  EXPECT_EQ(m0.wh_per_km(), 37.0 * 1000 / 100);
  const auto& m3 = u.trip_meters(3);
  EXPECT_TRUE(m3.active());
  // Floats near 1100 are about 0.00012 apart, so 1099.995 is not held exactly and the distance
  // needs a tolerance.
  EXPECT_NEAR(m3.distance_km(), 0.005, 1e-3);
  EXPECT_EQ(m3.wh_per_km(), 0);  // not beyond 0.01 km
  // Entries keep the position of their slot. Slots 1, 2 and 4 to 9 come out empty instead of being
  // dropped, so slot 3 stays at index 3.
  for (int i : {1, 2, 4, 5, 6, 7, 8, 9}) EXPECT_EQ(u.trip_meters(i).ByteSizeLong(), 0u) << i;

  // A NaN odometer falls back to the fast distance; the -1 sentinel does not.
  s.vehicle.odometer_km = std::numeric_limits<float>::quiet_NaN();
  u = vehicle_telemetry_update_at(s, 2000, pack, now_ms, PackCalibrationSettings{});
  EXPECT_EQ(u.trip_meters(0).distance_km(), 500.0 - 1000.0);  // negative is sent as it is
  EXPECT_TRUE(std::isnan(u.odometer_km()));
  s.vehicle.odometer_km = -1;
  u = vehicle_telemetry_update_at(s, 2000, pack, now_ms, PackCalibrationSettings{});
  EXPECT_EQ(u.trip_meters(0).distance_km(), -1.0 - 1000.0);
}

}  // namespace
}  // namespace ostrane
