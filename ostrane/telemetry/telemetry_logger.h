// The telemetry logger: records driving and charging sessions into session
// files of 96-byte records (telemetry_logger_format.h), ten per second, and
// keeps the session index and the automatic-recording setting.
//
// The recorder task ticks every 100 ms on a fixed-rate schedule (the first
// tick at once; ticks that fell due while one ran late follow back to back).
// A tick copies the vehicle snapshot, then the latest GPS fix, each lock
// released before the next is taken, then holds the state's write lock to
// the end: with automatic recording on and a snapshot present it starts a
// "Charging" or "Auto" session or stops the active one, and with a session
// active it appends one record. A tick that stops a session starts none.
//
// Stopping a session appends its entry to the index and then prunes: while
// the index holds more than limits::max_telemetry_sessions entries, or the
// directory more than the prune threshold (nine tenths of the storage
// budget), the oldest indexed session's file is deleted and its entry
// dropped; a file that cannot be deleted (other than one already gone)
// keeps its entry, logs a WARN and ends the pass. The active session is
// never pruned. Index and setting writes are durable (unique temporary
// sibling, fsync, rename, directory fsync). Session ids are the start
// second in UTC ("%Y%m%dT%H%M%S"); when that id is taken (its file exists,
// or the index or the active session holds it) the next second is tried,
// so two sessions never share an id or a file. Session files are created
// exclusively and close-on-exec.
//
// The index is written outside the state's lock (up to 256 MiB at its
// limits, seconds on the car): a change takes a copy of the entry list
// under the lock (pointers only) and the index writer writes the newest
// copy on the blocking pool, one write at a time, so a burst of changes
// leaves at most one write pending and the newest copy always lands last.
// StopSession, DeleteSession and UpdateSessionLabel answer once a write
// holding their change has ended (or failed); the recorder never waits.
// What a kill leaves is the previous or the new index, whole.
//
// Thread safety: every member may be called from any task. The state lives
// behind one asynchronous read-write lock; file work on it (appending a
// record, summing and pruning the directory) is done while holding it, so
// ticks and state-changing calls run one at a time; only the index is
// written outside it.
// Log target "ostrane::telemetry_logger".
//
// Ownership: the logger is shared through std::shared_ptr by the start-up
// routine, the recorder task and the service; it shares the snapshot slot
// and the GPS store with their other holders.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/file.h"
#include "ostrane/runtime/async_mutex.h"
#include "ostrane/runtime/async_rw_lock.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace esp32can_client {
struct VehicleState;
}

namespace ostrane {

class Esp32SnapshotSlot;
class GpsStore;
struct GpsFix;

inline constexpr const char* telemetry_log_target = "ostrane::telemetry_logger";
inline constexpr const char* default_telemetry_dir = "/data/trevolan/telemetry";
inline constexpr int64_t telemetry_storage_budget_bytes = 193'273'528'320;  // 180 GiB
inline constexpr int64_t telemetry_prune_threshold_bytes = 173'946'175'488;  // 162 GiB
inline constexpr std::chrono::milliseconds telemetry_tick_period{100};

// `TELEMETRY_DIR` as given (an empty value is the working directory), or
// the default when unset or not valid UTF-8.
std::string telemetry_dir();

// Unix milliseconds, UTC.
using UnixMsClock = std::function<int64_t()>;

struct TelemetryLoggerOptions {
  std::string dir;
  UnixMsClock clock = common::unix_now_ms;  // read by ticks and session starts and stops
  int64_t prune_threshold_bytes = telemetry_prune_threshold_bytes;
  // Runs on the blocking pool before each index write (tests slow it down).
  std::function<void()> test_before_index_write;
};

struct GradeSample {
  double odometer_km = 0.0;
  float gps_alt_m = 0.0f;
};

struct FixPosition {
  double lat = 0.0;  // degrees
  double lon = 0.0;
};

// The session being recorded and its running values.
struct ActiveSession {
  SessionMeta meta;  // sample_count and distance_km run; the end is set at the stop
  common::FileDescriptor file;
  std::deque<GradeSample> grade_window;   // the last 0.1 km of odometer
  std::deque<float> wh_per_km_window;     // at most 100 positive finite values
  std::optional<FixPosition> prev_fix;    // of the previous new fix
  int64_t prev_sample_unix_ms = 0;
  float prev_speed_kmh = 0.0f;
  double energy_wh = 0.0;
  int64_t last_fix_unix_ms = 0;  // of the last fix seen, valid or not
};

// The logger's state. REQUIRES for every member: the logger's write lock
// held (or, for reads, its read lock).
struct LoggerState {
  std::string dir;
  SessionIndex sessions;  // stop order, oldest first
  uint64_t index_version = 0;  // counts the changes of `sessions` (mark_index_changed)
  std::optional<ActiveSession> active;
  bool auto_record_enabled = false;
  UnixMsClock clock = common::unix_now_ms;
  int64_t prune_threshold_bytes = telemetry_prune_threshold_bytes;

