/*
 * Turns the latest vehicle snapshot and GPS fix into one telemetry record per tick and decides
 * when a recording session begins and ends. A single loop drives tick(), which reads both sources,
 * applies the automatic rules and then writes a record to the active session. Requests to start,
 * stop, relabel and query share state_ with that loop under lock_. start_locked and stop_locked
 * expect their caller to hold the write lock. A stopped session passes to the SessionStore, and
 * requests wait for config and index writes after releasing the lock.
 */
#include "ostrane/telemetry/telemetry_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/file.h"
#include "common/log.h"
#include "common/paths.h"
#include "esp32can-client/protocol.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/vehicle/esp32_telemetry.h"

namespace ostrane {
namespace {

constexpr const char* session_already_active = "Session already active";
constexpr const char* open_session_file_context = "open session file";
// Labels of the sessions that apply_auto_rules starts.
constexpr const char* charging_label = "Charging";
constexpr const char* auto_label = "Auto";

// Rounds towards minus infinity, so times before 1970 also fall in the right second: -1 / 1000
// gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Adds a recording failure to the text shown without touching the stored label. An empty
// recording_failure means there is none.
std::string status_label(const SessionStatus& status) {
  if (status.recording_failure.empty()) return status.meta.label;
  return status.meta.label + " [recording failed: " + status.recording_failure + "]";
}

// The config writer takes its directory from the member store_, as the parameter has been moved
// from by then. That needs store_ to be non-null and declared before config_writer_.
TelemetryRecorder::TelemetryRecorder(std::shared_ptr<Esp32SnapshotSlot> slot, std::shared_ptr<GpsStore> gps,
                                     std::shared_ptr<SessionStore> store, UnixMsClock clock,
                                     bool auto_record_enabled, std::function<void()> test_before_config_write)
    : slot_(std::move(slot)),
      gps_(std::move(gps)),
      store_(std::move(store)),
      clock_(std::move(clock)),
      config_writer_(store_->dir(), std::move(test_before_config_write)) {
  state_.auto_record_enabled = auto_record_enabled;
}

void TelemetryRecorder::spawn(std::shared_ptr<TelemetryRecorder> recorder, const asio::any_io_executor& executor) {
  // The lambda holds a shared pointer and run() takes its own copy, so the recorder stays alive
  // for as long as the loop runs.
  runtime::spawn(executor, [recorder = std::move(recorder)]() { return run(recorder); });
}

// Has no exit of its own; it ends through an exception, such as one from a cancelled wait.
// after_tick may be empty.
asio::awaitable<void> TelemetryRecorder::run(std::shared_ptr<TelemetryRecorder> recorder,
                                             std::function<void(const TickTiming&)> after_tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Fixed rate: each deadline is the previous one plus the period, so a late
  // tick is followed at once by those that fell due meanwhile.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    const auto started = std::chrono::steady_clock::now();
    co_await recorder->tick();
    // Passing the deadline along with the real start and end lets the callback tell a late tick
    // from a slow one.
    if (after_tick) after_tick(TickTiming{due, started, std::chrono::steady_clock::now()});
    due += telemetry_tick_period;
  }
}

asio::awaitable<void> TelemetryRecorder::tick() {
  // Read once before the waits below, so the record carries the time the tick began and not the
  // time the lock was obtained.
  const int64_t now_unix_ms = clock_();
  // One lock at a time: the snapshot, then the fix, then the state.
  const std::optional<Esp32Snapshot> snapshot = co_await slot_->read();
  const std::optional<GpsFix> fix = gps_->latest();
  // Held to the end of the tick, so no start, stop or relabel request can come between the rules
  // and the record.
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  // Points into the local snapshot, which lives until the tick ends; null means there is no
  // vehicle data.
  const esp32can_client::VehicleState* vehicle = snapshot ? &snapshot->vehicle : nullptr;
  // Without a snapshot the rules are skipped, so missing vehicle data neither starts nor stops a
  // session. An active one goes on with records that lack the vehicle flag.
  if (state_.auto_record_enabled && vehicle != nullptr) {
    std::optional<std::string> stopped = co_await apply_auto_rules(*vehicle);
    // The write lock is still held here, so the work that follows a stop is handed to the
    // background instead of being awaited.
    if (stopped) store_->settle_stop_in_background(co_await asio::this_coro::executor, std::move(*stopped));
  }
  // Checked after the rules, so a session they have just started gets its first record in the same
  // tick.
  if (state_.active) {
    const TlmSample sample = build_record(now_unix_ms, vehicle, fix ? &*fix : nullptr, *state_.active);
    state_.write_record(sample);
  }
}

// A stop starts nothing in the same tick; a failed start is dropped and
// tried again next tick.
asio::awaitable<std::optional<std::string>> TelemetryRecorder::apply_auto_rules(
    const esp32can_client::VehicleState& vehicle) {
  const std::vector<std::string> no_tags;
  if (!state_.active) {
    // Charging is tested first, so a vehicle reporting both charging and driving gets a charging
    // session.
    if (vehicle.is_charging) {
      const std::string label = charging_label;
      (void)co_await start_locked(label, no_tags, true);
    } else if (vehicle.is_driving) {
      const std::string label = auto_label;
      (void)co_await start_locked(label, no_tags, false);
    }
    co_return std::nullopt;
  }
  // A charging session ends with the charging; any other ends when driving stops or charging
  // begins. Plugging in during a drive therefore stops the drive session on one tick and starts
  // the charging session on the next. The test does not ask who started the session, so it also
  // covers those begun through start_session.
  const bool stop = state_.active->meta.is_charging_session ? !vehicle.is_charging
                                                            : (!vehicle.is_driving || vehicle.is_charging);
  if (!stop) co_return std::nullopt;
  co_return co_await stop_locked();
}

// Needs the write lock held and no active session, since it replaces state_.active without
// checking. It tries the start second and then the following ones until an id is free in both the
// store and the directory.
asio::awaitable<common::Result<std::string>> TelemetryRecorder::start_locked(const std::string& label,
                                                                             const std::vector<std::string>& tags,
                                                                             bool is_charging) {
  const int64_t start_s = floor_div(clock_(), 1000);
  // Reported when the store already knows every candidate, so that no open was tried.
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < max_session_id_attempts; ++attempt) {
    std::string id = session_id_at(start_s + attempt);
    const bool in_use = co_await store_->id_in_use(id);
    if (in_use) continue;
    const std::optional<std::string> path = session_file_path(store_->dir(), id);
    if (!path) break;
    // Exclusive, so that a file left by an earlier run (or a session of the
    // same second) is never appended to under a second id.
    // Records are written at the end of the whole ones (write_tlm_record),
    // not appended, so that one cut short is replaced by the next.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, common::private_file_mode);
    // Only a name clash is worth another second; other errors would be the same for the next name,
    // so they end the loop.
    if (fd < 0) {
      last_errno = errno;
      if (last_errno == EEXIST) continue;
      break;
    }
    ActiveSession session;
    session.file = common::FileDescriptor(fd);
    session.file_path = *path;
    session.meta.session_id = id;
    // Copied, not moved, as the parameters are constant references owned by the caller.
    session.meta.label = label;
    session.meta.tags = tags;
    // The real start time, read again here; the id may lie some seconds later when earlier ones
    // were taken.
    session.meta.start_unix_ms = clock_();
    session.meta.is_charging_session = is_charging;
    // Reached only with an open file, so a failed start leaves the state as it was.
    state_.active = std::move(session);
    LOG_INFO(telemetry_log_target, "Telemetry session started", {{"session_id", id}, {"is_charging", is_charging}});
    co_return id;
  }
  co_return common::Error(os_error_text(last_errno)).context(open_session_file_context);
}

