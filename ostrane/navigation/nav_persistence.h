// The navigation state file: the session route plans and the destination,
// kept in "navigation_session.json" in the state directory so that they
// survive a restart.
//
// The file is read once at start-up (`load_navigation_state`, which never
// fails: a missing or unusable file gives the empty state) and rewritten in
// full after every change (`persist_runtime_navigation_async`); its format
// and bounds are nav_persistence_format.h's. The reader is strict: a key given twice, a missing required key, null or a value of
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
// The file's format, which the callers of the persistence share.
#include "ostrane/navigation/nav_persistence_format.h"
#include "ostrane/routing/runtime_state.h"

namespace ostrane {

// `state_dir()` joined with "navigation_session.json".
std::string navigation_state_path();

// The state of the file: empty when it is missing (nothing logged), and
// when it cannot be read (state_file_aside.h: not a regular file, a link,
// no permission, larger than 256 MiB, not UTF-8) or does not parse, or
// holds more than its reader may build (nav_persistence_format.h; first
// WARN "Failed to parse navigation persistence <path>: <reason>"): then
// the entry is moved aside with an ERROR line, so that later writes
// succeed. The plans are built as the file is parsed, one plan's tree at
// a time, and the file is written as its text is made. A read that fails for a passing cause (EIO,
// EMFILE, ...) leaves the file in place with an ERROR line. Logs INFO
// "Restored navigation persistence: …" when it restored a plan or the
// destination.
NavigationState load_navigation_state();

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