  // Notes that `sessions` changed: the logger has the index written once
  // its lock is released.
  void mark_index_changed() { ++index_version; }
  // Rewrites "sessions.json" now, blocking; the error "write sessions.json"
  // over its cause.
  common::Result<void> save_index() const;
  // Rewrites "config.json"; failures are ignored.
  void save_config() const;
  // REQUIRES: no session active. The new id, or "open session file" over
  // the cause; the state is unchanged on failure.
  common::Result<std::string> start_session_inner(std::string label, std::vector<std::string> tags,
                                                  bool is_charging);
  // The stopped session's id; none when no session was active.
  std::optional<std::string> stop_session_inner();
  // Counts the sample into the active session and appends its bytes; a
  // failed write is ignored.
  void write_record(const TlmSample& sample);
};

// One record for `now_unix_ms` from the copies taken at the tick (null when
// absent), advancing the session's rolling values.
TlmSample build_record(int64_t now_unix_ms, const esp32can_client::VehicleState* vehicle, const GpsFix* fix,
                       ActiveSession& session);

// Counts `sample` into the running values of `session`: the sample count,
// the distance between new fixes and the energy the pack delivered.
void count_sample(ActiveSession& session, const TlmSample& sample);
// Sets the session's average consumption from its energy and distance (left
// at 0 for 10 m or less).
void set_average_consumption(ActiveSession& session);

// The session files in `dir` that no entry of `indexed` names, rebuilt from
// their records as stopped sessions, oldest first: a power cut ends the
// process while a session records, and its file would otherwise never be
// listed. Only files named as the recorder names them ("<id>.tlm" with a
// "%Y%m%dT%H%M%S" id) are taken. Start and end are the first and last
// record's times (the id's second for a file without records), the label
// "Recovered" (the one given at the start is not kept on disk), a charging
// session when the first record says the car was charging; a partial last
// record is not counted.
std::vector<SessionMeta> recover_orphaned_sessions(const std::string& dir, const SessionIndex& indexed);

// Sum of the sizes of the entries directly in `dir`, links and
// subdirectories as themselves (lstat); 0 for an unreadable directory.
int64_t dir_total_bytes(const std::string& dir);

// Prunes the oldest sessions while the index holds more than the session
// limit or the directory is above the threshold, then marks the index
// changed in any case.
void prune_old_sessions(LoggerState& state);

// Sets the active session's average, stops it and prunes: what every stop
// does. None when no session was active.
std::optional<std::string> stop_session_and_prune(LoggerState& state);

// What the service operations answer (the handler turns them into replies).
struct StartSessionOutcome {
  std::optional<std::string> session_id;  // set when a session started
  std::string failure;                    // "Session already active" or "open session file"
};

struct SessionStatus {
  bool active = false;
  bool auto_record_enabled = false;
  SessionMeta meta;  // of the active session; empty when none
};

struct SessionPage {
  std::vector<SessionMeta> sessions;  // newest first
  size_t total_count = 0;             // sessions in the whole index
};

struct StorageStats {
  uint64_t session_count = 0;
  int64_t total_bytes = 0;
  int64_t oldest_start_unix_ms = 0;  // 0 when the index is empty
};

// Statistics of one session file; minima and maxima never set are 0.
struct SummaryStats {
  double min_soc = 0.0, max_soc = 0.0, energy_mj = 0.0, peak_regen_kw = 0.0, mean_moving_speed_kmh = 0.0;
  double min_alt_m = 0.0, max_alt_m = 0.0, first_soc = 0.0, last_soc = 0.0;

  friend bool operator==(const SummaryStats&, const SummaryStats&) = default;
};

// The statistics of the whole records of the session file at `path`, read
// in pieces; none when it cannot be opened as a regular file or read, or
// is empty.
std::optional<SummaryStats> compute_summary_stats(const std::string& path);

// Writes the session index outside the logger's lock: one write at a time,
// always of the newest copy offered, on the blocking pool.
//
// Thread safety: every member may be called from any task; offer()
// REQUIRES the logger's write lock (the copies are offered in the order of
// the changes).
class SessionIndexWriter {
 public:
  SessionIndexWriter(std::string dir, std::function<void()> test_before_write);

