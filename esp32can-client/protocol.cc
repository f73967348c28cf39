#include "esp32can-client/protocol.h"

#include "esp32can-client/protocol_reader.h"

namespace esp32can_client {

using detail::RecordReader;

DecodeResult<UdpVehicleFast> UdpVehicleFast::decode(ReadCursor& cursor) {
  RecordReader r(cursor);
  UdpVehicleFast f;
  f.mode = r.enumeration(vehicle_mode_count);
  f.soc_percent = r.f32();
  f.fast_value_2 = r.f32();
  f.pack_voltage_v = r.f32();
  f.pack_current_a = r.f32();
  f.fast_value_5 = r.f32();
  f.fast_value_6 = r.f32();
  f.fast_value_7 = r.f32();
  f.fast_distance_km = r.f32();
  f.odometer_km = r.f32();
  f.is_charging = r.boolean();
  f.speed_kmh = r.f32();
  f.fast_counter_1 = r.u64();
  f.fast_counter_2 = r.u64();
  f.fast_counter_3 = r.u64();
  f.fast_counter_4 = r.u64();
  f.fast_value_11 = r.f32();
  f.fast_value_12 = r.f32();
  f.charger_power_kw = r.f32();
  f.pack_power_kw = r.f32();
  return r.finish(cursor, std::move(f));
}

DecodeResult<UdpVehicleSlow> UdpVehicleSlow::decode(ReadCursor& cursor) {
  RecordReader r(cursor);
  UdpVehicleSlow s;
  r.u16_list(s.cell_readings);
  r.u16_list(s.cell_capacities);
  s.slow_byte_1 = r.u8();
  s.slow_flag_1 = r.boolean();
  s.slow_flag_2 = r.boolean();
  s.slow_flag_3 = r.boolean();
  s.slow_flag_4 = r.boolean();
  s.slow_byte_2 = r.u8();
  s.is_driving = r.boolean();
  s.slow_byte_3 = r.u8();
  s.slow_flag_5 = r.boolean();
  s.slow_flag_6 = r.boolean();
  s.slow_value_1 = r.f32();
  s.slow_value_2 = r.f32();
  s.slow_value_3 = r.f32();
  s.slow_value_4 = r.f32();
  s.slow_byte_4 = r.u8();
  s.slow_value_5 = r.f32();
  s.slow_byte_5 = r.u8();
  s.slow_word_1 = r.u32();
  s.slow_word_2 = r.u32();
  return r.finish(cursor, std::move(s));
}

DecodeResult<ThermalSnapshot> ThermalSnapshot::decode(ReadCursor& cursor) {
  RecordReader r(cursor);
  ThermalSnapshot t;
  t.thermal_value_1 = r.f32();
  t.thermal_value_2 = r.f32();
  t.thermal_value_3 = r.f32();
  t.thermal_value_4 = r.f32();
  r.i8_array(t.thermal_array);
  r.i8_list(t.thermal_list);
  t.thermal_value_5 = r.f32();
  t.thermal_value_6 = r.f32();
  t.thermal_value_7 = r.f32();
  t.thermal_value_8 = r.f32();
  t.thermal_value_9 = r.f32();
  t.thermal_value_10 = r.f32();
  t.thermal_value_11 = r.f32();
  t.thermal_flag = r.boolean();
  return r.finish(cursor, std::move(t));
}

DecodeResult<VehicleState> VehicleState::decode(ReadCursor& cursor) {
  RecordReader r(cursor);
  VehicleState v;  // the lists read below reuse the default lists' storage
  v.mode = r.enumeration(vehicle_mode_count);
  v.soc_percent = r.f32();
  v.fast_value_2 = r.f32();
  v.pack_voltage_v = r.f32();
  v.pack_current_a = r.f32();
  v.fast_value_5 = r.f32();
  v.fast_value_6 = r.f32();
  v.fast_value_7 = r.f32();
  v.fast_distance_km = r.f32();
  v.slow_byte_4 = r.u8();
  v.slow_value_5 = r.f32();
  r.u16_list(v.cell_readings);
  r.u16_list(v.cell_capacities);
  r.i8_list(v.thermal_list);
  v.slow_byte_1 = r.u8();
  v.slow_flag_1 = r.boolean();
  v.slow_flag_2 = r.boolean();
  v.slow_flag_3 = r.boolean();
  v.slow_flag_4 = r.boolean();
  v.is_charging = r.boolean();
  v.slow_byte_2 = r.u8();
  v.speed_kmh = r.f32();
  v.is_driving = r.boolean();
  v.slow_byte_5 = r.u8();
  v.slow_word_1 = r.u32();
  v.slow_word_2 = r.u32();
  v.thermal_value_1 = r.f32();
  v.thermal_value_2 = r.f32();
  v.thermal_value_3 = r.f32();
  v.thermal_value_4 = r.f32();
  r.i8_array(v.thermal_array);
  v.fast_counter_1 = r.u64();
  v.fast_counter_2 = r.u64();
  v.fast_counter_3 = r.u64();
  v.fast_counter_4 = r.u64();
  v.fast_value_11 = r.f32();
  v.fast_value_12 = r.f32();
  v.slow_value_1 = r.f32();
  v.slow_value_2 = r.f32();
  v.slow_value_3 = r.f32();
  v.slow_value_4 = r.f32();
  v.odometer_km = r.f32();
  v.charger_power_kw = r.f32();
  v.slow_flag_5 = r.boolean();
  v.slow_byte_3 = r.u8();
  v.slow_flag_6 = r.boolean();
  v.pack_power_kw = r.f32();
  v.thermal_value_5 = r.f32();
  v.thermal_value_6 = r.f32();
  v.thermal_value_7 = r.f32();
  v.thermal_value_8 = r.f32();
  v.thermal_value_9 = r.f32();
  v.thermal_value_10 = r.f32();
  v.thermal_value_11 = r.f32();
  v.thermal_flag = r.boolean();
  return r.finish(cursor, std::move(v));
}

void VehicleState::apply_udp_fast(const UdpVehicleFast& fast) {
  mode = fast.mode;
  soc_percent = fast.soc_percent;
  fast_value_2 = fast.fast_value_2;
  pack_voltage_v = fast.pack_voltage_v;
  pack_current_a = fast.pack_current_a;
  fast_value_5 = fast.fast_value_5;
  fast_value_6 = fast.fast_value_6;
  fast_value_7 = fast.fast_value_7;
  fast_distance_km = fast.fast_distance_km;
  odometer_km = fast.odometer_km;
  is_charging = fast.is_charging;
  speed_kmh = fast.speed_kmh;
  fast_counter_1 = fast.fast_counter_1;
  fast_counter_2 = fast.fast_counter_2;
  fast_counter_3 = fast.fast_counter_3;
  fast_counter_4 = fast.fast_counter_4;
  fast_value_11 = fast.fast_value_11;
  fast_value_12 = fast.fast_value_12;
  charger_power_kw = fast.charger_power_kw;
  pack_power_kw = fast.pack_power_kw;
}

void VehicleState::apply_udp_slow(const UdpVehicleSlow& slow) {
  // Copy assignment keeps the lists' storage when it is large enough.
  cell_readings = slow.cell_readings;
  cell_capacities = slow.cell_capacities;
  slow_byte_1 = slow.slow_byte_1;
  slow_flag_1 = slow.slow_flag_1;
  slow_flag_2 = slow.slow_flag_2;
  slow_flag_3 = slow.slow_flag_3;
  slow_flag_4 = slow.slow_flag_4;
  slow_byte_2 = slow.slow_byte_2;
  is_driving = slow.is_driving;
  slow_byte_3 = slow.slow_byte_3;
  slow_flag_5 = slow.slow_flag_5;
  slow_flag_6 = slow.slow_flag_6;
  slow_value_1 = slow.slow_value_1;
  slow_value_2 = slow.slow_value_2;
  slow_value_3 = slow.slow_value_3;
  slow_value_4 = slow.slow_value_4;
  slow_byte_4 = slow.slow_byte_4;
  slow_value_5 = slow.slow_value_5;
  slow_byte_5 = slow.slow_byte_5;
  slow_word_1 = slow.slow_word_1;
  slow_word_2 = slow.slow_word_2;
}

void VehicleState::apply_thermal(const ThermalSnapshot& thermal) {
  thermal_value_1 = thermal.thermal_value_1;
  thermal_value_2 = thermal.thermal_value_2;
  thermal_value_3 = thermal.thermal_value_3;
  thermal_value_4 = thermal.thermal_value_4;
  thermal_array = thermal.thermal_array;
  // A list of another length is taken as a partial reading and ignored.
  if (thermal.thermal_list.size() == thermal_list_len) thermal_list = thermal.thermal_list;
  thermal_value_5 = thermal.thermal_value_5;
  thermal_value_6 = thermal.thermal_value_6;
  thermal_value_7 = thermal.thermal_value_7;
  thermal_value_8 = thermal.thermal_value_8;
  thermal_value_9 = thermal.thermal_value_9;
  thermal_value_10 = thermal.thermal_value_10;
  thermal_value_11 = thermal.thermal_value_11;
  thermal_flag = thermal.thermal_flag;
}

VehicleState VehicleState::from_udp_split(const UdpVehicleFast& fast, const UdpVehicleSlow& slow) {
  VehicleState v;
  v.apply_udp_fast(fast);
  v.apply_udp_slow(slow);
  return v;
}

}  // namespace esp32can_client
