/*
 * Turns the navigation state into JSON text and back, holding one route plan's tree at a time in
 * both directions. On reading, the sink from route_plans_sink gets the plan records one by one and
 * collects them in a NavigationStateBuild, which finish_navigation_state then completes with the
 * destination from the rest of the root, so it must run after the last record. On writing,
 * write_navigation_state_text hands the text to a TextSink piece by piece and leaves out plans
 * that could not be read back.
 */
#include "ostrane/navigation/nav_persistence_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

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
  // A failed key is recorded in `f`, not returned, so the result counts only once the caller has
  // found `f.ok()`. The keys are parameters because start and end lie flat in the plan record,
  // while waypoints are objects of their own.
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
    plan.waypoints.reserve(waypoints->size());  // the tree holds them already: no claim of a count
    // Testing `f.ok()` in the condition ends the loop at the first bad waypoint, and skips it when
    // an earlier key has already failed.
    for (size_t i = 0; i < waypoints->size() && f.ok(); ++i) {
      JsonFields w((*waypoints)[i], "PersistedWp", JsonFields::element_path(f.key_path("waypoints"), i));
      plan.waypoints.push_back(read_waypoint(w, "latitude", "longitude", "label"));
      // Each waypoint has its own JsonFields, so its failure must be carried over to `f` or it
      // would vanish with `w`.
      if (!w.ok()) f.fail(w.take_error().what());
    }
  }
  plan.profile = f.required<std::string>("profile");
  plan.ev_mode = f.required<bool>("ev_mode");
  // Hands the failure up before `f` goes out of scope. The pair is returned even then, possibly
  // half filled, so the caller must test `file_fields` before using it.
  if (!f.ok()) file_fields.fail(f.take_error().what());
  return {std::move(session_id), std::move(plan)};
}

// ---- writing ----

bool finite(const Waypoint& w) { return std::isfinite(w.latitude) && std::isfinite(w.longitude); }