  // Takes a copy of the state's entry list when it changed since the last
  // offer. Returns the version that written() waits for.
  uint64_t offer(const LoggerState& state);
  // Completes once a copy of `version` or newer has been written (a failed
  // write is logged at WARN and counts as done). Holds no lock of the
  // logger; a copy offered while a write runs is written after it.
  asio::awaitable<void> written(uint64_t version);
  // The version of the newest copy offered.
  uint64_t newest_version();

 private:
  const std::string dir_;
  const std::function<void()> test_before_write_;
  runtime::AsyncMutex turn_;  // held by the one write under way
  std::mutex mu_;
  uint64_t newest_version_ = 0;   // guarded by mu_
  SessionIndex newest_;           // guarded by mu_; empty once written
  uint64_t written_version_ = 0;  // guarded by mu_
};

class TelemetryLogger {
 public:
  // Creates the directory (with its parents), removes the temporary files
  // of interrupted index and setting writes, reads the index and the
  // setting, and indexes the sessions a power cut left unindexed (see
  // recover_orphaned_sessions). Errors: "create telemetry dir" or "read
  // sessions.json", each over its cause.
  static common::Result<std::shared_ptr<TelemetryLogger>> create(std::shared_ptr<Esp32SnapshotSlot> slot,
                                                                 std::shared_ptr<GpsStore> gps,
                                                                 TelemetryLoggerOptions options);

  // Starts the recorder task on `executor`; it runs for good.
  static void spawn_recorder(std::shared_ptr<TelemetryLogger> logger, const asio::any_io_executor& executor);
  // When one recorder tick was due, began and ended.
  struct TickTiming {
    std::chrono::steady_clock::time_point due, started, finished;
  };
  // The recorder's body; `after_tick` (may be empty) sees each tick's timing.
  static asio::awaitable<void> run_recorder(std::shared_ptr<TelemetryLogger> logger,
                                            std::function<void(const TickTiming&)> after_tick = {});

  // One recorder step.
  asio::awaitable<void> tick();
  // Completes once every index change made so far is written (or its write
  // failed).
  asio::awaitable<void> index_written();

  const std::string& dir() const { return dir_; }

  // The service operations. Reference parameters are read before the
  // first suspension's end is relied on: REQUIRES the caller to await the
  // call at once.
  asio::awaitable<void> set_auto_record(bool enabled);
  asio::awaitable<StartSessionOutcome> start_session(const std::string& label, const std::vector<std::string>& tags);
  // The stopped session's id; none when no session was active.
  asio::awaitable<std::optional<std::string>> stop_session();
  asio::awaitable<SessionStatus> session_status();
  // `max_results` below 1 means 50; a negative `offset` means 0.
  asio::awaitable<SessionPage> list_sessions(int32_t max_results, int32_t offset);
  // The first index entry with `session_id`.
  asio::awaitable<std::optional<SessionMeta>> find_session(const std::string& session_id);
  // Deletes the first index entry with the id and its file; false when
  // the index has none.
  asio::awaitable<bool> delete_session(const std::string& session_id);
  asio::awaitable<StorageStats> storage_stats();
  // Replaces label and tags of the active session and of the first index
  // entry with the id; false when neither has it.
  asio::awaitable<bool> update_session_label(const std::string& session_id, const std::string& label,
                                             const std::vector<std::string>& tags);

  TelemetryLogger(std::shared_ptr<Esp32SnapshotSlot> slot, std::shared_ptr<GpsStore> gps, LoggerState state,
                  std::function<void()> test_before_index_write = {});
  TelemetryLogger(const TelemetryLogger&) = delete;
  TelemetryLogger& operator=(const TelemetryLogger&) = delete;

 private:
  const std::shared_ptr<Esp32SnapshotSlot> slot_;
  const std::shared_ptr<GpsStore> gps_;
  const std::string dir_;
  const UnixMsClock clock_;
  // Offers the index to the writer and has it written on `executor`
  // without anyone waiting (the recorder's stops). REQUIRES the write lock.
  void write_index_in_background(const asio::any_io_executor& executor);

  const std::shared_ptr<SessionIndexWriter> index_writer_;
  runtime::AsyncRwLock lock_;
  LoggerState state_;  // guarded by lock_
};

}  // namespace ostrane
