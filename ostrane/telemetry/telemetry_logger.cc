/*
 * Builds one session store and one recorder over the same directory and passes later calls on to
 * them. create opens the store, reads the setting and hands both to a new recorder; starting the
 * loop is left to spawn_recorder or run_recorder. The two members are fixed at construction, so
 * the forwarding methods need no lock here. Those methods are plain functions that return the
 * callee's awaitable, not coroutines of their own.
 */
#include "ostrane/telemetry/telemetry_logger.h"

#include <utility>

#include "common/env.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/session_recovery.h"
#include "ostrane/telemetry/telemetry_files.h"

namespace ostrane {

std::string telemetry_dir() { return common::env_var("TELEMETRY_DIR").value_or(default_telemetry_dir); }

common::Result<std::shared_ptr<TelemetryLogger>> TelemetryLogger::create(std::shared_ptr<Esp32SnapshotSlot> slot,
                                                                         std::shared_ptr<GpsStore> gps,
                                                                         TelemetryLoggerOptions options) {
  // options.dir is copied, not moved, because load_telemetry_config reads it again below. A store
  // that fails to open ends create here, before any recorder exists.
  common::Result<std::shared_ptr<SessionStore>> store =
      SessionStore::open({options.dir, options.prune_threshold_bytes, std::move(options.test_before_index_write)});
  if (!store.ok()) return std::move(store).error();
  const bool auto_record_enabled = load_telemetry_config(options.dir);
  // store.value() is copied so that recorder and logger share one store; the last use below may
  // move it. Moving it here would leave the logger's store_ null, and dir() dereferences that.
  auto recorder = std::make_shared<TelemetryRecorder>(std::move(slot), std::move(gps), store.value(),
                                                      std::move(options.clock), auto_record_enabled,
                                                      std::move(options.test_before_config_write));
  return std::make_shared<TelemetryLogger>(std::move(store.value()), std::move(recorder),
                                           std::move(options.test_before_recovery));
}

TelemetryLogger::TelemetryLogger(std::shared_ptr<SessionStore> store, std::shared_ptr<TelemetryRecorder> recorder,
                                 std::function<void(const std::string&)> test_before_recovery)
    : store_(std::move(store)), recorder_(std::move(recorder)), test_before_recovery_(std::move(test_before_recovery)) {}

void TelemetryLogger::spawn_recorder(std::shared_ptr<TelemetryLogger> logger, const asio::any_io_executor& executor) {
  TelemetryRecorder::spawn(logger->recorder_, executor);
  // The recovery task captures copies of the store pointer and the hook, not the logger, so it
  // does not need the logger to stay alive. It is separate from the recorder's task, so neither
  // waits here for the other.
  runtime::spawn(executor, [store = logger->store_, before = logger->test_before_recovery_]() {
    return recover_orphaned_sessions(store, before);
  });
}

// Runs the loop alone: unlike spawn_recorder, it starts no recovery of unindexed files.
asio::awaitable<void> TelemetryLogger::run_recorder(std::shared_ptr<TelemetryLogger> logger,
                                                    std::function<void(const TickTiming&)> after_tick) {
  return TelemetryRecorder::run(logger->recorder_, std::move(after_tick));
}

asio::awaitable<void> TelemetryLogger::tick() { return recorder_->tick(); }
asio::awaitable<common::Result<void>> TelemetryLogger::index_written() { return store_->index_written(); }

asio::awaitable<common::Result<void>> TelemetryLogger::set_auto_record(bool enabled) {
  return recorder_->set_auto_record(enabled);
}

// label and tags go on as references, and an asio awaitable runs nothing until it is awaited.
// Awaiting the call in the same expression keeps temporary arguments alive; storing the awaitable
// first may leave them dangling.
asio::awaitable<StartSessionOutcome> TelemetryLogger::start_session(const std::string& label,
                                                                    const std::vector<std::string>& tags) {
  return recorder_->start_session(label, tags);
}

asio::awaitable<common::Result<std::optional<std::string>>> TelemetryLogger::stop_session() {
  return recorder_->stop_session();
}
asio::awaitable<SessionStatus> TelemetryLogger::session_status() { return recorder_->session_status(); }

asio::awaitable<SessionPage> TelemetryLogger::list_sessions(int32_t max_results, int32_t offset) {
  return store_->list_sessions(max_results, offset);
}

asio::awaitable<std::optional<SessionMeta>> TelemetryLogger::find_session(const std::string& session_id) {
  return store_->find_session(session_id);
}

asio::awaitable<common::Result<bool>> TelemetryLogger::delete_session(const std::string& session_id) {
  return store_->delete_session(session_id);
}

asio::awaitable<StorageStats> TelemetryLogger::storage_stats() { return store_->storage_stats(); }

// Goes to the recorder, unlike find_session and delete_session, because the recorder has the
// active session; calling the store from here would bypass it.
asio::awaitable<common::Result<bool>> TelemetryLogger::update_session_label(const std::string& session_id,
                                                                            const std::string& label,
                                                                            const std::vector<std::string>& tags) {
  return recorder_->update_session_label(session_id, label, tags);
}

}  // namespace ostrane
