// The file format of the navigation state: the strict reader and the
// pretty writer (see nav_persistence.h).
#include "ostrane/nav_persistence.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "routing_store/json_reader.h"

namespace ostrane {
namespace {

using nlohmann::ordered_json;
using routing_store::JsonFields;

// ---- reading ----

Waypoint read_waypoint(JsonFields& f, const char* lat_key, const char* lon_key, const char* label_key) {
  Waypoint w;
  w.latitude = f.required<double>(lat_key);
  w.longitude = f.required<double>(lon_key);
  w.label = f.required<std::string>(label_key);
  return w;
}

// One "route_plans" record; `file_fields` keeps the first failure of the file.
std::pair<std::string, SessionRoutePlan> read_plan(const nlohmann::json& value, const std::string& path,
                                                   JsonFields& file_fields) {
  JsonFields f(value, "PersistedRoutePlanEntry", path);
  std::string session_id = f.required<std::string>("session_id");
  SessionRoutePlan plan;
  plan.start = read_waypoint(f, "start_lat", "start_lon", "start_label");
  plan.end = read_waypoint(f, "end_lat", "end_lon", "end_label");
  if (const nlohmann::json* waypoints = f.optional_array("waypoints")) {
    for (size_t i = 0; i < waypoints->size() && f.ok(); ++i) {
      JsonFields w((*waypoints)[i], "PersistedWp", JsonFields::element_path(f.key_path("waypoints"), i));
      plan.waypoints.push_back(read_waypoint(w, "latitude", "longitude", "label"));
      if (!w.ok()) f.fail(w.take_error().what());
    }
  }
  plan.profile = f.required<std::string>("profile");
  plan.ev_mode = f.required<bool>("ev_mode");
  if (!f.ok()) file_fields.fail(f.take_error().what());
  return {std::move(session_id), std::move(plan)};
}

// ---- writing ----

// The shortest digits that read back as `value` (std::to_chars), laid out
// as the common JSON writers do: plain decimals with at least one digit
// after the point ("47.0", "0.0001") for magnitudes from 1e-5 up to 1e16,
// exponents otherwise ("1e21", "1.5e-7"). REQUIRES: `value` finite.
std::string json_number(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? size_t(end - buffer) : 0);
  std::string out;
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  if (e == std::string_view::npos) return "null";
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  const bool negative_exponent = exponent_text.starts_with('-');
  if (exponent_text.starts_with('-') || exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  // value = 0.digits x 10^point
  const int length = int(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    out += digits;
    out.append(size_t(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, size_t(point));
    out += '.';
    out += digits.substr(size_t(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// nlohmann's texts begin "[json.exception.type_error.316] ".
std::string without_exception_tag(const std::string& what) {
  const size_t end = what.find("] ");
  return what.starts_with('[') && end != std::string::npos ? what.substr(end + 2) : what;
}

// `value` in the pretty form: two spaces per level, one key per line, "[]"
// and "{}" for empty containers. nlohmann's own dump does the same except
// for numbers, whose digits are not always the shortest. Throws
// nlohmann::json::type_error for a string that is not valid UTF-8.
void write_pretty(const ordered_json& value, size_t depth, std::string& out) {
  const auto indent = [&out](size_t level) { out.append(2 * level, ' '); };
  switch (value.type()) {
    case ordered_json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        out += ordered_json(key).dump();
        out += ": ";
        write_pretty(item, depth + 1, out);
      }
      out += '\n';
      indent(depth);
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ",\n";
        indent(depth + 1);
        write_pretty(value[i], depth + 1, out);
      }
      out += '\n';
      indent(depth);
      out += ']';
      return;
    }
    case ordered_json::value_t::number_float: {
      const double v = value.get<double>();
      out += std::isfinite(v) ? json_number(v) : "null";
      return;
    }
    default:
      out += value.dump();  // strings, booleans, null, integers
  }
}

bool finite(const Waypoint& w) { return std::isfinite(w.latitude) && std::isfinite(w.longitude); }

// A plan the file can hold and read back: start and end present, every
// coordinate finite.
bool plan_is_writable(const std::string& session_id, const SessionRoutePlan& plan) {
  if (!plan.start || !plan.end) return false;
  bool all_finite = finite(*plan.start) && finite(*plan.end);
  for (const Waypoint& w : plan.waypoints) all_finite = all_finite && finite(w);
  if (!all_finite) {
    LOG_WARN(nav_persistence_log_target,
             fmt::format("Route plan of session \"{}\" not persisted: a coordinate is not a finite number",
                         session_id));
  }
  return all_finite;
}

ordered_json coordinate(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

ordered_json plan_record(const std::string& session_id, const SessionRoutePlan& plan) {
  ordered_json waypoints = ordered_json::array();
  for (const Waypoint& w : plan.waypoints) {
    ordered_json wp = ordered_json::object();
    wp["latitude"] = w.latitude;
    wp["longitude"] = w.longitude;
    wp["label"] = w.label;
    waypoints.push_back(std::move(wp));
  }
  ordered_json r = ordered_json::object();
  r["session_id"] = session_id;
  r["start_lat"] = plan.start->latitude;
  r["start_lon"] = plan.start->longitude;
  r["start_label"] = plan.start->label;
  r["end_lat"] = plan.end->latitude;
  r["end_lon"] = plan.end->longitude;
  r["end_label"] = plan.end->label;
  r["waypoints"] = std::move(waypoints);
  r["profile"] = plan.profile;
  r["ev_mode"] = plan.ev_mode;
  return r;
}

}  // namespace

common::Result<NavigationState> parse_navigation_state(std::string_view text) {
  common::Result<nlohmann::json> parsed = routing_store::parse_json_strict(text);
  if (!parsed) return std::move(parsed).error();
  const nlohmann::json& root = parsed.value();
  JsonFields f(root, "FileSnapshot", "");
  NavigationState state;
  if (const nlohmann::json* records = f.optional_array("route_plans")) {
    for (size_t i = 0; i < records->size() && f.ok(); ++i) {
      auto [session_id, plan] = read_plan((*records)[i], JsonFields::element_path("route_plans", i), f);
      // A later record of the same session replaces an earlier one.
      state.plans.insert_or_assign(std::move(session_id), std::move(plan));
    }
  }
  // Optional, but a string when given: null is refused like any other type.
  std::string name = root.is_object() && root.contains("destination_name")
                         ? f.required<std::string>("destination_name")
                         : std::string();
  const std::optional<double> lat = f.optional<double>("destination_lat");
  const std::optional<double> lon = f.optional<double>("destination_lon");
  if (!f.ok()) return f.take_error();
  if (lat && lon) state.destination = DestinationState{true, *lat, *lon, std::move(name)};
  return state;
}

common::Result<std::string> serialize_navigation_state(const SessionPlanMap& plans,
                                                       const DestinationState& destination) {
  // The map's order is std::string's: unsigned bytes, a prefix first.
  ordered_json records = ordered_json::array();
  for (const auto& [session_id, plan] : plans) {
    if (plan_is_writable(session_id, plan)) records.push_back(plan_record(session_id, plan));
  }
  ordered_json file = ordered_json::object();
  file["route_plans"] = std::move(records);
  file["destination_name"] = destination.name;
  file["destination_lat"] = destination.is_set ? coordinate(destination.latitude) : ordered_json(nullptr);
  file["destination_lon"] = destination.is_set ? coordinate(destination.longitude) : ordered_json(nullptr);
  std::string out;
  try {
    write_pretty(file, 0, out);
  } catch (const nlohmann::json::exception& e) {
    return common::Error(without_exception_tag(e.what()));
  }
  return out;
}

}  // namespace ostrane
