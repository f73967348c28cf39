// The telemetry recorder: the 10 Hz loop, the active session and its
// samples, and the automatic-recording setting. Each stopped session goes
// to the session store (session_store.h), which keeps it from then on.
//
// The loop ticks every 100 ms at a fixed rate (the first at once; ticks due
// while one ran late follow back to back). A tick copies the vehicle
// snapshot, then the latest GPS fix, one lock at a time, then holds the
// recorder's write lock to the end: with automatic recording on and a
// snapshot it starts a "Charging" or "Auto" session or stops the active
// one, and with a session active it writes one record (active_session.h).
//
// Surprises: a tick that stops a session starts none and writes no record.
// Session ids are the start second (telemetry_file_names.h); while that id
// is taken (its file exists, or the store holds it) the next second is
// tried, so two sessions never share an id or a file. Session files are
// created exclusively and close-on-exec. A session counts only the records
// its file holds: on a full disk it goes on, counting none, and takes up
// again once there is room. StopSession answers once the index holding
// the stop is written, with the write's error when it failed (the session
// is stopped all the same); a stop by the loop waits for nothing.
// set_auto_record switches the setting in memory at once and answers once
// a file holding it (or a later one) is on disk, or with the write's error.
//
// Thread safety: every member may be called from any task. The state lives
// behind one asynchronous read-write lock; writing a record is done while
// holding it, so ticks and the calls that change the state run one at a
// time. Starting, stopping and relabelling call the store while holding
// this lock (the store never calls back), so the lock order recorder, then
// store, holds by construction. The setting is written without the lock
// (telemetry_config_writer.h). Log target "ostrane::telemetry_logger".
// Ownership: shared through std::shared_ptr by the loop, the service and
// the logger; it shares the snapshot slot, GPS store and session store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "ostrane/runtime/async_rw_lock.h"
#include "ostrane/telemetry/active_session.h"
#include "ostrane/telemetry/session_store.h"
#include "ostrane/telemetry/telemetry_config_writer.h"

namespace esp32can_client {
struct VehicleState;
}

namespace ostrane {

class Esp32SnapshotSlot;
class GpsStore;

inline constexpr std::chrono::milliseconds telemetry_tick_period{100};

// Unix milliseconds, UTC.
using UnixMsClock = std::function<int64_t()>;

// The recorder's state, guarded by its lock (REQUIRES on every member).
struct RecorderState {
  std::optional<ActiveSession> active;
  bool auto_record_enabled = false;

  void write_record(const TlmSample& sample) {  // into the active session, when there is one
    if (active) write_sample(*active, sample);
  }
};

// What the service operations answer (the handler makes replies of them).
struct StartSessionOutcome {
  std::optional<std::string> session_id;  // set when a session started
  std::string failure;                    // "Session already active" or "open session file"
};

struct SessionStatus {
  bool active = false;
  bool auto_record_enabled = false;
  SessionMeta meta;  // of the active session; empty when none
  std::string recording_failure;  // why its last record could not be written; empty when it was
};
// The label a status shows: the session's, followed by " [recording
// failed: <cause>]" while its records cannot be written.
std::string status_label(const SessionStatus& status);

class TelemetryRecorder {
 public:
  // `clock` is read by ticks and by session starts and stops;
  // `test_before_config_write` (may be empty) runs before each write of the
  // setting, on the blocking pool.
  TelemetryRecorder(std::shared_ptr<Esp32SnapshotSlot> slot, std::shared_ptr<GpsStore> gps,
                    std::shared_ptr<SessionStore> store, UnixMsClock clock, bool auto_record_enabled,
                    std::function<void()> test_before_config_write = {});
  TelemetryRecorder(const TelemetryRecorder&) = delete;
  TelemetryRecorder& operator=(const TelemetryRecorder&) = delete;

  // Starts the loop on `executor`; it runs for good.
  static void spawn(std::shared_ptr<TelemetryRecorder> recorder, const asio::any_io_executor& executor);
  struct TickTiming {  // when one tick was due, began and ended
    std::chrono::steady_clock::time_point due, started, finished;
  };
  // The loop's body; `after_tick` (may be empty) sees each tick's timing.
  static asio::awaitable<void> run(std::shared_ptr<TelemetryRecorder> recorder,
                                   std::function<void(const TickTiming&)> after_tick = {});
  // One step of the loop.
  asio::awaitable<void> tick();

  // The service operations; REQUIRES the caller to await each at once
  // (references are read late). The error write_telemetry_config_context
  // when the setting could not be written.
  asio::awaitable<common::Result<void>> set_auto_record(bool enabled);
  asio::awaitable<StartSessionOutcome> start_session(const std::string& label, const std::vector<std::string>& tags);
  // The stopped session's id; none when no session was active; the error
  // of the index write that had the stop.
  asio::awaitable<common::Result<std::optional<std::string>>> stop_session();
  asio::awaitable<SessionStatus> session_status();
  // Replaces label and tags of the active session and of the first index
  // entry with the id; false when neither has it; the error of the index
  // write when the entry changed.
  asio::awaitable<common::Result<bool>> update_session_label(const std::string& session_id, const std::string& label,
                                                             const std::vector<std::string>& tags);

 private:
  // Each REQUIRES the write lock. A new session, or "open session file"
  // over the cause (nothing changed); REQUIRES no session active.
  asio::awaitable<common::Result<std::string>> start_locked(const std::string& label,
                                                            const std::vector<std::string>& tags, bool is_charging);
  // Sets the active session's average, stops it and hands it to the store
  // (SessionStore::add_stopped); the stopped session's id.
  asio::awaitable<std::optional<std::string>> stop_locked();
  // The automatic-recording rules for one snapshot; the id of a session stopped.
  asio::awaitable<std::optional<std::string>> apply_auto_rules(const esp32can_client::VehicleState& vehicle);

  const std::shared_ptr<Esp32SnapshotSlot> slot_;
  const std::shared_ptr<GpsStore> gps_;
  const std::shared_ptr<SessionStore> store_;
  const UnixMsClock clock_;
  TelemetryConfigWriter config_writer_;
  runtime::AsyncRwLock lock_;
  RecorderState state_;  // guarded by lock_
};

}  // namespace ostrane
