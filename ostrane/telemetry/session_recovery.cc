// Recovery of the sessions a power cut left out of the index (see
// session_store.h).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

#include "common/file.h"
#include "common/log.h"
#include "ostrane/telemetry/active_session.h"
#include "ostrane/telemetry/session_file_name.h"
#include "ostrane/telemetry/session_store.h"

namespace ostrane {
namespace {

constexpr const char* recovered_label = "Recovered";
// Records read per piece.
constexpr size_t recovery_chunk_records = 1024;
// 2000-01-01T00:00:00Z: no record of this server is older.
constexpr int64_t earliest_record_unix_ms = 946'684'800'000;
// The file's last write may come this long after its last record's clock
// read (the write follows the read; coarse file-system clocks).
constexpr int64_t modification_slack_ms = 2'000;

// Whether `sample` can be a record of a file recorded from `window_start_ms`
// to `window_end_ms`: its time in the window, a new fix on the globe (so
// the distance to it is finite and not negative), its power finite (so is
// the energy).
bool record_possible(const TlmSample& sample, int64_t window_start_ms, int64_t window_end_ms) {
  if (sample.unix_ms < std::max(window_start_ms, earliest_record_unix_ms) || sample.unix_ms > window_end_ms) {
    return false;
  }
  if ((sample.sample_flags & tlm_flag_new_fix) != 0) {
    if (!(std::fabs(sample.lat) <= 90.0) || !(std::fabs(sample.lon) <= 180.0)) return false;
  }
  return std::isfinite(sample.pack_power_kw);
}

}  // namespace

std::vector<std::string> find_orphaned_session_files(const std::string& dir, const SessionIndex& indexed) {
  std::set<std::string, std::less<>> named;
  for (const auto& m : indexed) named.insert(m->session_id);
  std::vector<std::string> orphans;
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    const int dir_fd = ::dirfd(d);
    while (const dirent* entry = ::readdir(d)) {
      std::optional<std::string> id = session_id_of_file_name(entry->d_name);
      if (!id || named.contains(*id)) continue;
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      orphans.push_back(std::move(*id));
    }
    ::closedir(d);
  }
  std::sort(orphans.begin(), orphans.end());  // ids sort as their times
  return orphans;
}

std::optional<SessionMeta> recover_session(const std::string& dir, const std::string& id) {
  const std::optional<std::string> path = session_file_path(dir, id);
  const std::optional<int64_t> id_second = session_id_second(id);
  if (!path || !id_second) return std::nullopt;
  auto fd = common::open_regular_file(*path, common::FinalLink::refuse);
  struct stat st {};
  if (!fd.ok() || ::fstat(fd->get(), &st) != 0) {
    LOG_WARN(telemetry_log_target, "Unindexed session file is not a regular file; left unindexed",
             {{"session_id", id}});
    return std::nullopt;
  }
  // The recording began in the id's second and wrote last when the file
  // was last modified: a record outside that window was not written by it.
  const int64_t window_start_ms = *id_second * 1000;
  const int64_t window_end_ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000 +
                                modification_slack_ms;
  ActiveSession session;
  session.meta.session_id = id;
  session.meta.label = recovered_label;
  bool ended = false;  // an impossible record ends the readable part
  const std::optional<uint64_t> read =
      for_each_tlm_sample(fd->get(), recovery_chunk_records, [&](const TlmSample& sample) {
        if (ended) return;
        if (!record_possible(sample, window_start_ms, window_end_ms)) {
          ended = true;
          return;
        }
        if (session.meta.sample_count == 0) {
          session.meta.start_unix_ms = sample.unix_ms;
          session.meta.is_charging_session = (sample.sample_flags & tlm_flag_charging) != 0;
        }
        session.meta.end_unix_ms = sample.unix_ms;
        count_sample(session, sample);
      });
  if (!read || session.meta.sample_count == 0) {
    LOG_WARN(telemetry_log_target, "Unindexed session file has no readable record; left unindexed",
             {{"session_id", id}});
    return std::nullopt;
  }
  set_average_consumption(session);
  return session.meta;
}

}  // namespace ostrane
