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
// coroutine. Writes of the process go through one writer, one at a time on
// the blocking pool; a sequence number taken when a snapshot starts lets
// the newest snapshot win and older queued ones be skipped. Log target
// "ostrane::nav_persistence".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/runtime_state.h"

namespace ostrane {

inline constexpr const char* nav_persistence_log_target = "ostrane::nav_persistence";

using SessionPlanMap = std::map<std::string, SessionRoutePlan>;

// What the state file holds.
struct NavigationState {
  SessionPlanMap plans;
  DestinationState destination;
};

// OSTRANE_STATE_DIR exactly as set (not trimmed; empty means the working
// directory), or "ostrane-state" when it is unset or not valid UTF-8. Read
// anew at every call; creates nothing. Shared with the trip-meter store.
std::string state_dir();

// `state_dir()` joined with "navigation_session.json".
std::string navigation_state_path();

// The state of the file: empty when it is missing, unreadable, not a
// regular file or not UTF-8 (nothing logged), or when it does not parse
// (WARN "Failed to parse navigation persistence <path>: <reason>"). Logs
// INFO "Restored navigation persistence: …" when it restored a plan or the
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

// Copies the plans under their lock, then the destination under its lock
// (never both held; the caller must hold neither), queues the write on the
// blocking pool and completes without waiting for it. A failed write is
// logged at WARN "Failed to persist navigation state: <reason>"; the state
// in memory is never touched. `plans` and `destination` need only outlive
// the await.
asio::awaitable<void> persist_runtime_navigation_async(SessionPlans& plans, Destination& destination);

// Files written by this process so far (skipped snapshots not counted).
uint64_t test_navigation_state_write_count();
// Blocks until every queued write has ended.
void test_wait_for_navigation_writes();

}  // namespace ostrane
