/*
 * Decodes the bridge's energy records and its address-check answer into plain structs. A decoder
 * builds a RecordReader from the cursor, assigns the fields in wire order and leaves error
 * handling to finish, so a short or malformed input yields an error and an unmoved cursor. The
 * order of the assignments is the wire format: two swapped f32 lines would still decode, with
 * their values exchanged.
 */
#include "esp32can-client/protocol_energy.h"

#include <type_traits>

#include "esp32can-client/protocol_reader.h"

namespace esp32can_client {

using detail::RecordReader;

namespace {

// The flag sits at offset 16, between the fourth and fifth float; a byte other than 0 or 1 there
// fails the whole record.
void read_trip_slot(RecordReader& r, TripMeterSlot& s) {
  s.start_odometer_km = r.f32();
  s.start_energy_out_kwh = r.f32();
  s.start_energy_in_kwh = r.f32();
  s.start_drive_hours = r.f32();
  s.active = r.boolean();
  s.start_energy_out_base_kwh = r.f32();
  s.start_energy_in_base_kwh = r.f32();
  s.start_drive_hours_base = r.f32();
}

// A trip session and a charge session differ only in the fifth value.
template <class Session>
void read_session(RecordReader& r, Session& s) {
  s.in_use = r.boolean();
  // The stamp and number are varints, so a session has no fixed size: a trip session takes 23 to
  // 36 bytes.
  s.stamp = r.u64();
  s.number = r.u32();
  s.value_1 = r.f32();
  s.value_2 = r.f32();
  s.value_3 = r.f32();
  s.value_4 = r.f32();
  if constexpr (std::is_same_v<Session, TripSession>) s.value_5 = r.f32();
}

// The six cumulative counters both energy records begin with.
template <class Record>
void read_counters(RecordReader& r, Record& e) {
  e.energy_out_kwh = r.f32();
  e.energy_in_kwh = r.f32();
  e.drive_hours = r.f32();
  e.energy_out_base_kwh = r.f32();
  e.energy_in_base_kwh = r.f32();
  e.drive_hours_base = r.f32();
}

}  // namespace

DecodeResult<EnergySnapshot> EnergySnapshot::decode(ReadCursor& cursor) {
  RecordReader r(cursor);
  EnergySnapshot e;
  read_counters(r, e);
  for (TripMeterSlot& s : e.trip_slots) read_trip_slot(r, s);
  e.usable_kwh = r.f32();
  return r.finish(cursor, std::move(e));
}

EnergySnapshot EnergySnapshot::from_energy_state(const EnergyState& state) {
  EnergySnapshot e;
  e.energy_out_kwh = state.energy_out_kwh;
  e.energy_in_kwh = state.energy_in_kwh;
  e.drive_hours = state.drive_hours;
  e.energy_out_base_kwh = state.energy_out_base_kwh;
  e.energy_in_base_kwh = state.energy_in_base_kwh;
  e.drive_hours_base = state.drive_hours_base;
  e.trip_slots = state.trip_slots;
  e.usable_kwh = state.usable_kwh;
  return e;
}

DecodeResult<EnergyState> EnergyState::decode(ReadCursor& cursor) {
  RecordReader r(cursor);
  EnergyState e;
  read_counters(r, e);
  // The first 24 + 10 * 29 = 314 bytes match EnergySnapshot, but sessions follow here before
  // usable_kwh, so the snapshot decoder cannot read this record.
  for (TripMeterSlot& s : e.trip_slots) read_trip_slot(r, s);
  for (TripSession& s : e.trip_sessions) read_session(r, s);
  e.energy_byte_1 = r.u8();
  e.energy_byte_2 = r.u8();
  for (ChargeSession& s : e.charge_sessions) read_session(r, s);
  e.energy_word = r.u64();
  e.usable_kwh = r.f32();
  return r.finish(cursor, std::move(e));
}

DecodeResult<OtaUrlPreflightResult> OtaUrlPreflightResult::decode(ReadCursor& cursor) {
  RecordReader r(cursor);
  OtaUrlPreflightResult o;
  o.flag_1 = r.boolean();
  o.code_1 = r.u16();
  o.length = r.u64();
  o.flag_2 = r.boolean();
  o.code_2 = r.u16();
  return r.finish(cursor, std::move(o));
}

}  // namespace esp32can_client
