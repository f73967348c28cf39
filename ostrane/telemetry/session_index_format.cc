#include "ostrane/telemetry/session_index_format.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "ostrane/base/json_text.h"

namespace ostrane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using common::JsonFields;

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
  m.tags.reserve(value[2].size());  // the tree holds them already: no claim of a count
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
    m.tags.reserve(tags->size());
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

// The index text of the entries `meta(i)` for i below `count`, handed to
// `out` one entry at a time, so that a rewrite holds one entry's tree and
// text, never the whole index's.
template <class Meta>
common::Result<void> write_index_text(size_t count, const Meta& meta, common::TextSink& out) {
  try {
    write_pretty_json_array(count, 0, [&meta](size_t i) -> std::optional<ordered_json> { return entry_json(meta(i)); },
                            out);
  } catch (const nlohmann::json::exception& e) {
    return common::Error(json_exception_text(e));
  }
  return common::Ok{};
}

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

}  // namespace

common::Result<void> write_session_index_text(const SessionIndex& sessions, common::TextSink& out) {
  return write_index_text(sessions.size(), [&sessions](size_t i) -> const SessionMeta& { return *sessions[i]; }, out);
}

common::Result<std::string> session_index_text(const std::vector<SessionMeta>& sessions) {
  common::StringTextSink out;
  common::Result<void> written =
      write_index_text(sessions.size(), [&sessions](size_t i) -> const SessionMeta& { return sessions[i]; }, out);
  if (!written) return std::move(written).error();
  return std::move(out.text());
}

size_t session_entry_memory_bytes(const SessionMeta& m) {
  size_t bytes = session_entry_memory_bound(0, 0, 0, 0) + common::string_heap_bytes(m.session_id) +
                 common::string_heap_bytes(m.label);
  if (m.tags.capacity() > 0) bytes += common::heap_block_bytes(m.tags.capacity() * sizeof(std::string));
  for (const std::string& tag : m.tags) bytes += common::string_heap_bytes(tag);
  return std::max(bytes, max_session_entry_memory_bytes);
}

common::JsonElementSink session_index_sink(SessionIndexBuild& build, size_t max_memory_bytes) {
  return [&build, max_memory_bytes](size_t i, json element) -> common::Result<void> {
    std::optional<SessionMeta> meta = parse_session_entry(element, i);
    if (!meta) {
      build.why = "not a session index";
      return common::Error(build.why);
    }
    build.memory_bytes += session_entry_memory_bytes(*meta);
    if (build.memory_bytes > max_memory_bytes) {
      build.why = "more sessions than its memory budget holds";
      return common::Error(build.why);
    }
    build.sessions.push_back(std::move(*meta));
    return common::Ok{};
  };
}

std::string session_index_failure(const SessionIndexBuild& build, const common::Error& parse_error) {
  if (!build.why.empty()) return build.why;
  // The parser's own failure: the tree of one element past its bound
  // (json_stream.h), or a text that is no index.
  return parse_error.what().starts_with("too large") ? "an entry larger than its memory budget holds"
                                                     : "not a session index";
}

std::optional<std::vector<SessionMeta>> parse_session_index(std::string_view text) {
  SessionIndexBuild build;
  common::Result<json> parsed =
      common::parse_json_streaming(text, common::JsonStreamedArray{}, session_index_sink(build, SIZE_MAX));
  if (!parsed) return std::nullopt;
  return std::move(build.sessions);
}

}  // namespace ostrane
