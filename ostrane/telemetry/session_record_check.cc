#include "ostrane/telemetry/session_record_check.h"

#include <algorithm>
#include <cmath>

#include "ostrane/telemetry/session_file_name.h"

namespace ostrane {
namespace {

// 2000-01-01T00:00:00Z: no record of this server is older.
constexpr int64_t earliest_record_unix_ms = 946'684'800'000;
// The clock reads that bound a file's records may be this far off the
// window's ends: a tick reads the clock before a start that takes a new
// second, and the file's last write follows its last record's clock read
// (file-system clocks are coarse).
constexpr int64_t window_slack_ms = 2'000;

}  // namespace

SessionRecordWindow session_record_window(std::string_view session_id, const struct stat& file) {
  SessionRecordWindow window;
  window.start_ms = earliest_record_unix_ms;
  if (const std::optional<int64_t> second = session_id_second(session_id)) {
    // The recording began at most this many seconds before its id's second.
    const int64_t earliest_start_s = *second - (max_session_id_attempts - 1);
    window.start_ms = std::max(window.start_ms, earliest_start_s * 1000 - window_slack_ms);
  }
  window.end_ms = int64_t(file.st_mtim.tv_sec) * 1000 + file.st_mtim.tv_nsec / 1'000'000 + window_slack_ms;
  return window;
}

bool record_possible(const TlmSample& sample, const SessionRecordWindow& window) {
  if (sample.unix_ms < std::max(window.start_ms, earliest_record_unix_ms) || sample.unix_ms > window.end_ms) {
    return false;
  }
  if ((sample.sample_flags & tlm_flag_new_fix) != 0) {
    if (!(std::fabs(sample.lat) <= 90.0) || !(std::fabs(sample.lon) <= 180.0)) return false;
  }
  return std::isfinite(sample.pack_power_kw);
}

std::optional<uint64_t> for_each_possible_record(int fd, std::string_view session_id, size_t chunk_records,
                                                 const std::function<void(const TlmSample&)>& on_sample) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const SessionRecordWindow window = session_record_window(session_id, st);
  bool ended = false;
  return for_each_tlm_sample(fd, chunk_records, [&](const TlmSample& sample) {
    if (ended) return;
    if (!record_possible(sample, window)) {
      ended = true;
      return;
    }
    on_sample(sample);
  });
}

}  // namespace ostrane
