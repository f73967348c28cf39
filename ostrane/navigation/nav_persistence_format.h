// The format of the navigation state file (nav_persistence.h has who
// reads and writes it): the strict reader, which builds the state as the
// file is parsed, the pretty writer, which hands the text on one plan at a
// time, the memory the state takes and the bounds of both.
//
// Thread safety: pure functions and plain values (the writer logs a plan
// it leaves out at WARN). Ownership: route_plans_sink keeps a reference
// to its NavigationStateBuild.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/heap_bytes.h"
#include "common/json_stream.h"
#include "common/text_file.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/routing/runtime_state.h"

namespace ostrane {

inline constexpr const char* nav_persistence_log_target = "ostrane::nav_persistence";

// The most bytes one waypoint and one plan record take with every text at
// its limit and every byte one that JSON writes as "\u00XX" (six bytes):
// each key line counted with 40 bytes of indent, key, quotes and
// separators, each number with 25 digits.
inline constexpr size_t max_waypoint_record_bytes = 3 * (40 + 25) + 6 * limits::max_label_bytes + 20;
inline constexpr size_t max_plan_record_bytes =
    20 + (40 + 6 * limits::max_session_id_bytes) + 2 * (2 * (40 + 25) + 40 + 6 * limits::max_label_bytes) + 40 +
    limits::max_plan_waypoints * max_waypoint_record_bytes + (40 + 6 * limits::max_text_bytes) + 40;
// The state file with every limit reached: 18.2 MB.
inline constexpr size_t navigation_state_bytes_at_limits =
    200 + (40 + 6 * limits::max_label_bytes) + limits::max_stored_plans * max_plan_record_bytes;
static_assert(navigation_state_bytes_at_limits <= 18'200'000, "the state at its limits is 18.2 MB");

// The memory a plan takes as route_plan_memory_bytes counts it, with texts
// of these lengths each as long as its capacity: its map node, its session
// id, profile and labels, and its waypoints.
constexpr size_t route_plan_memory_bound(size_t id_bytes, size_t label_bytes, size_t waypoints,
                                         size_t profile_bytes) {
  return common::heap_block_bytes(32 + sizeof(std::pair<const std::string, SessionRoutePlan>)) +
         common::string_heap_bytes_of(id_bytes) + common::string_heap_bytes_of(profile_bytes) +
         2 * common::string_heap_bytes_of(label_bytes) +
         (waypoints > 0 ? common::heap_block_bytes(waypoints * sizeof(Waypoint)) : 0) +
         waypoints * common::string_heap_bytes_of(label_bytes);
}
// A plan with every text at today's limits: 13.1 kB; 250 of them 3.3 MB.
inline constexpr size_t max_route_plan_memory_bytes = route_plan_memory_bound(
    limits::max_session_id_bytes, limits::max_label_bytes, limits::max_plan_waypoints, limits::max_text_bytes);
static_assert(limits::max_stored_plans * max_route_plan_memory_bytes <= 3'300'000, "250 plans take 3.3 MB");

// Reading the state at start (request_limits.h has the budget). Every
// earlier version's reader took at most 256 MiB of text, so a larger file
// is beyond what any version wrote and read back: it is moved aside, and
// the writer never writes one. Each plan read counts at least as one of
// today's largest, which may come to replace it, and the plans read count
// at most 16 MB: 1,000 plans of 100 waypoints (the most earlier limits
// allowed, as did 100 plans of 1,000) with labels of up to 64 bytes and
// profiles of up to 2 kB, or 1,200 plans of any size up to today's
// largest; a file past that is moved
// aside. So the plans in memory never take more than 16 MB and 250 new
// plans (3.3 MB), and neither does the copy a write takes. The file is
// parsed as it is read: neither its text nor its tree is held; the tree of
// one plan while it is parsed takes at most 16 MB (the room of the
// writer's copy, which a start does not use yet), the rest of the file
// (the destination) at most 1 MB.
inline constexpr size_t max_navigation_state_bytes = size_t{256} << 20;
inline constexpr size_t max_navigation_state_memory_bytes = 16'000'000;
inline constexpr size_t max_route_plan_tree_bytes = 16'000'000;
inline constexpr size_t max_navigation_state_rest_tree_bytes = 1'000'000;
// The writer's text of a plan is at most six times its memory as counted
// (a text byte is at most "\u00XX"; a waypoint's 140 bytes of keys and
// numbers with up to 90 of a label kept in place cost its 48-byte slot; a
// plan counts at least 13.1 kB), so what the reader takes writes back.
static_assert(6 * (max_navigation_state_memory_bytes + limits::max_stored_plans * max_route_plan_memory_bytes) +
                      max_navigation_state_rest_tree_bytes <=
                  max_navigation_state_bytes,
              "every state the reader takes, with plans of today's limits added, writes back");

// `text` read as a state file under the strict rules above; the error names
// what is wrong and where ("missing field `profile` at route_plans[0]").
common::Result<NavigationState> parse_navigation_state(std::string_view text);

// The memory `plan` of `session_id` takes in the state, as counted above
// (at least max_route_plan_memory_bytes).
size_t route_plan_memory_bytes(const std::string& session_id, const SessionRoutePlan& plan);

// The state a streamed parse of the file builds (common/json_stream.h): the
// plans of "route_plans" taken one by one by route_plans_sink, which
// refuses one past max_navigation_state_memory_bytes ("more plans than its
// memory budget holds"), then the rest of the file by
// finish_navigation_state.
struct NavigationStateBuild {
  NavigationState state;
  size_t memory_bytes = 0;
};
common::JsonElementSink route_plans_sink(NavigationStateBuild& build);
common::Result<NavigationState> finish_navigation_state(const nlohmann::json& rest, NavigationStateBuild&& build);

// The bytes of the state file for `plans` and `destination`, handed to
// `out` one plan at a time. A plan left out for a coordinate that is not
// finite is logged at WARN. Fails only for a text that is not valid UTF-8.
common::Result<void> write_navigation_state_text(const SessionPlanMap& plans, const DestinationState& destination,
                                                 common::TextSink& out);
// The same as one string.
common::Result<std::string> serialize_navigation_state(const SessionPlanMap& plans,
                                                       const DestinationState& destination);

}  // namespace ostrane
