// The session store: the index of stopped sessions and their files in the
// telemetry directory, pruning, the service's queries (list, find, delete,
// storage statistics), and entry points for the recorder
// (telemetry_recorder.h) and start-up recovery (session_recovery.h).
//
// Surprises: a stop prunes (session_store_state.h) the oldest entries
// beyond limits::max_telemetry_sessions or the prune threshold, their files
// removed only once an index without them is on disk. The index is written
// outside the lock (session_index_writer.h); a change is answered once that
// write ended, with its error when it failed. A delete is whole or not at
// all. On a full disk, where removing last could never free it, an index
// write that fails for want of room is tried again once the files a prune
// or the delete chose are emptied. An index left unread at open is never
// replaced while the process runs: every index write fails, nothing is
// recovered or pruned by bytes, no chosen file is touched.
//
// Thread safety: every member may be called from any task. The state lives
// behind one asynchronous read-write lock that no file work holds: prunes'
// surveys of the directory and file removals run on the blocking pool
// between short holds, one at a time (an asynchronous mutex taken before
// the lock, never under it), by whoever awaits the stop or the write. The
// recorder calls the store holding its own lock; the store never calls it.
// Ownership: shared (open makes it) by the recorder, the service, the
// logger and each task nobody awaits; it owns its index writer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/runtime/async_mutex.h"
#include "ostrane/runtime/async_rw_lock.h"
#include "ostrane/telemetry/session_index_writer.h"
#include "ostrane/telemetry/session_store_state.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

struct SessionPage {
  std::vector<SessionMeta> sessions;  // newest first
  size_t total_count = 0;             // sessions in the whole index
};

struct StorageStats {
  uint64_t session_count = 0;
  int64_t total_bytes = 0;
  int64_t oldest_start_unix_ms = 0;  // 0 when the index is empty
};

class SessionStore : public std::enable_shared_from_this<SessionStore> {
 public:
  struct Options {
    std::string dir;
    int64_t prune_threshold_bytes = telemetry_prune_threshold_bytes;
    // Runs on the blocking pool before each index write (tests slow it down).
    std::function<void()> test_before_index_write;
  };
  // Creates the directory (with its parents), closes it and its files to
  // the server user, removes temporary files of interrupted writes, reads
  // the index and notes unindexed session files. Errors: "create telemetry
  // dir" over its cause.
  static common::Result<std::shared_ptr<SessionStore>> open(Options options);

  // `index_unread`: why the index was left unread at open (empty: it was read).
  SessionStore(SessionStoreState state, std::function<void()> test_before_index_write, std::string index_unread);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  const std::string& dir() const { return dir_; }

  // REQUIRES the caller to await each call at once (references are read late).

  // `max_results` below 1 means 50; a negative `offset` means 0.
  asio::awaitable<SessionPage> list_sessions(int32_t max_results, int32_t offset);
  // The first index entry with `session_id`.
  asio::awaitable<std::optional<SessionMeta>> find_session(const std::string& session_id);
  // Deletes the first index entry with the id that no other delete has
  // taken: an index without it is written (on a full disk, after its file
  // is emptied), then its file is removed, then the entry and its id go.
  // False when the index has none. A failed index write answers its error,
  // a file that cannot be removed "delete <file name>" over its cause with
  // an ERROR; either way the session stays listed, and in the index.
  asio::awaitable<common::Result<bool>> delete_session(const std::string& session_id);
  asio::awaitable<StorageStats> storage_stats();

  // For the recorder. Whether a new session must not take `session_id`: an
  // index entry has it, or its pruned file is still to be removed.
  asio::awaitable<bool> id_in_use(const std::string& session_id);
  // Appends `meta` (under the recorder's lock); settle_stop follows.
  asio::awaitable<void> add_stopped(const SessionMeta& meta);
  // Prunes after the stop of `session_id` (never it, nor a session stopped
  // after it) and completes once the index is written (index_written).
  asio::awaitable<common::Result<void>> settle_stop(const std::string& session_id);
  // settle_stop on `executor` without anyone waiting.
  void settle_stop_in_background(const asio::any_io_executor& executor, std::string session_id);
  // Replaces label and tags of the first index entry with the id; the index
  // version to wait for, none when the index has no such entry.
  asio::awaitable<std::optional<uint64_t>> relabel(const std::string& session_id, const std::string& label,
                                                   const std::vector<std::string>& tags);
  // Has the index of `version` written on `executor` without anyone waiting.
  void write_index_in_background(const asio::any_io_executor& executor, uint64_t version);
  // Completes once the index of `version` (or newer) is written and the
  // pruned files it no longer names are removed, or with the error of the
  // write that had it; without a version, for every change made so far. A
  // write that fails for want of room is tried again once the files chosen
  // to go (by prunes, and by the delete of `deleting_ticket`) are emptied.
  asio::awaitable<common::Result<void>> index_written(uint64_t version, uint64_t deleting_ticket = 0);
  asio::awaitable<common::Result<void>> index_written();

  // For start-up recovery alone, once per store: the ids open() found
  // unindexed, oldest first; sessions stopped until end_recovery are noted.
  asio::awaitable<std::vector<std::string>> begin_recovery();
  struct Recovered {
    bool indexed = false;         // false: the session limit is reached
    uint64_t offered_version = 0;  // of the index offered, when asked to
  };
  // Indexes a recovered session before the first one recovered or stopped
  // since begin_recovery (or at the end); with `offer`, offers the index.
  asio::awaitable<Recovered> add_recovered(SessionMeta meta, bool offer);
  // Ends the recovery and offers the index; the version to wait for.
  asio::awaitable<uint64_t> end_recovery();

 private:
  uint64_t offer_index();  // without the entries being deleted; REQUIRES the write lock
  // The second half of delete_session of `id`, once the index write of its
  // `ticket` ended with `written`.
  asio::awaitable<common::Result<bool>> finish_delete(const std::string& id, uint64_t ticket,
                                                      common::Result<void> written);
  // The prune after a stop; the index version to wait for.
  asio::awaitable<uint64_t> prune_after_stop(const std::string& session_id);
  // Removes the pruned files the index on disk no longer names.
  asio::awaitable<void> remove_unnamed_pruned_files();
  // Empties the files chosen to go (files_to_empty); whether any held bytes.
  asio::awaitable<bool> empty_going_files(uint64_t deleting_ticket);

  const std::string dir_;
  const std::shared_ptr<SessionIndexWriter> index_writer_;
  runtime::AsyncMutex file_turn_;  // held by the one prune survey or file removal under way
  runtime::AsyncRwLock lock_;
  SessionStoreState state_;  // guarded by lock_
};

}  // namespace ostrane
