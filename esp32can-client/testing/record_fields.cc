/*
 * Lists, for ten bridge records, the fields in wire order, and hands each list out through
 * `record_fields<R>()`. A row joins a name, a wire kind and a pointer to member, so the writer can
 * walk a table, choose the encoding by kind and reach the value without code for each record. Row
 * order is the encoding itself: moving a row moves bytes, and also changes the value
 * `fill_pattern` derives from a field's position.
 */
#include "esp32can-client/testing/record_fields.h"

namespace esp32can_client::testing {

namespace {

using K = WireKind;

// The merged state: 55 fields.
using VS = VehicleState;
// The compiler checks only that a member has one of the types in `FieldMember`, not that the kind
// fits it. `K::u8` with a float member throws `std::logic_error` once the writer reaches the row,
// but `K::u8` and `K::enumeration` both hold a uint8_t, so swapping those two raises nothing.
// Partial records are interleaved here: `thermal_list` is at position 13, counting from 0, and
// `thermal_value_1` at 26.
const FieldSpec<VS> vehicle_state_table[] = {
    {"mode", K::enumeration, &VS::mode},
    {"soc_percent", K::f32, &VS::soc_percent},
    {"fast_value_2", K::f32, &VS::fast_value_2},
    {"pack_voltage_v", K::f32, &VS::pack_voltage_v},
    {"pack_current_a", K::f32, &VS::pack_current_a},
    {"fast_value_5", K::f32, &VS::fast_value_5},
    {"fast_value_6", K::f32, &VS::fast_value_6},
    {"fast_value_7", K::f32, &VS::fast_value_7},
    {"fast_distance_km", K::f32, &VS::fast_distance_km},
    {"slow_byte_4", K::u8, &VS::slow_byte_4},
    {"slow_value_5", K::f32, &VS::slow_value_5},
    {"cell_readings", K::u16_list, &VS::cell_readings},
    {"cell_capacities", K::u16_list, &VS::cell_capacities},
    {"thermal_list", K::i8_list, &VS::thermal_list},
    {"slow_byte_1", K::u8, &VS::slow_byte_1},
    {"slow_flag_1", K::boolean, &VS::slow_flag_1},
    {"slow_flag_2", K::boolean, &VS::slow_flag_2},
    {"slow_flag_3", K::boolean, &VS::slow_flag_3},
    {"slow_flag_4", K::boolean, &VS::slow_flag_4},
    {"is_charging", K::boolean, &VS::is_charging},
    {"slow_byte_2", K::u8, &VS::slow_byte_2},
    {"speed_kmh", K::f32, &VS::speed_kmh},
    {"is_driving", K::boolean, &VS::is_driving},
    {"slow_byte_5", K::u8, &VS::slow_byte_5},
    {"slow_word_1", K::u32, &VS::slow_word_1},
    {"slow_word_2", K::u32, &VS::slow_word_2},
    {"thermal_value_1", K::f32, &VS::thermal_value_1},
    {"thermal_value_2", K::f32, &VS::thermal_value_2},
    {"thermal_value_3", K::f32, &VS::thermal_value_3},
    {"thermal_value_4", K::f32, &VS::thermal_value_4},
    {"thermal_array", K::i8_array, &VS::thermal_array},
    {"fast_counter_1", K::u64, &VS::fast_counter_1},
    {"fast_counter_2", K::u64, &VS::fast_counter_2},
    {"fast_counter_3", K::u64, &VS::fast_counter_3},
    {"fast_counter_4", K::u64, &VS::fast_counter_4},
    {"fast_value_11", K::f32, &VS::fast_value_11},
    {"fast_value_12", K::f32, &VS::fast_value_12},
    {"slow_value_1", K::f32, &VS::slow_value_1},
    {"slow_value_2", K::f32, &VS::slow_value_2},
    {"slow_value_3", K::f32, &VS::slow_value_3},
    {"slow_value_4", K::f32, &VS::slow_value_4},
    {"odometer_km", K::f32, &VS::odometer_km},
    {"charger_power_kw", K::f32, &VS::charger_power_kw},
    {"slow_flag_5", K::boolean, &VS::slow_flag_5},
    {"slow_byte_3", K::u8, &VS::slow_byte_3},
    {"slow_flag_6", K::boolean, &VS::slow_flag_6},
    {"pack_power_kw", K::f32, &VS::pack_power_kw},
    {"thermal_value_5", K::f32, &VS::thermal_value_5},
    {"thermal_value_6", K::f32, &VS::thermal_value_6},
    {"thermal_value_7", K::f32, &VS::thermal_value_7},
    {"thermal_value_8", K::f32, &VS::thermal_value_8},
    {"thermal_value_9", K::f32, &VS::thermal_value_9},
    {"thermal_value_10", K::f32, &VS::thermal_value_10},
    {"thermal_value_11", K::f32, &VS::thermal_value_11},
    {"thermal_flag", K::boolean, &VS::thermal_flag},
};

// The fast record: 20 fields; `odometer_km` is the tenth and `is_charging`
// the eleventh here, unlike in the merged state.
using VF = UdpVehicleFast;
// The order follows the merged state up to `fast_distance_km` at position 8; then `odometer_km` is
// at 9 here but at 41 there. Fourteen floats take 56 bytes, the boolean and a `mode` below 128 one
// each, and the four varint counters 1 to 10 each, so the size varies from 62 to 98 bytes.
const FieldSpec<VF> fast_table[] = {
    {"mode", K::enumeration, &VF::mode},
    {"soc_percent", K::f32, &VF::soc_percent},
    {"fast_value_2", K::f32, &VF::fast_value_2},
    {"pack_voltage_v", K::f32, &VF::pack_voltage_v},
    {"pack_current_a", K::f32, &VF::pack_current_a},
    {"fast_value_5", K::f32, &VF::fast_value_5},
    {"fast_value_6", K::f32, &VF::fast_value_6},
    {"fast_value_7", K::f32, &VF::fast_value_7},
    {"fast_distance_km", K::f32, &VF::fast_distance_km},
    {"odometer_km", K::f32, &VF::odometer_km},
    {"is_charging", K::boolean, &VF::is_charging},
    {"speed_kmh", K::f32, &VF::speed_kmh},
    {"fast_counter_1", K::u64, &VF::fast_counter_1},
    {"fast_counter_2", K::u64, &VF::fast_counter_2},
    {"fast_counter_3", K::u64, &VF::fast_counter_3},
    {"fast_counter_4", K::u64, &VF::fast_counter_4},
    {"fast_value_11", K::f32, &VF::fast_value_11},
    {"fast_value_12", K::f32, &VF::fast_value_12},
    {"charger_power_kw", K::f32, &VF::charger_power_kw},
    {"pack_power_kw", K::f32, &VF::pack_power_kw},
};

// The slow record: 21 fields.
using VW = UdpVehicleSlow;
// The two counted lists come first, so the offset of every later field depends on how many entries
// they hold and how many bytes each entry needs. `slow_byte_4` and `slow_value_5` come after the
// lists here but before them in the merged state.
const FieldSpec<VW> slow_table[] = {
    {"cell_readings", K::u16_list, &VW::cell_readings},
    {"cell_capacities", K::u16_list, &VW::cell_capacities},
    {"slow_byte_1", K::u8, &VW::slow_byte_1},
    {"slow_flag_1", K::boolean, &VW::slow_flag_1},
    {"slow_flag_2", K::boolean, &VW::slow_flag_2},
    {"slow_flag_3", K::boolean, &VW::slow_flag_3},
    {"slow_flag_4", K::boolean, &VW::slow_flag_4},
    {"slow_byte_2", K::u8, &VW::slow_byte_2},
    {"is_driving", K::boolean, &VW::is_driving},
    {"slow_byte_3", K::u8, &VW::slow_byte_3},
    {"slow_flag_5", K::boolean, &VW::slow_flag_5},
    {"slow_flag_6", K::boolean, &VW::slow_flag_6},
    {"slow_value_1", K::f32, &VW::slow_value_1},
    {"slow_value_2", K::f32, &VW::slow_value_2},
    {"slow_value_3", K::f32, &VW::slow_value_3},
    {"slow_value_4", K::f32, &VW::slow_value_4},
    {"slow_byte_4", K::u8, &VW::slow_byte_4},
    {"slow_value_5", K::f32, &VW::slow_value_5},
    {"slow_byte_5", K::u8, &VW::slow_byte_5},
    {"slow_word_1", K::u32, &VW::slow_word_1},
    {"slow_word_2", K::u32, &VW::slow_word_2},
};

// The thermal record: 14 fields.
using TS = ThermalSnapshot;
// `thermal_array` goes out as 9 bytes without a count, its neighbour `thermal_list` as a count and
// then its entries. With 12 entries the record takes 44 bytes of floats, 9 of array, 13 of list
// and 1 of flag: 67.
const FieldSpec<TS> thermal_table[] = {
    {"thermal_value_1", K::f32, &TS::thermal_value_1},
    {"thermal_value_2", K::f32, &TS::thermal_value_2},
    {"thermal_value_3", K::f32, &TS::thermal_value_3},
    {"thermal_value_4", K::f32, &TS::thermal_value_4},
    {"thermal_array", K::i8_array, &TS::thermal_array},
    {"thermal_list", K::i8_list, &TS::thermal_list},
    {"thermal_value_5", K::f32, &TS::thermal_value_5},
    {"thermal_value_6", K::f32, &TS::thermal_value_6},
    {"thermal_value_7", K::f32, &TS::thermal_value_7},
    {"thermal_value_8", K::f32, &TS::thermal_value_8},
    {"thermal_value_9", K::f32, &TS::thermal_value_9},
    {"thermal_value_10", K::f32, &TS::thermal_value_10},
    {"thermal_value_11", K::f32, &TS::thermal_value_11},
    {"thermal_flag", K::boolean, &TS::thermal_flag},
};

// One trip meter: 29 bytes.
using TM = TripMeterSlot;
// Seven floats and one raw byte, with no varint, give every slot the same size: 7 * 4 + 1 = 29.
// The three base values start at offset 17, right after `active`.
const FieldSpec<TM> trip_slot_table[] = {
    {"start_odometer_km", K::f32, &TM::start_odometer_km},
    {"start_energy_out_kwh", K::f32, &TM::start_energy_out_kwh},
    {"start_energy_in_kwh", K::f32, &TM::start_energy_in_kwh},
    {"start_drive_hours", K::f32, &TM::start_drive_hours},
    {"active", K::boolean, &TM::active},
    {"start_energy_out_base_kwh", K::f32, &TM::start_energy_out_base_kwh},
    {"start_energy_in_base_kwh", K::f32, &TM::start_energy_in_base_kwh},
    {"start_drive_hours_base", K::f32, &TM::start_drive_hours_base},
};

// The energy record: 318 bytes.
using ES = EnergySnapshot;
// The size is fixed because the slots' size is: 7 floats make 28 bytes and 10 slots of 29 make
// 290. `usable_kwh` comes last, at offset 314.
const FieldSpec<ES> energy_snapshot_table[] = {
    {"energy_out_kwh", K::f32, &ES::energy_out_kwh},
    {"energy_in_kwh", K::f32, &ES::energy_in_kwh},
    {"drive_hours", K::f32, &ES::drive_hours},
    {"energy_out_base_kwh", K::f32, &ES::energy_out_base_kwh},
    {"energy_in_base_kwh", K::f32, &ES::energy_in_base_kwh},
    {"drive_hours_base", K::f32, &ES::drive_hours_base},
    {"trip_slots", K::trip_slots, &ES::trip_slots},
    {"usable_kwh", K::f32, &ES::usable_kwh},
};

using TR = TripSession;
// Entries run left to right, then down. `stamp` and `number` are varints, so a session takes 23 to
// 36 bytes, and the next one's start is known only after decoding this one.
const FieldSpec<TR> trip_session_table[] = {
    {"in_use", K::boolean, &TR::in_use},   {"stamp", K::u64, &TR::stamp},
    {"number", K::u32, &TR::number},       {"value_1", K::f32, &TR::value_1},
    {"value_2", K::f32, &TR::value_2},     {"value_3", K::f32, &TR::value_3},
    {"value_4", K::f32, &TR::value_4},     {"value_5", K::f32, &TR::value_5},
};

using CS = ChargeSession;
// One float fewer than a trip session, hence 19 to 32 bytes. `in_use` does not shorten the
// encoding: a session with false there is still written in full.
const FieldSpec<CS> charge_session_table[] = {
    {"in_use", K::boolean, &CS::in_use}, {"stamp", K::u64, &CS::stamp},     {"number", K::u32, &CS::number},
    {"value_1", K::f32, &CS::value_1},   {"value_2", K::f32, &CS::value_2}, {"value_3", K::f32, &CS::value_3},
    {"value_4", K::f32, &CS::value_4},
};

// The energy answer: 13 fields.
using EY = EnergyState;
// The first seven fields repeat the energy snapshot's order, so both encodings share their layout
// for 314 bytes. Five more fields then come before `usable_kwh`. The session arrays have a fixed
// length and no count on the wire.
const FieldSpec<EY> energy_state_table[] = {
    {"energy_out_kwh", K::f32, &EY::energy_out_kwh},
    {"energy_in_kwh", K::f32, &EY::energy_in_kwh},
    {"drive_hours", K::f32, &EY::drive_hours},
    {"energy_out_base_kwh", K::f32, &EY::energy_out_base_kwh},
    {"energy_in_base_kwh", K::f32, &EY::energy_in_base_kwh},
    {"drive_hours_base", K::f32, &EY::drive_hours_base},
    {"trip_slots", K::trip_slots, &EY::trip_slots},
    {"trip_sessions", K::trip_sessions, &EY::trip_sessions},
    {"energy_byte_1", K::u8, &EY::energy_byte_1},
    {"energy_byte_2", K::u8, &EY::energy_byte_2},
    {"charge_sessions", K::charge_sessions, &EY::charge_sessions},
    {"energy_word", K::u64, &EY::energy_word},
    {"usable_kwh", K::f32, &EY::usable_kwh},
};

using OT = OtaUrlPreflightResult;
// The codes take up to 3 bytes each as varints and `length` up to 10, so the record has 5 to 18
// bytes.
const FieldSpec<OT> ota_table[] = {
    {"flag_1", K::boolean, &OT::flag_1}, {"code_1", K::u16, &OT::code_1}, {"length", K::u64, &OT::length},
    {"flag_2", K::boolean, &OT::flag_2}, {"code_2", K::u16, &OT::code_2},
};

}  // namespace

// The tables have static storage, so these spans, and the pointers `find_field` takes into them,
// stay valid while the program runs. A new record needs a table above, a definition here and a
// declaration in the header, which must precede the first use for that type.
template <>
std::span<const FieldSpec<VehicleState>> record_fields<VehicleState>() { return vehicle_state_table; }
template <>
std::span<const FieldSpec<UdpVehicleFast>> record_fields<UdpVehicleFast>() { return fast_table; }
template <>
std::span<const FieldSpec<UdpVehicleSlow>> record_fields<UdpVehicleSlow>() { return slow_table; }
template <>
std::span<const FieldSpec<ThermalSnapshot>> record_fields<ThermalSnapshot>() { return thermal_table; }
template <>
std::span<const FieldSpec<TripMeterSlot>> record_fields<TripMeterSlot>() { return trip_slot_table; }
template <>
std::span<const FieldSpec<EnergySnapshot>> record_fields<EnergySnapshot>() { return energy_snapshot_table; }
template <>
std::span<const FieldSpec<TripSession>> record_fields<TripSession>() { return trip_session_table; }
template <>
std::span<const FieldSpec<ChargeSession>> record_fields<ChargeSession>() { return charge_session_table; }
template <>
std::span<const FieldSpec<EnergyState>> record_fields<EnergyState>() { return energy_state_table; }
template <>
std::span<const FieldSpec<OtaUrlPreflightResult>> record_fields<OtaUrlPreflightResult>() { return ota_table; }

}  // namespace esp32can_client::testing
