#include "ostrane/telemetry/telemetry_logger.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/env.h"
#include "common/file.h"
#include "common/log.h"
#include "esp32can-client/protocol.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/runtime/blocking_pool.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/vehicle/esp32_telemetry.h"

namespace ostrane {
namespace {

// The automatic-recording rules for one snapshot. A stop starts nothing in
// the same tick; a failed start is dropped and tried again next tick.
void apply_auto_rules(LoggerState& state, const esp32can_client::VehicleState& vehicle) {
  if (!state.active) {
    if (vehicle.is_charging) {
      (void)state.start_session_inner("Charging", {}, true);
    } else if (vehicle.is_driving) {
      (void)state.start_session_inner("Auto", {}, false);
    }
    return;
  }
  const bool stop = state.active->meta.is_charging_session ? !vehicle.is_charging
                                                           : (!vehicle.is_driving || vehicle.is_charging);
  if (stop) (void)stop_session_and_prune(state);
}

}  // namespace

std::string telemetry_dir() { return common::env_var("TELEMETRY_DIR").value_or(default_telemetry_dir); }

SessionIndexWriter::SessionIndexWriter(std::string dir, std::function<void()> test_before_write)
    : dir_(std::move(dir)), test_before_write_(std::move(test_before_write)) {}

uint64_t SessionIndexWriter::offer(const LoggerState& state) {
  std::lock_guard lock(mu_);
  if (state.index_version != newest_version_) {
    newest_ = state.sessions;  // pointers: microseconds even at the session limit
    newest_version_ = state.index_version;
  }
  return newest_version_;
}

uint64_t SessionIndexWriter::newest_version() {
  std::lock_guard lock(mu_);
  return newest_version_;
}

asio::awaitable<void> SessionIndexWriter::written(uint64_t version) {
  {
    std::lock_guard lock(mu_);
    if (written_version_ >= version) co_return;
  }
  runtime::AsyncMutex::Guard turn = co_await turn_.lock();
  SessionIndex copy;
  uint64_t copy_version = 0;
  {
    std::lock_guard lock(mu_);
    if (written_version_ >= version) co_return;  // the write before this turn had it
    copy = newest_;
    copy_version = newest_version_;
  }
  common::Result<void> saved = common::Error("not written");
  try {
    saved = co_await runtime::run_blocking([this, &copy]() -> common::Result<void> {
      if (test_before_write_) test_before_write_();
      return write_session_index(dir_, copy);
    });
  } catch (const std::exception& e) {
    saved = common::Error(e.what()).context("write sessions.json");
  }
  if (!saved.ok()) {
    LOG_WARN(telemetry_log_target, "Session index not written", {{"error", saved.error().what()}});
  }
  std::lock_guard lock(mu_);
  written_version_ = copy_version;
  if (newest_version_ == copy_version) newest_.clear();  // lets pruned entries go
}

TelemetryLogger::TelemetryLogger(std::shared_ptr<Esp32SnapshotSlot> slot, std::shared_ptr<GpsStore> gps,
                                 LoggerState state, std::function<void()> test_before_index_write)
    : slot_(std::move(slot)),
      gps_(std::move(gps)),
      dir_(state.dir),
      clock_(state.clock),
      index_writer_(std::make_shared<SessionIndexWriter>(state.dir, std::move(test_before_index_write))),
      state_(std::move(state)) {}

common::Result<std::shared_ptr<TelemetryLogger>> TelemetryLogger::create(std::shared_ptr<Esp32SnapshotSlot> slot,
                                                                         std::shared_ptr<GpsStore> gps,
                                                                         TelemetryLoggerOptions options) {
  // The empty path is the working directory, which exists.
  if (!options.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);  // 0777 less the umask
    if (ec) {
      const std::string cause = common::FileError{common::FileError::Step::create, ec.value()}.message_with_errno();
      return common::Error(options.dir + ": " + cause).context("create telemetry dir");
    }
  }
  LoggerState state;
  state.dir = options.dir;
  state.clock = std::move(options.clock);
  state.prune_threshold_bytes = options.prune_threshold_bytes;
  // Crash-only start: what a power cut left behind is put right here.
  if (const size_t removed = common::remove_temporary_siblings(state.dir); removed > 0) {
    LOG_INFO(telemetry_log_target, "Removed temporary files of interrupted writes", {{"count", removed}});
  }
  common::Result<std::vector<SessionMeta>> sessions = load_session_index(state.dir);
  if (!sessions.ok()) return std::move(sessions).error();
  for (SessionMeta& m : sessions.value()) state.sessions.push_back(std::make_shared<const SessionMeta>(std::move(m)));
  state.auto_record_enabled = load_telemetry_config(state.dir);
  std::vector<SessionMeta> recovered = recover_orphaned_sessions(state.dir, state.sessions);
  if (!recovered.empty()) {
    for (const SessionMeta& m : recovered) {
      LOG_INFO(telemetry_log_target, "Indexed a session interrupted by a stop of the process",
               {{"session_id", m.session_id}, {"sample_count", m.sample_count}});
    }
    for (SessionMeta& m : recovered) state.sessions.push_back(std::make_shared<const SessionMeta>(std::move(m)));
    if (auto saved = state.save_index(); !saved.ok()) {
      LOG_WARN(telemetry_log_target, "Recovered sessions are not yet in the index file",
               {{"error", saved.error().what()}});
    }
  }
  return std::make_shared<TelemetryLogger>(std::move(slot), std::move(gps), std::move(state),
                                           std::move(options.test_before_index_write));
}

void TelemetryLogger::spawn_recorder(std::shared_ptr<TelemetryLogger> logger, const asio::any_io_executor& executor) {
  runtime::spawn(executor, [logger = std::move(logger)]() { return run_recorder(logger); });
}

asio::awaitable<void> TelemetryLogger::run_recorder(std::shared_ptr<TelemetryLogger> logger,
                                                    std::function<void(const TickTiming&)> after_tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Fixed rate: each deadline is the previous one plus the period, so a late
  // tick is followed at once by those that fell due meanwhile.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    const auto started = std::chrono::steady_clock::now();
    co_await logger->tick();
    if (after_tick) after_tick(TickTiming{due, started, std::chrono::steady_clock::now()});
    due += telemetry_tick_period;
  }
}

asio::awaitable<void> TelemetryLogger::tick() {
  const int64_t now_unix_ms = clock_();
  // One lock at a time: the snapshot, then the fix, then the state.
  const std::optional<Esp32Snapshot> snapshot = co_await slot_->read();
  const std::optional<GpsFix> fix = gps_->latest();
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  const esp32can_client::VehicleState* vehicle = snapshot ? &snapshot->vehicle : nullptr;
  if (state_.auto_record_enabled && vehicle != nullptr) {
    const uint64_t index_before = state_.index_version;
    apply_auto_rules(state_, *vehicle);
    if (state_.index_version != index_before) write_index_in_background(co_await asio::this_coro::executor);
  }
  if (state_.active) {
    const TlmSample sample = build_record(now_unix_ms, vehicle, fix ? &*fix : nullptr, *state_.active);
    state_.write_record(sample);
  }
}

asio::awaitable<void> TelemetryLogger::index_written() {
  co_await index_writer_->written(index_writer_->newest_version());
}

void TelemetryLogger::write_index_in_background(const asio::any_io_executor& executor) {
  const uint64_t version = index_writer_->offer(state_);
  runtime::spawn(executor, [writer = index_writer_, version]() { return writer->written(version); });
}

}  // namespace ostrane
