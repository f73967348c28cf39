/*
 * Turns records into wire bytes and fills them with predictable test values, both by walking the
 * record's field table. `encode_to` passes each row to `put_field`, which switches on the wire
 * kind and calls a primitive writer; `fill_pattern` does the same through `fill_field`. For arrays
 * of nested records both call themselves again with the nested type, whose table holds plain
 * values only, so the recursion ends one level down. Output is appended, never cleared, which lets
 * a caller put several records after a tag.
 */
#include "esp32can-client/testing/record_writer.h"

#include <bit>
#include <cassert>
#include <stdexcept>

namespace esp32can_client::testing {

void put_f32(Bytes& out, float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  // Shifting the bits fixes the byte order whatever the host's is: 1.0f is 0x3F800000 and goes out
  // as 00 00 80 3F.
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(bits >> (8 * i)));
}

void put_u8(Bytes& out, uint8_t value) { out.push_back(value); }

void put_varint(Bytes& out, uint64_t value) {
  // Seven bits go out at a time, lowest first, with the top bit set while more follow. 300 gives
  // AC 02; zero skips the loop and still writes one byte, 00.
  while (value >= 0x80) {
    out.push_back(uint8_t(value | 0x80));
    value >>= 7;
  }
  out.push_back(uint8_t(value));
}

Bytes start_datagram(std::string_view tag) {
  assert(tag.size() == 4);
  return Bytes(tag.begin(), tag.end());
}

namespace {

// The member of kind `kind`; a table whose kind and member type disagree
// is a mistake in the writer itself.
template <class T, class R>
T R::*member_as(const FieldSpec<R>& field) {
  // `get_if` by type compiles only while every alternative of `FieldMember` is a distinct type.
  auto* member = std::get_if<T R::*>(&field.member);
  if (member == nullptr) throw std::logic_error("field table kind and member disagree: " + std::string(field.name));
  return *member;
}

template <class R>
void put_field(Bytes& out, const R& record, const FieldSpec<R>& field) {
  switch (field.kind) {
    case WireKind::f32: put_f32(out, record.*member_as<float>(field)); break;
    case WireKind::boolean: put_u8(out, record.*member_as<bool>(field) ? 1 : 0); break;
    case WireKind::u8: put_u8(out, record.*member_as<uint8_t>(field)); break;
    // The member is a uint8_t, but the wire form is a varint: from 128 up it takes two bytes,
    // unlike `WireKind::u8`.
    case WireKind::enumeration: put_varint(out, record.*member_as<uint8_t>(field)); break;
    case WireKind::u16: put_varint(out, record.*member_as<uint16_t>(field)); break;
    case WireKind::u32: put_varint(out, record.*member_as<uint32_t>(field)); break;
    case WireKind::u64: put_varint(out, record.*member_as<uint64_t>(field)); break;
    case WireKind::i8_array:
      for (int8_t v : record.*member_as<std::array<int8_t, 9>>(field)) put_u8(out, uint8_t(v));
      break;
    case WireKind::u16_list: {
      const auto& list = record.*member_as<std::vector<uint16_t>>(field);
      put_varint(out, list.size());
      for (uint16_t v : list) put_varint(out, v);
      break;
    }
    case WireKind::i8_list: {
      const auto& list = record.*member_as<std::vector<int8_t>>(field);
      put_varint(out, list.size());
      for (int8_t v : list) put_u8(out, uint8_t(v));
      break;
    }
    // No count is written, so a reader must know the array length beforehand.
    case WireKind::trip_slots:
      for (const auto& slot : record.*member_as<std::array<TripMeterSlot, trip_slot_count>>(field)) {
        encode_to(out, slot);
      }
      break;
    case WireKind::trip_sessions:
      for (const auto& s : record.*member_as<std::array<TripSession, energy_session_count>>(field)) {
        encode_to(out, s);
      }
      break;
    case WireKind::charge_sessions:
      for (const auto& s : record.*member_as<std::array<ChargeSession, energy_session_count>>(field)) {
        encode_to(out, s);
      }
      break;
  }
}

template <class R>
void fill_field(R& record, const FieldSpec<R>& field, uint32_t seed, uint32_t position) {
  // Seed 1 at position 6 gives 1006. Positions stay below 1000, so two fields of one record don't
  // share a value of `v`.
  const uint32_t v = seed * 1000 + position;
  switch (field.kind) {
    case WireKind::f32: record.*member_as<float>(field) = float(v) + 0.25f; break;
    case WireKind::boolean: record.*member_as<bool>(field) = (seed + position) % 2 == 1; break;
    case WireKind::u8: record.*member_as<uint8_t>(field) = uint8_t(seed * 37 + position * 11 + 128); break;
    case WireKind::enumeration: record.*member_as<uint8_t>(field) = uint8_t((seed + position) % vehicle_mode_count); break;
    // The offset gives three varint bytes until `v` reaches 25536 and the uint16_t wraps.
    case WireKind::u16: record.*member_as<uint16_t>(field) = uint16_t(40000 + v); break;
    case WireKind::u32: record.*member_as<uint32_t>(field) = 3'000'000'000u + v; break;
    // Always nine varint bytes: the value is at least 2^62, and a 32-bit `v` shifted by 20 can't
    // carry it to 2^63.
    case WireKind::u64: record.*member_as<uint64_t>(field) = (uint64_t(1) << 62) + (uint64_t(v) << 20); break;
    case WireKind::i8_array: {
      auto& a = record.*member_as<std::array<int8_t, 9>>(field);
      for (size_t i = 0; i < a.size(); ++i) a[i] = int8_t(v + i * 13);
      break;
    }
    case WireKind::u16_list: {
      auto& list = record.*member_as<std::vector<uint16_t>>(field);
      list.resize(96);
      // The step is odd, so the 96 entries differ even after wrapping at 65536. For `v` = 1000
      // they start at 7000 and 7683 and end at 6349, mixing two-byte and three-byte varints.
      for (size_t i = 0; i < list.size(); ++i) list[i] = uint16_t(v * 7 + i * 683);
      break;
    }
    case WireKind::i8_list: {
      auto& list = record.*member_as<std::vector<int8_t>>(field);
      list.resize(thermal_list_len);
      // The cast keeps the low 8 bits, so negative entries occur: `v` = 1005 gives -19, then -36.
      for (size_t i = 0; i < list.size(); ++i) list[i] = int8_t(v - i * 17);
      break;
    }
    case WireKind::trip_slots: {
      auto& a = record.*member_as<std::array<TripMeterSlot, trip_slot_count>>(field);
      // `v` plus the index becomes the nested seed, so neighbouring slots differ: 1006, 1007 and
      // so on for the seed above.
      for (size_t i = 0; i < a.size(); ++i) fill_pattern(a[i], v + uint32_t(i));
      break;
    }
    case WireKind::trip_sessions: {
      auto& a = record.*member_as<std::array<TripSession, energy_session_count>>(field);
      for (size_t i = 0; i < a.size(); ++i) fill_pattern(a[i], v + uint32_t(i));
      break;
    }
    case WireKind::charge_sessions: {
      auto& a = record.*member_as<std::array<ChargeSession, energy_session_count>>(field);
      for (size_t i = 0; i < a.size(); ++i) fill_pattern(a[i], v + uint32_t(i));
      break;
    }
  }
}

}  // namespace

