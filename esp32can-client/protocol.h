// The records the vehicle bridge sends (telemetry datagrams over UDP,
// command answers over TCP), their decoders, and the merged `VehicleState`
// with the operations that update it from the UDP records.
//
// Every record is the plain concatenation of its fields in wire order, in
// one compact encoding: f32 as 4 little-endian bytes, bool as one byte 0 or
// 1, u8/i8 raw, u16/u32/u64 as LEB128 varints (at most 3/5/10 bytes,
// non-minimal forms accepted), enumerations as a u32 varint index, fixed
// arrays without a count, lists with a u64 varint count. A decoder reads one
// record from the front of a `ReadCursor` and moves the cursor behind it;
// whether bytes may follow is the caller's decision. Decoding is
// all-or-nothing: on failure the cursor stays where it was and no partly
// built record is handed out. A list's count is checked against the bytes
// that remain before anything is allocated, so a datagram from any sender
// costs at most two bytes of list storage per byte received.
//
// Values the bridge has not reported carry sentinels (-1.0, -999.0,
// -1000.0, -128, 255, 4294967295) and pass through unchanged.
//
// Thread safety: records are plain values; the decoders are pure.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "esp32can-client/protocol_cursor.h"
#include "esp32can-client/protocol_energy.h"

namespace esp32can_client {

// Number of variants of `mode` (indices 0..3).
inline constexpr uint32_t vehicle_mode_count = 4;
// Entries of the default cell lists and the thermal list; a thermal record
// replaces `thermal_list` only when its list has exactly this many entries.
inline constexpr size_t default_cell_count = 93;
inline constexpr size_t thermal_list_len = 12;

// The fast record (UDP "ESPF", first part of "ESPT"), fields in wire order.
struct UdpVehicleFast {
  uint8_t mode = 0;
  float soc_percent = 0, fast_value_2 = 0, pack_voltage_v = 0, pack_current_a = 0, fast_value_5 = 0,
        fast_value_6 = 0, fast_value_7 = 0, fast_distance_km = 0, odometer_km = 0;
  bool is_charging = false;
  float speed_kmh = 0;
  uint64_t fast_counter_1 = 0, fast_counter_2 = 0, fast_counter_3 = 0, fast_counter_4 = 0;
  float fast_value_11 = 0, fast_value_12 = 0, charger_power_kw = 0, pack_power_kw = 0;

  static DecodeResult<UdpVehicleFast> decode(ReadCursor& cursor);
  friend bool operator==(const UdpVehicleFast&, const UdpVehicleFast&) = default;
};

// The slow record (UDP "ESPS", second part of "ESPT"), fields in wire order.
struct UdpVehicleSlow {
  std::vector<uint16_t> cell_readings, cell_capacities;
  uint8_t slow_byte_1 = 0;
  bool slow_flag_1 = false, slow_flag_2 = false, slow_flag_3 = false, slow_flag_4 = false;
  uint8_t slow_byte_2 = 0;
  bool is_driving = false;
  uint8_t slow_byte_3 = 0;
  bool slow_flag_5 = false, slow_flag_6 = false;
  float slow_value_1 = 0, slow_value_2 = 0, slow_value_3 = 0, slow_value_4 = 0;
  uint8_t slow_byte_4 = 0;
  float slow_value_5 = 0;
  uint8_t slow_byte_5 = 0;
  uint32_t slow_word_1 = 0, slow_word_2 = 0;

  static DecodeResult<UdpVehicleSlow> decode(ReadCursor& cursor);
  friend bool operator==(const UdpVehicleSlow&, const UdpVehicleSlow&) = default;
};

// The thermal record (UDP "ESPX"), fields in wire order; 67 bytes with a
// twelve-entry list.
struct ThermalSnapshot {
  float thermal_value_1 = 0, thermal_value_2 = 0, thermal_value_3 = 0, thermal_value_4 = 0;
  std::array<int8_t, 9> thermal_array{};
  std::vector<int8_t> thermal_list;
  float thermal_value_5 = 0, thermal_value_6 = 0, thermal_value_7 = 0, thermal_value_8 = 0,
        thermal_value_9 = 0, thermal_value_10 = 0, thermal_value_11 = 0;
  bool thermal_flag = false;

