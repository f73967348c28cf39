// The bytes of what the telemetry logger keeps on disk, in its telemetry
// directory (names in telemetry_file_names.h; reading and writing the files
// in telemetry_files.h): one session file per recorded session (records of
// 96 bytes appended one per recorder tick, no header), the session index
// and the setting.
//
// A record is little-endian and written field by field at fixed offsets;
// the f64 odometer at offset 60 is not aligned, so no struct is ever laid
// over the bytes. The index's text is session_index_format.h's; the
// setting is compact JSON. Both are rewritten durably by their owners
// (session_store.h, telemetry_recorder.h).
//
// The readers are strict: a key given twice, a missing key, a fraction or
// exponent in an integer key, or text after the value give nothing, never
// an error. What start-up makes of that (an empty index, recording off, the
// file moved aside) is telemetry_files.h's.
//
// Thread safety: pure functions and plain values. Ownership: none kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
// The index's entries and text, which the logger's users share.
#include "ostrane/telemetry/session_index_format.h"

namespace ostrane {

inline constexpr const char* telemetry_log_target = "ostrane::telemetry_logger";
inline constexpr size_t tlm_record_bytes = 96;
// The setting the server writes takes at most 29 bytes; a larger file is not read.
inline constexpr size_t max_telemetry_config_bytes = 4096;

// Bits of `TlmSample::sample_flags`.
inline constexpr uint8_t tlm_flag_new_fix = 1;
inline constexpr uint8_t tlm_flag_vehicle = 2;
inline constexpr uint8_t tlm_flag_charging = 4;

// One record; the comment gives each field's offset in the 96 bytes.
struct TlmSample {
  int64_t unix_ms = 0;          // 0
  double lat = 0.0;             // 8, degrees
  double lon = 0.0;             // 16, degrees
  float gps_alt_m = 0.0f;       // 24
  float gps_speed_kmh = 0.0f;   // 28
  float gps_track_deg = 0.0f;   // 32
  float speed_kmh = 0.0f;       // 36
  float soc_percent = 0.0f;     // 40
  float fast_value_2 = 0.0f;    // 44
  float pack_voltage_v = 0.0f;  // 48
  float pack_current_a = 0.0f;  // 52
  float pack_power_kw = 0.0f;   // 56, positive while the pack delivers
  double odometer_km = 0.0;     // 60, unaligned
  float fast_value_6 = 0.0f;    // 68
  float slow_value_5 = 0.0f;    // 72
  float grade_percent = 0.0f;   // 76
  float wh_per_km = 0.0f;       // 80
  float rolling_wh_per_km = 0.0f;  // 84
  float accel_mps2 = 0.0f;      // 88
  uint8_t sample_flags = 0;     // 92
  uint8_t reserved_93 = 0;      // 93
  uint8_t vehicle_flags = 0;    // 94
  uint8_t reserved_95 = 0;      // 95

  friend bool operator==(const TlmSample&, const TlmSample&) = default;
};

using TlmRecordBytes = std::array<uint8_t, tlm_record_bytes>;

TlmRecordBytes encode_tlm_sample(const TlmSample& sample);
// REQUIRES: `bytes` points at tlm_record_bytes readable bytes.
TlmSample decode_tlm_sample(const uint8_t* bytes);

// {"auto_record_enabled":true} or false, compact.
std::string telemetry_config_text(bool auto_record_enabled);

// The setting of a config text: an object with the boolean key (other keys
// skipped) or an array of exactly one boolean; nothing otherwise.
std::optional<bool> parse_telemetry_config(std::string_view text);

// The OS's text for `os_errno` with its number, as file errors print it.
std::string os_error_text(int os_errno);

}  // namespace ostrane
