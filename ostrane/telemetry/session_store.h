// The session store: the index of stopped sessions ("sessions.json") and
// their files in the telemetry directory, pruning, start-up recovery, and
// the service's queries (list, find, delete, storage statistics). The
// recorder (telemetry_recorder.h) hands each stopped session to it.
//
// Surprises: adding a stopped session prunes: while the index holds more
// than limits::max_telemetry_sessions entries, or the directory more than
// the prune threshold (nine tenths of the storage budget), the oldest
// indexed session's file is deleted and its entry dropped; a file that
// cannot be deleted (other than one already gone) keeps its entry, logs a
// WARN and ends the pass. The active session is not in the index and so is
// never pruned. The index is written outside the store's lock by its
// SessionIndexWriter; the calls that change it hand back the version to
// wait for, and the service's answers come once that write ended. Opening
// the store indexes the session files a power cut left unindexed.
//
// Thread safety: every member may be called from any task. The state lives
// behind one asynchronous read-write lock, and file work on it (deleting,
// summing the directory) is done while holding it. The store never calls
// the recorder; the recorder calls the store while holding its own lock, so
// the order recorder lock, then store lock, holds by construction.
// Ownership: shared through std::shared_ptr by the recorder, the service
// and the logger; the store owns its index writer.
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
#include "ostrane/runtime/async_rw_lock.h"
#include "ostrane/telemetry/session_index_writer.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

inline constexpr int64_t telemetry_storage_budget_bytes = 193'273'528'320;   // 180 GiB
inline constexpr int64_t telemetry_prune_threshold_bytes = 173'946'175'488;  // 162 GiB

// The store's state. REQUIRES for every member: the store's write lock held
// (or, for reads, its read lock).
struct SessionStoreState {
  std::string dir;
  SessionIndex sessions;       // stop order, oldest first
  std::vector<std::string> orphan_ids;  // found by open, taken by recover_orphans
  uint64_t index_version = 0;  // counts the changes of `sessions` (mark_index_changed)
  int64_t prune_threshold_bytes = telemetry_prune_threshold_bytes;

  // Notes that `sessions` changed: the store has the index written.
  void mark_index_changed() { ++index_version; }
  // Rewrites "sessions.json" now, blocking; the error "write sessions.json"
  // over its cause.
  common::Result<void> save_index() const;
};

// The ids of the session files in `dir` that no entry of `indexed` names,
// oldest first: a power cut ends the process while a session records, and
// its file would otherwise never be listed. Only regular files (a link is
// not followed) named exactly as the recorder names them are taken
// (session_file_name.h). Reads the directory only.
std::vector<std::string> find_orphaned_session_files(const std::string& dir, const SessionIndex& indexed);

// Session `id` of `dir` rebuilt from its records as a stopped session: start
// and end are the first and last record's times, the label "Recovered" (the
// one given at the start is not kept on disk), a charging session when the
// first record says the car was charging. The file is a recording when its
// first record is well formed and agrees with the id's second; the first
// record that is not well formed ends what is read, as does a partial last
// record; times may step back or forward (session_record_check.h). None,
// with a WARN, for a file that is not a regular one or not a recording: it
// stays unindexed.
std::optional<SessionMeta> recover_session(const std::string& dir, const std::string& id);

// Sum of the sizes of the entries directly in `dir`, links and
// subdirectories as themselves (lstat); 0 for an unreadable directory.
int64_t dir_total_bytes(const std::string& dir);

// Prunes the oldest sessions while the index holds more than the session
// limit or the directory is above the threshold, then marks the index
// changed in any case.
void prune_old_sessions(SessionStoreState& state);

struct SessionPage {
  std::vector<SessionMeta> sessions;  // newest first
  size_t total_count = 0;             // sessions in the whole index
};

struct StorageStats {
  uint64_t session_count = 0;
  int64_t total_bytes = 0;
  int64_t oldest_start_unix_ms = 0;  // 0 when the index is empty
};

