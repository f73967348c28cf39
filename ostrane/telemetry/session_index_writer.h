// Writes the session index ("sessions.json") outside the session store's
// lock: the store offers a copy of its entry list (pointers only, so
// microseconds even at the session limit) with each change, and the writer
// writes the newest copy on the blocking pool, one write at a time, so a
// burst of changes leaves at most one write pending and the newest copy
// always lands last. What a kill leaves is the previous or the new index,
// whole (the write is durable: unique temporary sibling, fsync, rename,
// directory fsync).
//
// Surprises: a failed write is logged at WARN and counts as done (but not
// as saved); a waiter for a version is answered by any write of that
// version or a newer one.
//
// Thread safety: every member may be called from any task; offer()
// REQUIRES the store's write lock, so that copies are offered in the order
// of the changes. The writer holds no lock of the store while it writes.
// Ownership: the store owns the writer through std::shared_ptr; a write
// spawned without a waiter keeps it alive.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "ostrane/runtime/async_mutex.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

class SessionIndexWriter {
 public:
  // `test_before_write` (may be empty) runs on the blocking pool before each
  // write (tests slow it down).
  SessionIndexWriter(std::string dir, std::function<void()> test_before_write);

  // Takes a copy of `sessions` when `version` differs from the last offer.
  // Returns the version that written() waits for.
  uint64_t offer(const SessionIndex& sessions, uint64_t version);
  // Completes once a copy of `version` or newer has been written (or its
  // write failed). A copy offered while a write runs is written after it.
  asio::awaitable<void> written(uint64_t version);
  // The version of the newest copy offered.
  uint64_t newest_version();
  // The version of the newest copy whose write succeeded (0 before any):
  // what the file holds now.
  uint64_t saved_version();

 private:
  const std::string dir_;
  const std::function<void()> test_before_write_;
  runtime::AsyncMutex turn_;  // held by the one write under way
  std::mutex mu_;
  uint64_t newest_version_ = 0;   // guarded by mu_
  SessionIndex newest_;           // guarded by mu_; empty once written
  uint64_t written_version_ = 0;  // guarded by mu_; written or failed
  uint64_t saved_version_ = 0;    // guarded by mu_; written
};

}  // namespace ostrane