template <class R>
void encode_to(Bytes& out, const R& record) {
  for (const FieldSpec<R>& field : record_fields<R>()) put_field(out, record, field);
}

template <class R>
Bytes encode_field(const R& record, const FieldSpec<R>& field) {
  Bytes out;
  put_field(out, record, field);
  return out;
}

template <class R>
void fill_pattern(R& record, uint32_t seed) {
  uint32_t position = 0;
  for (const FieldSpec<R>& field : record_fields<R>()) fill_field(record, field, seed, position++);
}

// The template bodies are visible only here, so a record type missing from the list below would
// fail to link in its callers.
#define ESP32CAN_TESTING_INSTANTIATE(R)                                   \
  template void encode_to<R>(Bytes&, const R&);                           \
  template Bytes encode_field<R>(const R&, const FieldSpec<R>&);          \
  template void fill_pattern<R>(R&, uint32_t);

ESP32CAN_TESTING_INSTANTIATE(VehicleState)
ESP32CAN_TESTING_INSTANTIATE(UdpVehicleFast)
ESP32CAN_TESTING_INSTANTIATE(UdpVehicleSlow)
ESP32CAN_TESTING_INSTANTIATE(ThermalSnapshot)
ESP32CAN_TESTING_INSTANTIATE(TripMeterSlot)
ESP32CAN_TESTING_INSTANTIATE(EnergySnapshot)
ESP32CAN_TESTING_INSTANTIATE(TripSession)
ESP32CAN_TESTING_INSTANTIATE(ChargeSession)
ESP32CAN_TESTING_INSTANTIATE(EnergyState)
ESP32CAN_TESTING_INSTANTIATE(OtaUrlPreflightResult)

}  // namespace esp32can_client::testing
