// The bytes of what the telemetry logger keeps on disk, in its telemetry
// directory (names in telemetry_file_names.h; reading and writing the files
// in telemetry_files.h): one session file per recorded session (records of
// 96 bytes appended one per recorder tick, no header), the session index
// and the setting.
//
// A record is little-endian and written field by field at fixed offsets;
// the f64 odometer at offset 60 is not aligned, so no struct is ever laid
// over the bytes. The index is pretty JSON (ordered keys, "[]" when empty,
// no final line feed) and the setting compact JSON. Both are rewritten
// durably by their owners (session_store.h, telemetry_recorder.h); a number the index cannot
// hold (NaN, infinity) is written as 0 so that the index always reads back.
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
#include "ostrane/base/request_limits.h"

namespace ostrane {

inline constexpr const char* telemetry_log_target = "ostrane::telemetry_logger";
inline constexpr size_t tlm_record_bytes = 96;
// The most bytes the index writer gives an entry whose id, label and tags
// take these bytes, every byte one that JSON writes as "\u00XX" (six
// bytes): each key line counted with 40 bytes of indent, key, quotes and
// separators, each tag line with 10, and each number with 25 digits.
constexpr size_t session_entry_bytes_bound(size_t id_bytes, size_t label_bytes, size_t tag_count,
                                           size_t tag_bytes) {
  return 8 + (40 + 6 * id_bytes) + (40 + 6 * label_bytes) + 40 + tag_count * 10 + 6 * tag_bytes + 6 * (40 + 25);
}
// The most bytes one index entry takes with every text at its limit.
inline constexpr size_t max_session_entry_bytes =
    session_entry_bytes_bound(limits::max_session_id_bytes, limits::max_label_bytes, limits::max_tags,
                              limits::max_tags * limits::max_tag_bytes);
// The index with every limit reached, as the memory budget counts it
// (request_limits.h): 22.2 MB.
inline constexpr size_t session_index_bytes_at_limits = limits::max_telemetry_sessions * max_session_entry_bytes + 2;
static_assert(session_index_bytes_at_limits <= 22'200'000, "the memory budget counts the index at 22.2 MB");
// An index larger than this is neither read nor written: 25.0 MB.
inline constexpr size_t max_session_index_bytes = limits::state_file_limit(session_index_bytes_at_limits);
static_assert(max_session_index_bytes <= 25'000'000, "the memory budget reads the index at 25.0 MB");
// The entries read from an index at start take at most this much memory
// (session_entry_memory_bytes), and their text as the index writes it at
// most max_session_index_bytes: an index beyond either (written under
// other limits, or in the compact array form with thousands of tags) is
// too large for its row of the budget, and is moved aside. The budget
// counts 5,000 entries of ~1.25 kB, and the copy a write holds: 12.4 MB.
// The tree of one element while it is parsed (common/json_reader.h) is
// held to the same bound, so reading the index at start holds at most its
// text, the entries and one element's tree: 25.0 + 12.4 + 12.4 = 49.8 MB,
// inside the index's row of the budget.
inline constexpr size_t max_session_index_memory_bytes = 12'400'000;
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

// One stopped session as the index keeps it.
struct SessionMeta {
  std::string session_id;
  std::string label;
  std::vector<std::string> tags;
  int64_t start_unix_ms = 0;
  int64_t end_unix_ms = 0;
  int64_t sample_count = 0;
  double distance_km = 0.0;
  double avg_wh_per_km = 0.0;
  bool is_charging_session = false;

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

// The index as the logger keeps it: an entry is replaced, never changed in
// place, so that a copy of the list taken under the logger's lock stays
// valid while it is written outside the lock.
using SessionIndex = std::vector<std::shared_ptr<const SessionMeta>>;

// The index text; fails only for a text that is not valid UTF-8.
common::Result<std::string> session_index_text(const std::vector<SessionMeta>& sessions);
common::Result<std::string> session_index_text(const SessionIndex& sessions);
// {"auto_record_enabled":true} or false, compact.
std::string telemetry_config_text(bool auto_record_enabled);

// The sessions of an index text; nothing when the text does not parse.
// Each element is an object ("tags" may be missing) or an array of the
// nine values in key order.
std::optional<std::vector<SessionMeta>> parse_session_index(std::string_view text);
// The setting of a config text: an object with the boolean key (other keys
// skipped) or an array of exactly one boolean; nothing otherwise.
std::optional<bool> parse_telemetry_config(std::string_view text);

// The memory one entry takes in the index, its strings' buffers included.
size_t session_entry_memory_bytes(const SessionMeta& meta);

struct ParsedSessionIndex {
  std::optional<std::vector<SessionMeta>> sessions;  // none: not an index
  std::string why;                                   // when none
};
// The index of `text`, one element at a time, never the whole tree; past
// `max_memory_bytes` of entries (session_entry_memory_bytes) or
// `max_text_bytes` of their text as the index writes it, the parse stops,
// and so does it when the tree of one element would take more than that
// memory.
ParsedSessionIndex parse_session_index_within(std::string_view text, size_t max_memory_bytes, size_t max_text_bytes);

// The OS's text for `os_errno` with its number, as file errors print it.
std::string os_error_text(int os_errno);

}  // namespace ostrane
