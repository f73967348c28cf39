// The operations the telemetry log service calls on the logger, and the
// session statistics (see telemetry_logger.h).
#include "ostrane/telemetry/telemetry_logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>

#include "common/log.h"

namespace ostrane {
namespace {

// Page length of list_sessions when max_results is below 1.
constexpr size_t default_page_size = 50;
// Records read per piece by the statistics.
constexpr size_t summary_chunk_records = 4096;

// The first entry of `sessions` with `id`.
SessionIndex::iterator find_indexed(SessionIndex& sessions, const std::string& id) {
  // A linear search that yields end() when no entry matches. The iterator is mutable because
  // delete_session erases through it and update_session_label replaces the entry it points at.
  return std::find_if(sessions.begin(), sessions.end(),
                      [&id](const std::shared_ptr<const SessionMeta>& m) { return m->session_id == id; });
}

// Running values of compute_summary_stats; the optionals are "none yet".
struct SummaryAccumulator {
  std::optional<double> min_soc, max_soc, min_alt_m, max_alt_m;
  // The starting 0.0 of first_soc doubles as "not set", which works because add() takes in only
  // charges above zero.
  double energy_mj = 0.0, peak_regen_kw = 0.0, moving_speed_sum = 0.0, first_soc = 0.0, last_soc = 0.0;
  uint64_t moving_count = 0;

  void add(const TlmSample& r) {
    const double soc = r.soc_percent;
    // A charge of zero, below zero or NaN fails this test, so it touches neither the extremes nor
    // the first and last values.
    if (soc > 0.0) {
      min_soc = std::min(min_soc.value_or(soc), soc);
      max_soc = std::max(max_soc.value_or(soc), soc);
      if (first_soc == 0.0) first_soc = soc;
      last_soc = soc;
    }
    const double power_kw = r.pack_power_kw;
    if (power_kw > 0.0) {
      // Each record stands for a tenth of a second: 50 kW gives 50 / 10 = 5 kJ, which is 0.005 MJ.
      energy_mj += power_kw / 10.0 / 1000.0;
    } else if (power_kw < 0.0) {
      // Regeneration shows as negative power and is kept as a positive peak, so -30 kW counts as
      // 30.
      peak_regen_kw = std::max(peak_regen_kw, -power_kw);
    }
    const double speed = r.speed_kmh;
    if (speed > 0.0) {
      // Records at standstill enter neither the sum nor the count, so stops do not pull the mean
      // down.
      moving_speed_sum += speed;
      ++moving_count;
    }
    const double alt = r.gps_alt_m;
    // Records between two fixes repeat the altitude of the last one, so only those flagged with a
    // new fix are considered.
    if ((r.sample_flags & tlm_flag_new_fix) && std::isfinite(alt)) {
      min_alt_m = std::min(min_alt_m.value_or(alt), alt);
      max_alt_m = std::max(max_alt_m.value_or(alt), alt);
    }
  }

  // Extremes without a usable record come out as 0.0, and so does the mean when no record was
  // moving, which avoids a division by zero.
  SummaryStats result() const {
    SummaryStats s;
    s.min_soc = min_soc.value_or(0.0);
    s.max_soc = max_soc.value_or(0.0);
    s.energy_mj = energy_mj;
    s.peak_regen_kw = peak_regen_kw;
    s.mean_moving_speed_kmh = moving_count > 0 ? moving_speed_sum / double(moving_count) : 0.0;
    s.min_alt_m = min_alt_m.value_or(0.0);
    s.max_alt_m = max_alt_m.value_or(0.0);
    s.first_soc = first_soc;
    s.last_soc = last_soc;
    return s;
  }
};

}  // namespace

// Works from the file alone, in one pass and piece by piece, so it takes no logger lock and does
// not hold a long session in memory.
std::optional<SummaryStats> compute_summary_stats(const std::string& path) {
  auto file = common::open_regular_file(path);
  if (!file.ok()) return std::nullopt;
  SummaryAccumulator acc;
  const std::optional<uint64_t> total =
      for_each_tlm_sample(file->get(), summary_chunk_records, [&acc](const TlmSample& sample) { acc.add(sample); });
  if (!total || *total == 0) return std::nullopt;  // unreadable, or no bytes at all
  return acc.result();
}

asio::awaitable<void> TelemetryLogger::set_auto_record(bool enabled) {
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  state_.auto_record_enabled = enabled;
  // Saved while the write lock is held, so two calls write the file in the order in which they set
  // the flag.
  state_.save_config();
  LOG_INFO(telemetry_log_target, "TelemetryLogger auto-record set", {{"enabled", enabled}});
}

asio::awaitable<StartSessionOutcome> TelemetryLogger::start_session(const std::string& label,
                                                                    const std::vector<std::string>& tags) {
  // Copied before the wait for the lock, so nothing after that suspension reads the caller's
  // strings.
  std::string label_copy = label;
  std::vector<std::string> tags_copy = tags;
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  StartSessionOutcome outcome;
  if (state_.active) {
    outcome.failure = "Session already active";
    co_return outcome;
  }
  // The false marks the session as not a charging one. The check above is needed because
  // start_session_inner overwrites `active` without looking.
  common::Result<std::string> started = state_.start_session_inner(std::move(label_copy), std::move(tags_copy), false);
  if (started.ok()) {
    outcome.session_id = std::move(started.value());
  } else {
    outcome.failure = started.error().what();  // without its cause
  }
  co_return outcome;
}

asio::awaitable<std::optional<std::string>> TelemetryLogger::stop_session() {
  std::optional<std::string> id;
  uint64_t version = 0;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    id = stop_session_and_prune(state_);
    // Offered under the lock, so the version belongs to exactly this state. The wait for the write
    // comes after the block, where other callers can take the lock again.
    version = index_writer_->offer(state_);
  }
  if (id) co_await index_writer_->written(version);
  co_return id;
}

