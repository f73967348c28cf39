// AdminManager: the one owner of the administration state: the admin data
// directory with its artifact directory and artifact store file, and the
// in-memory table of admin jobs (import and deploy programs run as child
// processes; job_runner.h runs them).
//
// Jobs live only in memory and are never removed while the process runs.
// A job id is "job-<unix seconds>-<n>", n counting accepted jobs from 1; a
// refused request takes no number. Records change only under the job-table
// lock, and a final status ("succeeded", "failed", "cancelled") never
// changes again: a runner that finds its job cancelled records nothing.
// Cancelling does not signal the child; its output keeps arriving in the
// log until it ends (or is cut, as for any job, job_output_grace after the
// exit), and it is still reaped.
//
// Thread safety: every member may be called from any thread or task at
// once. Two plain mutexes, none held across a suspension, taken in the
// order running jobs, then jobs; most operations take one at a time. The
// store lock (asynchronous) covers the artifact store file and the
// active-artifact pointer file, is held only over their reads and writes
// (never across a graph load) and is never taken by the job operations.
// Ownership: start-up creates one manager behind a std::shared_ptr; every
// runner and output reader keeps the manager alive while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/admin/artifact_slots.h"
#include "ostrane/admin/artifact_store.h"
#include "ostrane/admin/job_command.h"
#include "ostrane/runtime/async_mutex.h"

namespace ostrane::admin {

// The confirmation word of the destructive actions, compared exactly.
inline constexpr std::string_view confirmation_word = "PROCEED";

// Log levels of a job's log.
inline constexpr std::string_view job_log_info = "info";
inline constexpr std::string_view job_log_warn = "warn";
inline constexpr std::string_view job_log_error = "error";

// append_log keeps this many entries and cuts messages to this many bytes.
inline constexpr size_t job_log_max_entries = 5000;
inline constexpr size_t job_log_message_limit = 1500;

struct JobLogEntry {
  std::string level;  // job_log_info, job_log_warn or job_log_error
  std::string message;
  int64_t timestamp_unix = 0;

  bool operator==(const JobLogEntry&) const = default;
};

struct JobRecord {
  std::string job_id;
  std::string job_type;
  std::string status;  // "queued", "running", "succeeded", "failed", "cancelled"
  std::string requested_by;
  std::string message;  // the failure text once the job has failed
  std::deque<JobLogEntry> logs;  // oldest first
  int64_t created_at_unix = 0;
  int64_t started_at_unix = 0;   // 0 until the runner starts
  int64_t finished_at_unix = 0;  // 0 until the job ends or is cancelled
  int32_t exit_code = -1;        // the process's exit status once known
};

// Whole seconds since the Unix epoch, 0 before it.
int64_t unix_now();

// `text` when at most `limit` bytes long, else its longest prefix of at most
// `limit` bytes ending on a UTF-8 character boundary, followed by "...".
std::string truncate(std::string_view text, size_t limit);

// The shared flag by which CancelJob stops a job's runner.
struct RunnerControl {
  std::atomic<bool> cancelled{false};
};

class AdminManager : public std::enable_shared_from_this<AdminManager> {
 public:
  // Reads ADMIN_DATA_DIR ("admin_data" when unset), creates the artifact
  // directory with its parents and, when no store file exists, the empty
  // store, created exclusively and written durably (an existing file of
  // that name is never replaced, read or checked). Errors: "Failed to
  // create admin artifact directory <dir>" or "Failed to initialize
  // <store path>", over the cause. Blocks on the disk.
  static common::Result<std::shared_ptr<AdminManager>> create();

  AdminManager(const AdminManager&) = delete;
  AdminManager& operator=(const AdminManager&) = delete;

  const std::string& data_dir() const { return data_dir_; }
  const std::string& artifacts_dir() const { return artifacts_dir_; }
  const std::string& store_path() const { return store_path_; }

  // --- Job table ----------------------------------------------------------
  // Checks the type, then the confirmation word (for "import_osm" and
  // "deploy_ostrane"), records the job as "queued" and starts its runner on
  // `executor`. Returns the job id, or the refusal text as the error
  // ("Unsupported job type '…'", "Confirm token required: use PROCEED").
  common::Result<std::string> start_job(std::string job_type, std::string requested_by, JobParameters parameters,
                                        std::string_view confirm_token, const asio::any_io_executor& executor);
  // Cancels a queued or running job whose runner has not ended: true; false
  // for an unknown or finished job. Sets the status "cancelled" and logs
  // "Job cancelled by operator".
  bool cancel_job(const std::string& job_id);
  // A copy of the job's record.
  std::optional<JobRecord> get_job(const std::string& job_id) const;
  // Copies of the newest records without their logs, newest first: at most
  // 100 for `max_results` 0, at most 1000 for any larger value above 1000.
  std::vector<JobRecord> list_jobs(uint32_t max_results) const;