asio::awaitable<std::optional<std::string>> TelemetryRecorder::stop_locked() {
  if (!state_.active) co_return std::nullopt;
  // Must precede the move below, because it writes the average into the metadata still held by the
  // active session.
  set_average_consumption(*state_.active);
  SessionMeta meta = std::move(state_.active->meta);
  state_.active.reset();  // closes the file
  meta.end_unix_ms = clock_();
  LOG_INFO(telemetry_log_target, "Telemetry session stopped", {{"session_id", meta.session_id}});
  // Awaited while the caller holds the lock, so no relabel can see the session as neither active
  // nor stored.
  co_await store_->add_stopped(meta);
  // The id is moved out last, after the log line and the store have used the metadata.
  co_return std::move(meta.session_id);
}

// The setting takes effect in memory at once. The result tells whether it was written, and a
// failed write does not switch it back.
asio::awaitable<common::Result<void>> TelemetryRecorder::set_auto_record(bool enabled) {
  uint64_t version = 0;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    state_.auto_record_enabled = enabled;
    // Offered under the lock, so versions follow the order in which the flag was set.
    version = config_writer_.offer(enabled);
  }
  LOG_INFO(telemetry_log_target, "TelemetryLogger auto-record set", {{"enabled", enabled}});
  co_return co_await config_writer_.written(version);
}

