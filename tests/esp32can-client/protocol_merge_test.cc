// Updating the merged vehicle state from the UDP records, checked field by
// field through the writer's tables: a field of the record overwrites the
// state's field of the same name, and every other field keeps its value.
#include "esp32can-client/protocol.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "record_test_support.h"

namespace esp32can_client {
namespace {

using testing::encode_field;
using testing::fill_pattern;
using testing::find_field;
using testing::record_fields;

// Every field of `after`: equal to the same-named field of `source` when
// its name is in `taken`, not looked at when it is in `ignored`, otherwise
// equal to the field of `before`.
template <class R>
void expect_fields(const VehicleState& before, const VehicleState& after, const R& source,
                   const std::set<std::string>& taken, const std::string& label,
                   const std::set<std::string>& ignored = {}) {
  for (const auto& field : record_fields<VehicleState>()) {
    const std::string name(field.name);
    if (ignored.count(name)) continue;
    if (taken.count(name)) {
      const auto* from = find_field<R>(field.name);
      ASSERT_NE(from, nullptr) << label << ": " << name;
      // Otherwise the case could not tell a copied field from a kept one.
      ASSERT_NE(encode_field(before, field), encode_field(source, *from)) << label << ": fixture, " << name;
      EXPECT_EQ(encode_field(after, field), encode_field(source, *from)) << label << ": " << name;
    } else {
      EXPECT_EQ(encode_field(after, field), encode_field(before, field)) << label << ": " << name;
    }
  }
}

// Sets every boolean of `record` to the opposite of the same-named field of
// `state`, so that a copied boolean is told apart from a kept one.
template <class R>
void oppose_booleans(R& record, const VehicleState& state) {
  for (const auto& field : record_fields<R>()) {
    if (field.kind != testing::WireKind::boolean) continue;
    const auto* in_state = find_field<VehicleState>(field.name);
    record.*std::get<bool R::*>(field.member) = !(state.*std::get<bool VehicleState::*>(in_state->member));
  }
}

template <class R>
std::set<std::string> names_of() {
  std::set<std::string> names;
  for (const auto& field : record_fields<R>()) names.emplace(field.name);
  return names;
}

std::set<std::string> without(std::set<std::string> names, const std::string& name) {
  names.erase(name);
  return names;
}

TEST(VehicleStateMergeTest, FastRecordOverwritesItsTwentyFields) {
  VehicleState state;
  fill_pattern(state, 1);
  UdpVehicleFast fast;
  fill_pattern(fast, 2);
  oppose_booleans(fast, state);
  VehicleState after = state;
  after.apply_udp_fast(fast);
  expect_fields(state, after, fast, names_of<UdpVehicleFast>(), "fast");
}

TEST(VehicleStateMergeTest, SlowRecordReplacesTheCellListsWhateverTheirLengths) {
  VehicleState state;
  fill_pattern(state, 1);
  UdpVehicleSlow slow;
  fill_pattern(slow, 2);
  slow.cell_capacities.clear();
  oppose_booleans(slow, state);
  ASSERT_EQ(slow.cell_readings.size(), 96u);
  VehicleState after = state;
  after.apply_udp_slow(slow);
  EXPECT_EQ(after.cell_readings.size(), 96u);
  EXPECT_TRUE(after.cell_capacities.empty());
  expect_fields(state, after, slow, names_of<UdpVehicleSlow>(), "slow");
}

TEST(VehicleStateMergeTest, ThermalListIsReplacedOnlyAtTwelveEntries) {
  VehicleState state;
  fill_pattern(state, 1);
  const std::set<std::string> thermal_names = names_of<ThermalSnapshot>();
  for (size_t len : {0u, 11u, 12u, 13u}) {
    ThermalSnapshot thermal;
    fill_pattern(thermal, 2);
    thermal.thermal_list.assign(len, 5);
    oppose_booleans(thermal, state);
    VehicleState after = state;
    after.apply_thermal(thermal);
    const std::string label = "list of " + std::to_string(len);
    expect_fields(state, after, thermal, len == 12 ? thermal_names : without(thermal_names, "thermal_list"), label);
  }
}

// "ESPT" after "ESPX": the split rebuild starts from the defaults, so every
// thermal field is back at its default.
TEST(VehicleStateMergeTest, SplitRebuildResetsTheThermalFields) {
  VehicleState state;
  ThermalSnapshot thermal;
  fill_pattern(thermal, 3);
  state.apply_thermal(thermal);
  ASSERT_NE(state.thermal_value_1, -1000.0f);
  UdpVehicleFast fast;
  fill_pattern(fast, 5);
  oppose_booleans(fast, VehicleState{});
  UdpVehicleSlow slow;
  fill_pattern(slow, 6);
  oppose_booleans(slow, VehicleState{});
  const VehicleState rebuilt = VehicleState::from_udp_split(fast, slow);

  // Fast fields from `fast`, slow fields from `slow`, the other 14 (the
  // thermal ones) at their defaults.
  expect_fields(VehicleState{}, rebuilt, fast, names_of<UdpVehicleFast>(), "fast part", names_of<UdpVehicleSlow>());
  expect_fields(VehicleState{}, rebuilt, slow, names_of<UdpVehicleSlow>(), "slow part", names_of<UdpVehicleFast>());
  for (float v : {rebuilt.thermal_value_1, rebuilt.thermal_value_2, rebuilt.thermal_value_3, rebuilt.thermal_value_4,
                  rebuilt.thermal_value_5, rebuilt.thermal_value_6, rebuilt.thermal_value_7, rebuilt.thermal_value_8}) {
    EXPECT_EQ(v, -1000.0f);
  }
  for (float v : {rebuilt.thermal_value_9, rebuilt.thermal_value_10, rebuilt.thermal_value_11}) EXPECT_EQ(v, -1.0f);
  EXPECT_EQ(rebuilt.thermal_list, std::vector<int8_t>(12, -128));
  for (int8_t v : rebuilt.thermal_array) EXPECT_EQ(v, -128);
  EXPECT_FALSE(rebuilt.thermal_flag);
}

TEST(VehicleStateMergeTest, EnergySnapshotFromEnergyState) {
  EnergyState state;
  fill_pattern(state, 6);
  const EnergySnapshot snapshot = EnergySnapshot::from_energy_state(state);
  for (const auto& field : record_fields<EnergySnapshot>()) {
    const auto* from = find_field<EnergyState>(field.name);
    ASSERT_NE(from, nullptr) << field.name;
    EXPECT_EQ(encode_field(snapshot, field), encode_field(state, *from)) << field.name;
  }
}

}  // namespace
}  // namespace esp32can_client
