#include "ostrane/telemetry/telemetry_logger_format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/json_reader.h"
#include "ostrane/base/json_text.h"

namespace ostrane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using common::JsonFields;

static_assert(std::endian::native == std::endian::little, "records are copied as little-endian bytes");

template <class T>
void put(TlmRecordBytes& out, size_t offset, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(out.data() + offset, &value, sizeof value);
}

template <class T>
T get(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// A number the strict reader takes back: non-finite values become 0.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// The nine values of an array element, in key order.
std::optional<SessionMeta> meta_from_array(const json& value, const std::string& path, JsonFields& f) {
  if (value.size() != 9) return std::nullopt;
  SessionMeta m;
  auto str = [&](size_t i) {
    return common::json_value_as<std::string>(value[i], path, f).value_or(std::string());
  };
  auto i64 = [&](size_t i) { return common::json_value_as<int64_t>(value[i], path, f).value_or(0); };
  auto num = [&](size_t i) { return common::json_value_as<double>(value[i], path, f).value_or(0.0); };
  m.session_id = str(0);
  m.label = str(1);
  if (!value[2].is_array()) return std::nullopt;
  for (const json& tag : value[2]) m.tags.push_back(common::json_value_as<std::string>(tag, path, f).value_or(""));
  m.start_unix_ms = i64(3);
  m.end_unix_ms = i64(4);
  m.sample_count = i64(5);
  m.distance_km = num(6);
  m.avg_wh_per_km = num(7);
  m.is_charging_session = common::json_value_as<bool>(value[8], path, f).value_or(false);
  if (!f.ok()) return std::nullopt;
  return m;
}

std::optional<SessionMeta> meta_from_object(const json& value, const std::string& path) {
  JsonFields f(value, "SessionMeta", path);
  SessionMeta m;
  m.session_id = f.required<std::string>("session_id");
  m.label = f.required<std::string>("label");
  if (const json* tags = f.optional_array("tags")) {
    for (const json& tag : *tags) {
      m.tags.push_back(common::json_value_as<std::string>(tag, path, f).value_or(""));
    }
  }
  m.start_unix_ms = f.required<int64_t>("start_unix_ms");
  m.end_unix_ms = f.required<int64_t>("end_unix_ms");
  m.sample_count = f.required<int64_t>("sample_count");
  m.distance_km = f.required<double>("distance_km");
  m.avg_wh_per_km = f.required<double>("avg_wh_per_km");
  m.is_charging_session = f.required<bool>("is_charging_session");
  if (!f.ok()) return std::nullopt;
  return m;
}

}  // namespace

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

namespace {

// One index entry, as a tree of its own.
ordered_json entry_json(const SessionMeta& m) {
  ordered_json e = ordered_json::object();
  e["session_id"] = m.session_id;
  e["label"] = m.label;
  e["tags"] = m.tags;
  e["start_unix_ms"] = m.start_unix_ms;
  e["end_unix_ms"] = m.end_unix_ms;
  e["sample_count"] = m.sample_count;
  e["distance_km"] = finite_or_zero(m.distance_km);
  e["avg_wh_per_km"] = finite_or_zero(m.avg_wh_per_km);
  e["is_charging_session"] = m.is_charging_session;
  return e;
}

// The index text of the entries `meta(i)` for i below `count`: the pretty
// form of the whole array, written one entry's tree at a time, so that a
// rewrite holds the text and one small tree rather than a tree of the
// whole index beside its text.
template <class Meta>
common::Result<std::string> index_text_of(size_t count, const Meta& meta) {
  if (count == 0) return std::string("[]");
  std::string out = "[\n";
  try {
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out += ",\n";
      out += "  ";
      append_pretty_json(entry_json(meta(i)), 1, out);
    }
  } catch (const nlohmann::json::exception& e) {
    return common::Error(json_exception_text(e));
  }
  out += "\n]";
  return out;
}

}  // namespace

common::Result<std::string> session_index_text(const std::vector<SessionMeta>& sessions) {
  return index_text_of(sessions.size(), [&sessions](size_t i) -> const SessionMeta& { return sessions[i]; });
}

common::Result<std::string> session_index_text(const SessionIndex& sessions) {
  return index_text_of(sessions.size(), [&sessions](size_t i) -> const SessionMeta& { return *sessions[i]; });
}

std::string telemetry_config_text(bool auto_record_enabled) {
  return auto_record_enabled ? R"({"auto_record_enabled":true})" : R"({"auto_record_enabled":false})";
}

