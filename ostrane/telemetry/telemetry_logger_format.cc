/*
 * Turns samples into 96-byte records and back, and the recording setting into JSON text and back.
 * The encoder and decoder list the same offsets separately, so a changed field must be changed in
 * both, and session files already stored keep the old layout.
 */
#include "ostrane/telemetry/telemetry_logger_format.h"

#include <bit>
#include <cstring>
#include <cstdint>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/json_reader.h"

namespace ostrane {
namespace {

using nlohmann::json;
using common::JsonFields;

static_assert(std::endian::native == std::endian::little, "records are copied as little-endian bytes");

// Copies as many bytes as T has, with no bounds check, so a field's declared type fixes its width
// on disk. memcpy also allows unaligned places: the double at 60 fills 60 to 67, and the next
// field starts at 68.
template <class T>
void put(TlmRecordBytes& out, size_t offset, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(out.data() + offset, &value, sizeof value);
}

// T cannot be deduced from the bytes; each caller must name the type that put wrote at that
// offset.
template <class T>
T get(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

}  // namespace

// The fields leave no gap: the last float fills 88 to 91 and four single bytes fill 92 to 95.
// Reserved bytes are written too, so decoding and encoding again keeps them.
TlmRecordBytes encode_tlm_sample(const TlmSample& s) {
  TlmRecordBytes out{};
  put(out, 0, s.unix_ms);
  put(out, 8, s.lat);
  put(out, 16, s.lon);
  put(out, 24, s.gps_alt_m);
  put(out, 28, s.gps_speed_kmh);
  put(out, 32, s.gps_track_deg);
  put(out, 36, s.speed_kmh);
  put(out, 40, s.soc_percent);
  put(out, 44, s.fast_value_2);
  put(out, 48, s.pack_voltage_v);
  put(out, 52, s.pack_current_a);
  put(out, 56, s.pack_power_kw);
  put(out, 60, s.odometer_km);
  put(out, 68, s.fast_value_6);
  put(out, 72, s.slow_value_5);
  put(out, 76, s.grade_percent);
  put(out, 80, s.wh_per_km);
  put(out, 84, s.rolling_wh_per_km);
  put(out, 88, s.accel_mps2);
  out[92] = s.sample_flags;
  out[93] = s.reserved_93;
  out[94] = s.vehicle_flags;
  out[95] = s.reserved_95;
  return out;
}

TlmSample decode_tlm_sample(const uint8_t* b) {
  TlmSample s;
  s.unix_ms = get<int64_t>(b, 0);
  s.lat = get<double>(b, 8);
  s.lon = get<double>(b, 16);
  s.gps_alt_m = get<float>(b, 24);
  s.gps_speed_kmh = get<float>(b, 28);
  s.gps_track_deg = get<float>(b, 32);
  s.speed_kmh = get<float>(b, 36);
  s.soc_percent = get<float>(b, 40);
  s.fast_value_2 = get<float>(b, 44);
  s.pack_voltage_v = get<float>(b, 48);
  s.pack_current_a = get<float>(b, 52);
  s.pack_power_kw = get<float>(b, 56);
  s.odometer_km = get<double>(b, 60);
  s.fast_value_6 = get<float>(b, 68);
  s.slow_value_5 = get<float>(b, 72);
  s.grade_percent = get<float>(b, 76);
  s.wh_per_km = get<float>(b, 80);
  s.rolling_wh_per_km = get<float>(b, 84);
  s.accel_mps2 = get<float>(b, 88);
  s.sample_flags = b[92];
  s.reserved_93 = b[93];
  s.vehicle_flags = b[94];
  s.reserved_95 = b[95];
  return s;
}

std::string telemetry_config_text(bool auto_record_enabled) {
  return auto_record_enabled ? R"({"auto_record_enabled":true})" : R"({"auto_record_enabled":false})";
}

// An empty optional means unreadable text, which differs from a stored false: [false] gives false,
// while [], [1] and [true,false] give nothing.
std::optional<bool> parse_telemetry_config(std::string_view text) {
  common::Result<json> parsed = common::parse_json_strict(text);
  if (!parsed.ok()) return std::nullopt;
  if (parsed->is_array()) {
    if (parsed->size() != 1 || !(*parsed)[0].is_boolean()) return std::nullopt;
    return (*parsed)[0].get<bool>();
  }
  JsonFields f(*parsed, "PersistedConfig", "");
  // A missing key is noted in f, not returned, so enabled means something only after the ok()
  // check.
  const bool enabled = f.required<bool>("auto_record_enabled");
  if (!f.ok()) return std::nullopt;
  return enabled;
}

// The FileError is built only to borrow its wording; no file is opened here.
std::string os_error_text(int os_errno) {
  return common::FileError{common::FileError::Step::open, os_errno}.message_with_errno();
}

}  // namespace ostrane
