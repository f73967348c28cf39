// The bridge's energy records (UDP "ESPE" and the tail of "ESPC"/"ESPT";
// the TCP energy answer) and its answer to the firmware-address check. The
// encoding is that of protocol.h.
//
// Thread safety: records are plain values; the decoders are pure.
#pragma once

#include <array>
#include <cstdint>

#include "esp32can-client/protocol_cursor.h"

namespace esp32can_client {

// One of the bridge's ten trip meters (29 bytes). Each start quantity is
// the sum of its two parts (`start_energy_out_kwh` +
// `start_energy_out_base_kwh`, and so on).
struct TripMeterSlot {
  float start_odometer_km = 0, start_energy_out_kwh = 0, start_energy_in_kwh = 0, start_drive_hours = 0;
  bool active = false;
  float start_energy_out_base_kwh = 0, start_energy_in_base_kwh = 0, start_drive_hours_base = 0;

  friend bool operator==(const TripMeterSlot&, const TripMeterSlot&) = default;
};

inline constexpr size_t trip_slot_count = 10;
inline constexpr size_t energy_session_count = 16;

struct EnergyState;

// The energy record (318 bytes); all zero by default. The current value of
// each cumulative quantity is the sum of its two parts (`energy_out_kwh` +
// `energy_out_base_kwh`, and so on); `usable_kwh` is the pack's usable
// energy as the bridge reports it.
struct EnergySnapshot {
  float energy_out_kwh = 0, energy_in_kwh = 0, drive_hours = 0;
  float energy_out_base_kwh = 0, energy_in_base_kwh = 0, drive_hours_base = 0;
  std::array<TripMeterSlot, trip_slot_count> trip_slots{};
  float usable_kwh = 0;

  static DecodeResult<EnergySnapshot> decode(ReadCursor& cursor);
  // The six counters, the trip slots and `usable_kwh` of an energy answer.
  static EnergySnapshot from_energy_state(const EnergyState& state);

  friend bool operator==(const EnergySnapshot&, const EnergySnapshot&) = default;
};

// Carried inside `EnergyState` only; the system uses none of their fields.
struct TripSession {
  bool in_use = false;
  uint64_t stamp = 0;
  uint32_t number = 0;
  float value_1 = 0, value_2 = 0, value_3 = 0, value_4 = 0, value_5 = 0;

  friend bool operator==(const TripSession&, const TripSession&) = default;
};

struct ChargeSession {
  bool in_use = false;
  uint64_t stamp = 0;
  uint32_t number = 0;
  float value_1 = 0, value_2 = 0, value_3 = 0, value_4 = 0;

  friend bool operator==(const ChargeSession&, const ChargeSession&) = default;
};

// The bridge's answer to the energy query, fields in wire order.
struct EnergyState {
  float energy_out_kwh = 0, energy_in_kwh = 0, drive_hours = 0;
  float energy_out_base_kwh = 0, energy_in_base_kwh = 0, drive_hours_base = 0;
  std::array<TripMeterSlot, trip_slot_count> trip_slots{};
  std::array<TripSession, energy_session_count> trip_sessions{};
  uint8_t energy_byte_1 = 0, energy_byte_2 = 0;
  std::array<ChargeSession, energy_session_count> charge_sessions{};
  uint64_t energy_word = 0;
  float usable_kwh = 0;

  static DecodeResult<EnergyState> decode(ReadCursor& cursor);
  friend bool operator==(const EnergyState&, const EnergyState&) = default;
};

// The bridge's answer to the firmware-address check, fields in wire order.
struct OtaUrlPreflightResult {
  bool flag_1 = false;
  uint16_t code_1 = 0;
  uint64_t length = 0;
  bool flag_2 = false;
  uint16_t code_2 = 0;

  static DecodeResult<OtaUrlPreflightResult> decode(ReadCursor& cursor);
  friend bool operator==(const OtaUrlPreflightResult&, const OtaUrlPreflightResult&) = default;
};

}  // namespace esp32can_client
