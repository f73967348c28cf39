// The file format of the navigation state: the strict reader and the
// pretty writer (see nav_persistence.h).
#include "ostrane/navigation/nav_persistence.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/log.h"
#include "ostrane/base/json_text.h"

namespace ostrane {
namespace {

using nlohmann::ordered_json;
using common::JsonFields;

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
  common::Result<nlohmann::json> parsed = common::parse_json_strict(text, max_navigation_state_tree_bytes);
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
  // The pretty form of the whole file, written one plan's tree at a time so
  // that a rewrite holds the text and one small tree, not a tree of every
  // plan beside the text. The map's order is std::string's: unsigned bytes,
  // a prefix first.
  std::string out = "{\n  \"route_plans\": [";
  try {
    bool first = true;
    for (const auto& [session_id, plan] : plans) {
      if (!plan_is_writable(session_id, plan)) continue;
      out += first ? "\n    " : ",\n    ";
      first = false;
      append_pretty_json(plan_record(session_id, plan), 2, out);
    }
    out += first ? "]" : "\n  ]";
    out += ",\n  \"destination_name\": ";
    append_pretty_json(ordered_json(destination.name), 1, out);
    out += ",\n  \"destination_lat\": ";
    append_pretty_json(destination.is_set ? coordinate(destination.latitude) : ordered_json(nullptr), 1, out);
    out += ",\n  \"destination_lon\": ";
    append_pretty_json(destination.is_set ? coordinate(destination.longitude) : ordered_json(nullptr), 1, out);
    out += "\n}";
  } catch (const nlohmann::json::exception& e) {
    return common::Error(json_exception_text(e));
  }
  return out;
}

}  // namespace ostrane