class SessionStore {
 public:
  struct Options {
    std::string dir;
    int64_t prune_threshold_bytes = telemetry_prune_threshold_bytes;
    // Runs on the blocking pool before each index write (tests slow it down).
    std::function<void()> test_before_index_write;
    // Runs on the blocking pool before recover_orphans reads each file,
    // given its session id (tests hold recovery back with it).
    std::function<void(const std::string&)> test_before_recovery;
  };
  // Creates the directory (with its parents) and closes it and its files
  // to the server user, removes the temporary files of interrupted writes,
  // reads the index and notes the session files a power cut left
  // unindexed (recover_orphans indexes them). Errors: "create telemetry
  // dir" or "read sessions.json", each over its cause.
  static common::Result<std::shared_ptr<SessionStore>> open(Options options);

  // Indexes the session files open() found unindexed, reading them one at a
  // time on the blocking pool, newest first: spawned once the store serves
  // calls, so that start-up never waits for hours of recorded drive. Each
  // recovered session is listed as soon as its file is read (a slow file
  // holds back none read before it), placed before those recovered from
  // newer files; the index file is written in batches and once more at the
  // end, which this waits for. Sessions are recovered only while the index
  // holds fewer than limits::max_telemetry_sessions entries; the older
  // files stay unindexed on disk (a WARN says how many).
  asio::awaitable<void> recover_orphans();

  SessionStore(SessionStoreState state, std::function<void()> test_before_index_write,
               std::function<void(const std::string&)> test_before_recovery);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  const std::string& dir() const { return dir_; }

  // Reference parameters are read before the first suspension's end is
  // relied on: REQUIRES the caller to await the call at once.

  // `max_results` below 1 means 50; a negative `offset` means 0.
  asio::awaitable<SessionPage> list_sessions(int32_t max_results, int32_t offset);
  // The first index entry with `session_id`.
  asio::awaitable<std::optional<SessionMeta>> find_session(const std::string& session_id);
  // Deletes the first index entry with the id and its file, answering once
  // the index is written; false when the index has none. The id stays in
  // use (id_in_use) until an index without the entry is written: a session
  // that took it sooner could, after a kill, find the old entry back on
  // disk naming its file.
  asio::awaitable<bool> delete_session(const std::string& session_id);
  asio::awaitable<StorageStats> storage_stats();

  // For the recorder. Whether a new session must not take `session_id`: an
  // index entry has it, or its delete is not yet written.
  asio::awaitable<bool> id_in_use(const std::string& session_id);
  // Appends `meta` to the index and prunes; the index version to wait for.
  asio::awaitable<uint64_t> add_stopped(const SessionMeta& meta);
  // Replaces label and tags of the first index entry with the id; the index
  // version to wait for, none when the index has no such entry.
  asio::awaitable<std::optional<uint64_t>> relabel(const std::string& session_id, const std::string& label,
                                                   const std::vector<std::string>& tags);
  // Has the index of `version` written on `executor` without anyone waiting.
  void write_index_in_background(const asio::any_io_executor& executor, uint64_t version);
  // Completes once the index of `version` (or newer) is written, or its
  // write failed; without a version, once every change made so far is.
  asio::awaitable<void> index_written(uint64_t version);
  asio::awaitable<void> index_written();

 private:
  // A delete whose index is not yet written: the first written index of
  // `index_version` or newer no longer names the id.
  struct PendingDelete {
    std::string session_id;
    uint64_t index_version = 0;
  };

  // Offers the index to the writer. REQUIRES the write lock.
  uint64_t offer_index();

  const std::string dir_;
  const std::shared_ptr<SessionIndexWriter> index_writer_;
  const std::function<void(const std::string&)> test_before_recovery_;
  runtime::AsyncRwLock lock_;
  SessionStoreState state_;                    // guarded by lock_
  std::vector<PendingDelete> pending_deletes_;  // guarded by lock_; oldest first
};

}  // namespace ostrane