  static DecodeResult<ThermalSnapshot> decode(ReadCursor& cursor);
  friend bool operator==(const ThermalSnapshot&, const ThermalSnapshot&) = default;
};

// The merged state of the car: 55 fields, declared in wire order (UDP
// "ESPC", the TCP full-state answer). A default-constructed state holds the
// values the bridge has not reported yet; copying it copies the lists.
struct VehicleState {
  uint8_t mode = 0;  // 0..vehicle_mode_count-1
  float soc_percent = 0.0f, fast_value_2 = -1.0f, pack_voltage_v = -1.0f, pack_current_a = -999.0f,
        fast_value_5 = -1.0f, fast_value_6 = 0.0f, fast_value_7 = 0.0f, fast_distance_km = 0.0f;
  uint8_t slow_byte_4 = 255;
  float slow_value_5 = -1000.0f;
  std::vector<uint16_t> cell_readings = std::vector<uint16_t>(default_cell_count, 0);
  std::vector<uint16_t> cell_capacities = std::vector<uint16_t>(default_cell_count, 0);
  std::vector<int8_t> thermal_list = std::vector<int8_t>(thermal_list_len, -128);
  uint8_t slow_byte_1 = 0;
  bool slow_flag_1 = false, slow_flag_2 = false, slow_flag_3 = false, slow_flag_4 = false;
  bool is_charging = false;
  uint8_t slow_byte_2 = 0;
  float speed_kmh = 0.0f;
  bool is_driving = false;
  uint8_t slow_byte_5 = 255;
  uint32_t slow_word_1 = 4294967295u, slow_word_2 = 4294967295u;
  float thermal_value_1 = -1000.0f, thermal_value_2 = -1000.0f, thermal_value_3 = -1000.0f,
        thermal_value_4 = -1000.0f;
  std::array<int8_t, 9> thermal_array = {-128, -128, -128, -128, -128, -128, -128, -128, -128};
  uint64_t fast_counter_1 = 0, fast_counter_2 = 0, fast_counter_3 = 0, fast_counter_4 = 0;
  float fast_value_11 = 0.0f, fast_value_12 = 0.0f;
  float slow_value_1 = -1.0f, slow_value_2 = -1.0f, slow_value_3 = -1.0f, slow_value_4 = -1.0f;
  float odometer_km = -1.0f, charger_power_kw = 0.0f;
  bool slow_flag_5 = false;
  uint8_t slow_byte_3 = 0;
  bool slow_flag_6 = false;
  float pack_power_kw = 0.0f;
  float thermal_value_5 = -1000.0f, thermal_value_6 = -1000.0f, thermal_value_7 = -1000.0f,
        thermal_value_8 = -1000.0f, thermal_value_9 = -1.0f, thermal_value_10 = -1.0f, thermal_value_11 = -1.0f;
  bool thermal_flag = false;

  static DecodeResult<VehicleState> decode(ReadCursor& cursor);

  // The 20 fields of the fast record overwrite those of the same names.
  void apply_udp_fast(const UdpVehicleFast& fast);
  // The cell lists become copies of the slow record's (whatever their
  // lengths) and its 19 other fields overwrite those of the same names.
  void apply_udp_slow(const UdpVehicleSlow& slow);
  // The thermal values, `thermal_array` and `thermal_flag` are overwritten;
  // `thermal_list` only when the record's list has exactly
  // `thermal_list_len` entries.
  void apply_thermal(const ThermalSnapshot& thermal);
  // A default state with both records applied: every thermal field is at
  // its default.
  static VehicleState from_udp_split(const UdpVehicleFast& fast, const UdpVehicleSlow& slow);

  friend bool operator==(const VehicleState&, const VehicleState&) = default;
};

}  // namespace esp32can_client