asio::awaitable<SessionStatus> TelemetryLogger::session_status() {
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  SessionStatus status;
  status.auto_record_enabled = state_.auto_record_enabled;
  if (state_.active) {
    status.active = true;
    // A copy, so the caller can use it after the lock is gone while recording goes on changing the
    // original.
    status.meta = state_.active->meta;
  }
  co_return status;
}

asio::awaitable<SessionPage> TelemetryLogger::list_sessions(int32_t max_results, int32_t offset) {
  const size_t count = max_results < 1 ? default_page_size : size_t(max_results);
  const size_t skip = offset < 0 ? 0 : size_t(offset);
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  SessionPage page;
  page.total_count = state_.sessions.size();
  const size_t n = state_.sessions.size();
  for (size_t i = skip; i < n && page.sessions.size() < count; ++i) {
    // The index is oldest first and pages run newest first, hence the mirrored position. With 120
    // sessions, an offset of 100 and a count of 50, i starts at 100 and reads entry 19, then runs
    // down to entry 0, giving 20 sessions. An offset past the end gives an empty page that still
    // carries the total.
    page.sessions.push_back(*state_.sessions[n - 1 - i]);
  }
  co_return page;
}

asio::awaitable<std::optional<SessionMeta>> TelemetryLogger::find_session(const std::string& session_id) {
  const std::string id = session_id;
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  std::optional<SessionMeta> found;
  if (auto it = find_indexed(state_.sessions, id); it != state_.sessions.end()) found = **it;
  co_return found;
}

asio::awaitable<bool> TelemetryLogger::delete_session(const std::string& session_id) {
  const std::string id = session_id;
  uint64_t version = 0;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    auto it = find_indexed(state_.sessions, id);
    // The active session joins the index when it stops, so asking to delete it while it records
    // ends here with false.
    if (it == state_.sessions.end()) co_return false;
    // The result is ignored, so an entry whose file is already gone can still be removed.
    if (const std::optional<std::string> path = session_file_path(dir_, id)) (void)::unlink(path->c_str());
    state_.sessions.erase(it);
    state_.mark_index_changed();
    version = index_writer_->offer(state_);
  }
  co_await index_writer_->written(version);
  co_return true;
}

asio::awaitable<StorageStats> TelemetryLogger::storage_stats() {
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  StorageStats stats;
  stats.session_count = state_.sessions.size();
  // Counts every entry of the directory that can be examined, the index and config files included,
  // not just the sessions.
  stats.total_bytes = dir_total_bytes(dir_);
  stats.oldest_start_unix_ms = state_.sessions.empty() ? 0 : state_.sessions.front()->start_unix_ms;
  co_return stats;
}

asio::awaitable<bool> TelemetryLogger::update_session_label(const std::string& session_id, const std::string& label,
                                                            const std::vector<std::string>& tags) {
  const std::string id = session_id;
  const std::string new_label = label;
  const std::vector<std::string> new_tags = tags;
  bool found = false;
  std::optional<uint64_t> version;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    // A running session is changed in memory only; its new label and tags reach the index when it
    // stops.
    if (state_.active && state_.active->meta.session_id == id) {
      state_.active->meta.label = new_label;
      state_.active->meta.tags = new_tags;
      found = true;
    }
    if (auto it = find_indexed(state_.sessions, id); it != state_.sessions.end()) {
      // A new entry: the writer may still be writing a copy holding the old one.
      auto entry = std::make_shared<SessionMeta>(**it);
      entry->label = new_label;
      entry->tags = new_tags;
      *it = std::move(entry);
      state_.mark_index_changed();
      version = index_writer_->offer(state_);
      found = true;
    }
  }
  // Set only when an index entry was replaced, so relabelling just the active session waits for no
  // write.
  if (version) co_await index_writer_->written(*version);
  co_return found;
}

}  // namespace ostrane