// A plan the file can hold and read back: start and end present, every
// coordinate finite.
bool plan_is_writable(const std::string& session_id, const SessionRoutePlan& plan) {
  // Skipped without a log line, unlike a coordinate that is not finite. The test also has to come
  // before start and end are dereferenced below.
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

// JSON has no NaN or infinity, so such a value becomes null. With a NaN latitude and longitude
// 13.4 the file holds null and 13.4, and the destination is not restored.
ordered_json coordinate(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

// Requires a plan that plan_is_writable accepted, as start and end are dereferenced unchecked. An
// ordered_json keeps insertion order, so the order of the assignments is the key order in the
// file.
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

size_t route_plan_memory_bytes(const std::string& session_id, const SessionRoutePlan& plan) {
  size_t bytes = route_plan_memory_bound(0, 0, 0, 0) + common::string_heap_bytes(session_id) +
                 common::string_heap_bytes(plan.profile);
  if (plan.start) bytes += common::string_heap_bytes(plan.start->label);
  if (plan.end) bytes += common::string_heap_bytes(plan.end->label);
  // Counts the capacity, not the size: room reserved but unused is allocated too. A vector with no
  // capacity owns no block and adds nothing.
  if (plan.waypoints.capacity() > 0) bytes += common::heap_block_bytes(plan.waypoints.capacity() * sizeof(Waypoint));
  for (const Waypoint& w : plan.waypoints) bytes += common::string_heap_bytes(w.label);
  return std::max(bytes, max_route_plan_memory_bytes);
}

// The returned sink keeps a reference to `build`, which must therefore outlive it and stay in
// place while records arrive.
common::JsonElementSink route_plans_sink(NavigationStateBuild& build) {
  return [&build](size_t i, nlohmann::json record) -> common::Result<void> {
    const nlohmann::json no_object = nlohmann::json::object();  // JsonFields keeps a pointer to it
    // Reads no key of its own; over an empty object it serves only to receive the failure
    // read_plan reports.
    JsonFields f(no_object, "FileSnapshot", "");
    auto [session_id, plan] = read_plan(record, JsonFields::element_path("route_plans", i), f);
    if (!f.ok()) return f.take_error();
    // Charged before the insert and never given back: three records of one session count as three
    // plans, though the map keeps only the last.
    build.memory_bytes += route_plan_memory_bytes(session_id, plan);
    if (build.memory_bytes > max_navigation_state_memory_bytes) {
      return common::Error("more plans than its memory budget holds");
    }
    // A later record of the same session replaces an earlier one.
    build.state.plans.insert_or_assign(std::move(session_id), std::move(plan));
    return common::Ok{};
  };
}

// The destination keys are checked before anything is taken from `build`, so on an error its plans
// have not been moved out.
common::Result<NavigationState> finish_navigation_state(const nlohmann::json& root, NavigationStateBuild&& build) {
  JsonFields f(root, "FileSnapshot", "");
  // Streamed into the plans: an array left empty here. Anything else in
  // its place is refused.
  (void)f.optional_array("route_plans");
  // Optional, but a string when given: null is refused like any other type.
  std::string name = root.is_object() && root.contains("destination_name")
                         ? f.required<std::string>("destination_name")
                         : std::string();
  const std::optional<double> lat = f.optional<double>("destination_lat");
  const std::optional<double> lon = f.optional<double>("destination_lon");
  if (!f.ok()) return f.take_error();
  NavigationState state = std::move(build.state);
  // Both coordinates are needed. With only one of them the destination stays unset and the name is
  // dropped, but the plans are still returned.
  if (lat && lon) state.destination = DestinationState{true, *lat, *lon, std::move(name)};
  return state;
}

// The sink fills `build` during the parse, and `rest` is the root without the plan records. If the
// parse fails, the plans read so far are discarded with `build`.
common::Result<NavigationState> parse_navigation_state(std::string_view text) {
  NavigationStateBuild build;
  common::Result<nlohmann::json> rest =
      common::parse_json_streaming(text, common::JsonStreamedArray{"route_plans", max_route_plan_tree_bytes},
                                   route_plans_sink(build), max_navigation_state_rest_tree_bytes);
  if (!rest) return std::move(rest).error();
  return finish_navigation_state(*rest, std::move(build));
}

common::Result<void> write_navigation_state_text(const SessionPlanMap& plans, const DestinationState& destination,
                                                 common::TextSink& out) {
  // The pretty form of the whole file, handed on one plan at a time so that
  // a rewrite holds one plan's tree and text, never the whole file's. The
  // map's order is std::string's: unsigned bytes, a prefix first.
  std::vector<const SessionPlanMap::value_type*> entries;
  entries.reserve(plans.size());
  // The array writer asks for entries by index, which a map cannot serve directly. The pointers
  // stay good because `plans` is not changed here.
  for (const auto& entry : plans) entries.push_back(&entry);
  try {
    out.append("{\n  \"route_plans\": ");
    write_pretty_json_array(entries.size(), 1, [&entries](size_t i) -> std::optional<ordered_json> {
      const auto& [session_id, plan] = *entries[i];
      // No value means no array element, so `entries.size()` is an upper limit on the plans
      // written, not their count.
      if (!plan_is_writable(session_id, plan)) return std::nullopt;
      return plan_record(session_id, plan);
    }, out);
    std::string rest = ",\n  \"destination_name\": ";
    append_pretty_json(ordered_json(destination.name), 1, rest);
    rest += ",\n  \"destination_lat\": ";
    // An unset destination gets null for both coordinates, whatever numbers it still holds, so
    // that it reads back as unset.
    append_pretty_json(destination.is_set ? coordinate(destination.latitude) : ordered_json(nullptr), 1, rest);
    rest += ",\n  \"destination_lon\": ";
    append_pretty_json(destination.is_set ? coordinate(destination.longitude) : ordered_json(nullptr), 1, rest);
    rest += "\n}";
    out.append(rest);
  } catch (const nlohmann::json::exception& e) {
    // Text appended before the exception stays in `out`, so on an error the caller must discard
    // what it has received.
    return common::Error(json_exception_text(e));
  }
  return common::Ok{};
}

// Collects the whole text in memory, unlike a sink that passes it on. On an error the partial text
// is dropped with `out`.
common::Result<std::string> serialize_navigation_state(const SessionPlanMap& plans,
                                                       const DestinationState& destination) {
  common::StringTextSink out;
  if (common::Result<void> written = write_navigation_state_text(plans, destination, out); !written) {
    return std::move(written).error();
  }
  return std::move(out.text());
}

}  // namespace ostrane