asio::awaitable<StartSessionOutcome> TelemetryRecorder::start_session(const std::string& label,
                                                                      const std::vector<std::string>& tags) {
  // Copied before the lock is awaited, so the caller's strings are not read after that suspension.
  // The copies stay in this frame while start_locked uses references to them.
  const std::string label_copy = label;
  const std::vector<std::string> tags_copy = tags;
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  StartSessionOutcome outcome;
  if (state_.active) {
    outcome.failure = session_already_active;
    co_return outcome;
  }
  // The lock stays held throughout, so the check above still holds when start_locked sets the
  // active session.
  common::Result<std::string> started = co_await start_locked(label_copy, tags_copy, false);
  if (started.ok()) {
    outcome.session_id = std::move(started.value());
  } else {
    outcome.failure = started.error().what();  // without its cause
  }
  co_return outcome;
}

// With no active session this succeeds with an empty optional, so stopping twice is no error.
asio::awaitable<common::Result<std::optional<std::string>>> TelemetryRecorder::stop_session() {
  std::optional<std::string> stopped;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    stopped = co_await stop_locked();
  }
  if (!stopped) co_return std::optional<std::string>();
  // The prune after it, and the index write, with the lock released.
  common::Result<void> written = co_await store_->settle_stop(*stopped);
  // The session has stopped even when this error is returned; the failure concerns the work after
  // the stop.
  if (!written.ok()) co_return std::move(written).error();
  co_return stopped;
}

asio::awaitable<SessionStatus> TelemetryRecorder::session_status() {
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  SessionStatus status;
  status.auto_record_enabled = state_.auto_record_enabled;
  if (state_.active) {
    status.active = true;
    status.meta = state_.active->meta;
    // Passed on separately from the metadata, and status_label joins the two for display.
    status.recording_failure = state_.active->write_failure;
  }
  co_return status;
}

asio::awaitable<common::Result<bool>> TelemetryRecorder::update_session_label(const std::string& session_id,
                                                                              const std::string& label,
                                                                              const std::vector<std::string>& tags) {
  const std::string id = session_id;
  const std::string new_label = label;
  const std::vector<std::string> new_tags = tags;
  bool found = false;
  std::optional<uint64_t> version;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    // Changes the running session in memory; stop_locked later hands this metadata, with the new
    // label, to the store.
    if (state_.active && state_.active->meta.session_id == id) {
      state_.active->meta.label = new_label;
      state_.active->meta.tags = new_tags;
      found = true;
    }
    // Under this lock, so that a stop cannot come between the two.
    version = co_await store_->relabel(id, new_label, new_tags);
  }
  // A version is present only when the store had an entry to change, so relabelling just the
  // active session waits for no index write.
  if (version) {
    common::Result<void> written = co_await store_->index_written(*version);
    if (!written.ok()) co_return std::move(written).error();
  }
  // True when either place knew the id, false when neither did.
  co_return found || version.has_value();
}

}  // namespace ostrane
