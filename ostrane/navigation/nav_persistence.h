// The navigation state file: the session route plans and the destination,
// kept in "navigation_session.json" in the state directory so that they
// survive a restart.
//
// The file is read once at start-up (`load_navigation_state`, which never
// fails: a missing or unusable file gives the empty state) and rewritten in
// full after every change (`persist_runtime_navigation_async`). The reader
// is strict: a key given twice, a missing required key, null or a value of
// the wrong type rejects the whole file, destination included; unknown keys
// are ignored. The writer gives the pretty form (two-space indent, keys in
// their fixed order, plans sorted by session id in byte order, no final
// line feed) with every number in its shortest form that reads back exactly.
//
// Surprises: a plan without a start or an end is not written, and neither
// is a plan with a coordinate that is not finite (the strict reader would
// refuse the whole file over it; a WARN says so). A destination coordinate
// that is not finite is written as null, which loses only the destination.
// Writes replace the file durably (unique temporary sibling, fsync, rename,
// directory fsync); a failed write leaves the old file and is only logged.
// The cached route coordinates of a plan are never written.
//
// Thread safety: every function may be called from any thread or
// coroutine. The state file has one writer per process: one turn at a time
// copies the state (on the runtime) and writes it (on the blocking pool);
// the changes made during a turn are all in the next turn's copy. So two
// writes never overlap and an older copy never follows a newer one. Log
// target "ostrane::nav_persistence".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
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
// The state file with every limit reached, as the memory budget counts it
// (request_limits.h): 18.2 MB.
inline constexpr size_t navigation_state_bytes_at_limits =
    200 + (40 + 6 * limits::max_label_bytes) + limits::max_stored_plans * max_plan_record_bytes;
static_assert(navigation_state_bytes_at_limits <= 18'200'000, "the memory budget counts the state at 18.2 MB");
// Its reader takes limits::state_file_limit of it: 20.5 MB.
static_assert(limits::state_file_limit(navigation_state_bytes_at_limits) <= 20'500'000, "the budget reads 20.5 MB");
// The tree of values its reader builds of that file (as common/json_reader.h
// counts it; the texts unescaped take less than their escaped text) is
// under 6.1 MB, and the reader is given an eighth more: a file whose tree
// would pass that (one the server did not write, a few bytes a value) is
// refused as it is parsed. So reading the file at start holds at most its
// text, the tree and the state made of it, which takes less than the tree:
// 20.5 + 6.9 + 6.9 = 34.2 MB, inside the state's row of the budget.
inline constexpr size_t navigation_state_tree_bytes_at_limits = 6'100'000;
inline constexpr size_t max_navigation_state_tree_bytes =
    limits::state_file_limit(navigation_state_tree_bytes_at_limits);

// `state_dir()` joined with "navigation_session.json".
std::string navigation_state_path();

// The state of the file: empty when it is missing (nothing logged), and
// when it cannot be read (state_file_aside.h: not a regular file, a link,
// no permission, larger than its row of the budget allows, not UTF-8) or
// does not parse (first WARN "Failed to parse navigation persistence
// <path>: <reason>"): then the entry is moved aside with an ERROR line, so
// that later writes succeed. A read that fails for a passing cause (EIO,
// EMFILE, ...) leaves the file in place with an ERROR line. Logs INFO
// "Restored navigation persistence: …" when it restored a plan or the
// destination.
NavigationState load_navigation_state();

// `text` read as a state file under the strict rules above; the error names
// what is wrong and where ("missing field `profile` at route_plans[0]").
common::Result<NavigationState> parse_navigation_state(std::string_view text);

// The bytes of the state file for `plans` and `destination`. A plan left
// out for a coordinate that is not finite is logged at WARN. Fails only for
// a text that is not valid UTF-8.
common::Result<std::string> serialize_navigation_state(const SessionPlanMap& plans,
                                                       const DestinationState& destination);

// Creates the state directory with its parents and replaces the state file
// durably. Blocking: call it on the blocking pool only.
common::Result<void> persist_navigation_state(const SessionPlanMap& plans, const DestinationState& destination);

// Asks for the state to be written and completes at once, reporting
// nothing: a copy of the plans (under their lock), then of the destination
// (under its lock), never both held, is taken on the caller's runtime after
// this call, then written on the blocking pool. The caller must hold
// neither lock. A failed write is logged at WARN "Failed to persist
// navigation state: <reason>"; the state in memory is never touched.
asio::awaitable<void> persist_runtime_navigation_async(const std::shared_ptr<SessionPlans>& plans,
                                                       const std::shared_ptr<Destination>& destination);

// Files written by this process so far.
uint64_t test_navigation_state_write_count();
// Blocks until every asked-for copy is taken and written (or failed).
// Call it before the runtime that took the request goes away.
void test_wait_for_navigation_writes();

}  // namespace ostrane
