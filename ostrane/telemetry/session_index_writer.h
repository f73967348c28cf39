// Writes the session index (telemetry_file_names.h) outside the session store's
// lock: the store offers a copy of its entry list (pointers only, so
// microseconds even at the session limit) with each change, and the writer
// writes the newest copy on the blocking pool, one write at a time, so a
// burst of changes leaves at most one write pending and the newest copy
// always lands last. What a kill leaves is the previous or the new index,
// whole (the write is durable: unique temporary sibling, fsync, rename,
// directory fsync).
//
// Surprises: a failed write is logged at ERROR and counts as done (but not
// as saved): its waiters get its error, and whether it failed for want of
// room (the store then frees what is chosen to go, and offers again). A
// waiter for a version is answered by any write of that version or a newer
// one. A writer made to keep the file (an index left unread at start) fails
// every write without touching it.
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

#include "common/error.h"

#include <asio/awaitable.hpp>

#include "ostrane/runtime/async_mutex.h"
#include "ostrane/telemetry/telemetry_files.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

// The end of a wait for a version: success, or the error of the write that
// had it (write_session_index_context over its cause) and whether that
// write failed for want of room.
struct IndexWritten {
  common::Result<void> result;
  bool out_of_space = false;
};

class SessionIndexWriter {
 public:
  // `test_before_write` (may be empty) runs on the blocking pool before each
  // write (tests slow it down). With `keep_file` (why the file must stay as
  // it is), every write fails with it as its cause.
  SessionIndexWriter(std::string dir, std::function<void()> test_before_write, std::string keep_file = {});

  // Takes a copy of `sessions` when `version` differs from the last offer.
  // Returns the version that written() waits for.
  uint64_t offer(const SessionIndex& sessions, uint64_t version);
  // Completes once a copy of `version` or newer has been written, or failed
  // to be. A copy offered while a write runs is written after it.
  asio::awaitable<IndexWritten> written(uint64_t version);
  // The version of the newest copy offered.
  uint64_t newest_version();
  // The version of the newest copy whose write succeeded (0 before any):
  // what the file holds now.
  uint64_t saved_version();

 private:
  const std::string dir_;
  const std::function<void()> test_before_write_;
  const std::string keep_file_;
  runtime::AsyncMutex turn_;  // held by the one write under way
  std::mutex mu_;
  uint64_t newest_version_ = 0;   // guarded by mu_
  SessionIndex newest_;           // guarded by mu_; empty once written
  uint64_t written_version_ = 0;  // guarded by mu_; written or failed
  uint64_t saved_version_ = 0;    // guarded by mu_; written
  SessionIndexWriteFailure last_failure_{common::Error("")};  // guarded by mu_; of the newest failed write
};

}  // namespace ostrane