namespace {

// One element of an index: an object ("tags" may be missing) or an array
// of the nine values in key order.
std::optional<SessionMeta> parse_session_entry(const json& element, size_t i) {
  const std::string path = JsonFields::element_path("", i);
  if (element.is_array()) {
    const json no_object = json::object();  // JsonFields keeps a pointer to it
    JsonFields f(no_object, "SessionMeta", path);
    return meta_from_array(element, path, f);
  }
  return meta_from_object(element, path);
}

size_t string_heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// The bytes the index writer gives `m`, its separator included.
size_t session_entry_text_bytes(const SessionMeta& m) {
  std::string out;
  append_pretty_json(entry_json(m), 1, out);
  return out.size() + 4;
}

size_t entry_bytes_bound(const SessionMeta& m) {
  size_t tag_bytes = 0;
  for (const std::string& tag : m.tags) tag_bytes += tag.size();
  return session_entry_bytes_bound(m.session_id.size(), m.label.size(), m.tags.size(), tag_bytes);
}

// What the index writer would give the entries read so far, within
// `max_bytes` or not. Counted by entry_bytes_bound while that sum
// stays within the bound, which every index the server writes does (so a
// start does not write each entry once more to count it), and exactly
// from the first entry that takes it past.
class IndexTextCount {
 public:
  explicit IndexTextCount(size_t max_bytes) : max_bytes_(max_bytes) {}

  // False when the entries so far, `m` the last of them, pass the bound.
  bool add(const std::vector<SessionMeta>& before, const SessionMeta& m) {
    if (!exact_) {
      bound_ += entry_bytes_bound(m);
      if (bound_ <= max_bytes_) return true;
      exact_ = true;
      for (const SessionMeta& earlier : before) bytes_ += session_entry_text_bytes(earlier);
    }
    bytes_ += session_entry_text_bytes(m);
    return bytes_ <= max_bytes_;
  }

 private:
  const size_t max_bytes_;
  bool exact_ = false;
  size_t bound_ = 0, bytes_ = 0;
};

}  // namespace

size_t session_entry_memory_bytes(const SessionMeta& m) {
  // The entry, its shared_ptr's block and the pointer in the index.
  size_t bytes = sizeof(SessionMeta) + 32 + string_heap_bytes(m.session_id) + string_heap_bytes(m.label);
  bytes += m.tags.capacity() * sizeof(std::string);
  for (const std::string& tag : m.tags) bytes += string_heap_bytes(tag);
  return bytes;
}

ParsedSessionIndex parse_session_index_within(std::string_view text, size_t max_memory_bytes, size_t max_text_bytes) {
  ParsedSessionIndex out;
  std::vector<SessionMeta> sessions;
  size_t memory = 0;
  IndexTextCount written(max_text_bytes);
  common::Result<void> parsed = common::parse_json_array_strict(text, [&](size_t i, json element) -> common::Result<void> {
    std::optional<SessionMeta> meta = parse_session_entry(element, i);
    if (!meta) return common::Error("not a session index");
    memory += session_entry_memory_bytes(*meta);
    // Its strings come from the strict lexer, which refuses ill-formed
    // UTF-8 (escaped lone surrogates too), so writing them cannot throw.
    const bool within_text = written.add(sessions, *meta);
    if (memory > max_memory_bytes || !within_text) {
      out.why = memory > max_memory_bytes ? "more sessions than its memory budget holds"
                                          : "more text than the index writer may write";
      return common::Error("too large");
    }
    sessions.push_back(std::move(*meta));
    return common::Ok{};
  }, max_memory_bytes);
  if (parsed.ok()) {
    out.sessions = std::move(sessions);
  } else if (out.why.empty()) {
    // The parser's own failure: the tree of one element past its bound
    // (json_reader.h), or a text that is no index.
    out.why = parsed.error().what().starts_with("too large") ? "an entry larger than its memory budget holds"
                                                               : "not a session index";
  }
  return out;
}

std::optional<std::vector<SessionMeta>> parse_session_index(std::string_view text) {
  return parse_session_index_within(text, SIZE_MAX, SIZE_MAX).sessions;
}

std::optional<bool> parse_telemetry_config(std::string_view text) {
  common::Result<json> parsed = common::parse_json_strict(text);
  if (!parsed.ok()) return std::nullopt;
  if (parsed->is_array()) {
    if (parsed->size() != 1 || !(*parsed)[0].is_boolean()) return std::nullopt;
    return (*parsed)[0].get<bool>();
  }
  JsonFields f(*parsed, "PersistedConfig", "");
  const bool enabled = f.required<bool>("auto_record_enabled");
  if (!f.ok()) return std::nullopt;
  return enabled;
}

std::string os_error_text(int os_errno) {
  return common::FileError{common::FileError::Step::open, os_errno}.message_with_errno();
}

}  // namespace ostrane