  // --- Record changes made by the runner and its output readers ------------
  // Appends entries with `level`, each message cut by truncate(), then
  // keeps the newest job_log_max_entries. A job without a record is skipped.
  void append_log(const std::string& job_id, std::string_view level, std::string message);
  void append_log_lines(const std::string& job_id, std::string_view level, std::vector<std::string> messages);
  // "queued" becomes "running" with its start time and "Job started";
  // false (nothing changed) when the job is no longer queued.
  bool mark_running(const std::string& job_id);
  // While the job is "running": append_log; otherwise nothing. True when
  // appended.
  bool append_log_if_running(const std::string& job_id, std::string_view level, std::string message);
  // While "running": records the exit ("succeeded" for status 0, else
  // "failed" with "Command failed with exit code <code>").
  void finish_job(const std::string& job_id, bool exited_normally, int32_t exit_code);
  // While "running": "failed" with `text` as message and "error" entry.
  void fail_job(const std::string& job_id, const std::string& text);
  // Removes the runner's entry from the running table.
  void remove_running(const std::string& job_id);

  // --- Graph artifact store (admin_manager_artifacts.cc) -------------------
  // Every read of the store or pointer file takes the store lock for the read;
  // every read-modify-write holds it from the read to the end of the write;
  // it is never held across a graph load. Files are written durably; the
  // pointer is written before the store. Errors carry the reply texts
  // ("Failed to read|parse|write <store path>", "Artifact '<id>' not
  // found", ...). References passed in must outlive the returned awaitable.

  asio::awaitable<common::Result<ArtifactStore>> read_artifact_store();
  // The memory of the store's records as last read or written (0 before
  // the first), which bounds a list of them: known without the lock, so a
  // caller can make room before it reads.
  size_t artifact_store_memory_bytes() const { return store_memory_bytes_.load(std::memory_order_relaxed); }
  // Replaces any record with the same id, keeps the list stable-sorted by
  // created_at_unix and rewrites the store. A store with no room for the
  // record (artifact_slots.h) is refused and left as it is.
  asio::awaitable<common::Result<void>> upsert_artifact(const GraphArtifactMeta& record);
  // Checks (blank id, empty data, digest, single file name, room in the
  // store), writes the file as "<id>-<file name>" and records it "pending".
  asio::awaitable<common::Result<GraphArtifactMeta>> upload_graph_artifact(const std::string& artifact_id,
                                                                           const std::string& file_name,
                                                                           const std::string& channel,
                                                                           const std::string& file_data,
                                                                           const std::string& sha256_hex);
  // Copies a file on this machine to "<id>-routing_graph.bin" and records
  // it with the copy's digest, once the store has room for it. The copy
  // and digest run on the blocking pool.
  asio::awaitable<common::Result<GraphArtifactMeta>> register_graph_artifact(const std::string& artifact_id,
                                                                             const std::string& source_path,
                                                                             const std::string& channel);
  // The first record with `active` true, if any.
  asio::awaitable<common::Result<std::optional<GraphArtifactMeta>>> active_artifact_meta();
  // Its id, or "" when none is active.
  asio::awaitable<common::Result<std::string>> active_artifact_id();
  // The file's digest against the stored one (computed on the blocking pool).
  asio::awaitable<common::Result<void>> verify_artifact_integrity(const std::string& artifact_id);
  // Marks `artifact_id` active ("active"), every other record inactive, and
  // points the pointer file at it. The record as written.
  asio::awaitable<common::Result<GraphArtifactMeta>> activate_artifact(const std::string& artifact_id);
  // As activate_artifact, but the records that were active become
  // "rolled_back" and the others stay as they are.
  asio::awaitable<common::Result<GraphArtifactMeta>> rollback_to_artifact(const std::string& artifact_id);
  // The pointer file's text under the store lock (read_active_pointer).
  asio::awaitable<common::Result<std::optional<std::string>>> read_pointer_file();

 private:
  AdminManager(std::string data_dir, std::string artifacts_dir, std::string store_path);

  // REQUIRES: store_lock_ held.
  common::Result<ArtifactStore> read_store_locked() const;
  common::Result<void> write_store_locked(const ArtifactStore& store) const;
  // A slot in the store for `record`, held until its upsert ends; the
  // refusal when the store has no room for it (artifact_slots.h).
  asio::awaitable<common::Result<ArtifactSlots::Held>> hold_store_slot(const GraphArtifactMeta& record);
  // Sets the flags of one activation or rollback, writes pointer and store.
  asio::awaitable<common::Result<GraphArtifactMeta>> switch_active(const std::string& artifact_id, bool rollback);

  // REQUIRES: jobs_mu_ held. The record when its status is `status`.
  JobRecord* find_with_status(const std::string& job_id, std::string_view status);

  const std::string data_dir_;
  const std::string artifacts_dir_;
  const std::string store_path_;

  std::atomic<uint64_t> next_job_id_{1};

  runtime::AsyncMutex store_lock_;
  ArtifactSlots store_slots_;  // provides its own synchronization
  mutable std::atomic<size_t> store_memory_bytes_{0};  // set under store_lock_

  // Lock order: running_mu_, then jobs_mu_.
  std::mutex running_mu_;
  std::unordered_map<std::string, std::shared_ptr<RunnerControl>> running_jobs_;  // guarded by running_mu_

  mutable std::mutex jobs_mu_;
  std::unordered_map<std::string, JobRecord> jobs_;  // guarded by jobs_mu_
  std::vector<std::string> job_order_;               // guarded by jobs_mu_; oldest first
};

}  // namespace ostrane::admin
