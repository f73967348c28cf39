// The field tables of the bridge's records, in wire order, as the bridge's
// side of the encoding sees them; for tests, benchmarks and fuzz seeds only.
//
// Each record has its own table, written from its own field list, apart
// from the decoders: the wire orders of `VehicleState` and `UdpVehicleFast`
// differ, and a writer that borrowed one order for the other would hide
// exactly the mistakes the tests are there to catch. The writer
// (record_writer.h) encodes a record by walking its table; tests also use
// the tables to compare fields of the same name across records.
//
// Thread safety: the tables are immutable.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "esp32can-client/protocol.h"

namespace esp32can_client::testing {

enum class WireKind : uint8_t {
  f32,
  boolean,
  u8,
  enumeration,  // u32 varint index, held as uint8_t
  u16,
  u32,
  u64,
  i8_array,     // 9 raw bytes, no count
  u16_list,     // u64 varint count, then u16 varints
  i8_list,      // u64 varint count, then raw bytes
  trip_slots,   // 10 TripMeterSlot records back to back
  trip_sessions,
  charge_sessions,
};

template <class R>
using FieldMember =
    std::variant<float R::*, bool R::*, uint8_t R::*, uint16_t R::*, uint32_t R::*, uint64_t R::*,
                 std::array<int8_t, 9> R::*, std::vector<uint16_t> R::*, std::vector<int8_t> R::*,
                 std::array<TripMeterSlot, trip_slot_count> R::*,
                 std::array<TripSession, energy_session_count> R::*,
                 std::array<ChargeSession, energy_session_count> R::*>;

template <class R>
struct FieldSpec {
  std::string_view name;
  WireKind kind;
  FieldMember<R> member;
};

// The table of record R, in wire order. Defined for VehicleState,
// UdpVehicleFast, UdpVehicleSlow, ThermalSnapshot, TripMeterSlot,
// EnergySnapshot, TripSession, ChargeSession, EnergyState and
// OtaUrlPreflightResult.
template <class R>
std::span<const FieldSpec<R>> record_fields();
template <> std::span<const FieldSpec<VehicleState>> record_fields<VehicleState>();
template <> std::span<const FieldSpec<UdpVehicleFast>> record_fields<UdpVehicleFast>();
template <> std::span<const FieldSpec<UdpVehicleSlow>> record_fields<UdpVehicleSlow>();
template <> std::span<const FieldSpec<ThermalSnapshot>> record_fields<ThermalSnapshot>();
template <> std::span<const FieldSpec<TripMeterSlot>> record_fields<TripMeterSlot>();
template <> std::span<const FieldSpec<EnergySnapshot>> record_fields<EnergySnapshot>();
template <> std::span<const FieldSpec<TripSession>> record_fields<TripSession>();
template <> std::span<const FieldSpec<ChargeSession>> record_fields<ChargeSession>();
template <> std::span<const FieldSpec<EnergyState>> record_fields<EnergyState>();
template <> std::span<const FieldSpec<OtaUrlPreflightResult>> record_fields<OtaUrlPreflightResult>();

// The field of R named `name`; nullptr when R has none.
template <class R>
const FieldSpec<R>* find_field(std::string_view name) {
  for (const FieldSpec<R>& f : record_fields<R>()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace esp32can_client::testing
