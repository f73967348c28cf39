// The telemetry logger: opens the session store and the recorder over one
// telemetry directory, and keeps the names its callers use for both. It
// forwards only: the recorder (telemetry_recorder.h) has the 10 Hz loop,
// the active session and the automatic-recording setting; the session
// store (session_store.h) has the index, the files, pruning and
// the service's queries. Session files are records of 96 bytes
// (telemetry_logger_format.h) named as telemetry_file_names.h says.
//
// Surprises: create() puts right what a power cut left behind (temporary
// files of interrupted writes, sessions that were recording) before it
// returns.
//
// Thread safety: every member may be called from any task; the recorder and
// the store each have their own lock, and only the recorder takes both
// (its own first). Log target "ostrane::telemetry_logger".
// Ownership: the logger is shared through std::shared_ptr by the start-up
// routine and the service; it shares the recorder and the store with the
// recorder's loop and the service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "ostrane/telemetry/session_store.h"
#include "ostrane/telemetry/telemetry_recorder.h"

namespace ostrane {

class Esp32SnapshotSlot;
class GpsStore;

inline constexpr const char* default_telemetry_dir = "/data/trevolan/telemetry";

// `TELEMETRY_DIR` as given (an empty value is the working directory), or
// the default when unset or not valid UTF-8.
std::string telemetry_dir();

struct TelemetryLoggerOptions {
  std::string dir;
  UnixMsClock clock = common::unix_now_ms;  // read by ticks and session starts and stops
  int64_t prune_threshold_bytes = telemetry_prune_threshold_bytes;
  // Run on the blocking pool before each index write and each write of the
  // setting (tests slow them down or make them fail).
  std::function<void()> test_before_index_write;
  std::function<void()> test_before_config_write;
  // Runs on the blocking pool before each unindexed session file is read,
  // given its session id (recover_orphaned_sessions).
  std::function<void(const std::string&)> test_before_recovery;
};

class TelemetryLogger {
 public:
  using TickTiming = TelemetryRecorder::TickTiming;

  // Opens the session store (SessionStore::open: its error "create
  // telemetry dir") and reads the setting.
  static common::Result<std::shared_ptr<TelemetryLogger>> create(std::shared_ptr<Esp32SnapshotSlot> slot,
                                                                 std::shared_ptr<GpsStore> gps,
                                                                 TelemetryLoggerOptions options);

  TelemetryLogger(std::shared_ptr<SessionStore> store, std::shared_ptr<TelemetryRecorder> recorder,
                  std::function<void(const std::string&)> test_before_recovery = {});
  TelemetryLogger(const TelemetryLogger&) = delete;
  TelemetryLogger& operator=(const TelemetryLogger&) = delete;

  const std::shared_ptr<SessionStore>& store() const { return store_; }
  const std::shared_ptr<TelemetryRecorder>& recorder() const { return recorder_; }
  const std::string& dir() const { return store_->dir(); }

  // The recorder's loop (TelemetryRecorder::spawn and run) and one tick;
  // spawn_recorder also spawns the recovery of unindexed session files.
  static void spawn_recorder(std::shared_ptr<TelemetryLogger> logger, const asio::any_io_executor& executor);
  static asio::awaitable<void> run_recorder(std::shared_ptr<TelemetryLogger> logger,
                                            std::function<void(const TickTiming&)> after_tick = {});
  asio::awaitable<void> tick();
  // Completes once every index change made so far is written, or with the
  // error of the write that failed.
  asio::awaitable<common::Result<void>> index_written();

  // The service operations, forwarded; see the recorder and the store.
  // REQUIRES the caller to await each call at once.
  asio::awaitable<common::Result<void>> set_auto_record(bool enabled);
  asio::awaitable<StartSessionOutcome> start_session(const std::string& label, const std::vector<std::string>& tags);
  asio::awaitable<common::Result<std::optional<std::string>>> stop_session();
  asio::awaitable<SessionStatus> session_status();
  asio::awaitable<SessionPage> list_sessions(int32_t max_results, int32_t offset);
  asio::awaitable<std::optional<SessionMeta>> find_session(const std::string& session_id);
  asio::awaitable<common::Result<bool>> delete_session(const std::string& session_id);
  asio::awaitable<StorageStats> storage_stats();
  asio::awaitable<common::Result<bool>> update_session_label(const std::string& session_id, const std::string& label,
                                                             const std::vector<std::string>& tags);

 private:
  const std::shared_ptr<SessionStore> store_;
  const std::shared_ptr<TelemetryRecorder> recorder_;
  const std::function<void(const std::string&)> test_before_recovery_;
};

}  // namespace ostrane
