// Recovery of the sessions a power cut left out of the index (see
// session_store.h).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "common/file.h"
#include "common/log.h"
#include "ostrane/telemetry/active_session.h"
#include "ostrane/telemetry/session_file_name.h"
#include "ostrane/telemetry/session_record_check.h"
#include "ostrane/telemetry/session_store.h"

namespace ostrane {
namespace {

constexpr const char* recovered_label = "Recovered";
// Records read per piece.
constexpr size_t recovery_chunk_records = 1024;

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
  if (!path || !session_id_second(id)) return std::nullopt;
  auto fd = common::open_regular_file(*path, common::FinalLink::refuse);
  if (!fd.ok()) {
    LOG_WARN(telemetry_log_target, "Unindexed session file is not a regular file; left unindexed",
             {{"session_id", id}});
    return std::nullopt;
  }
  ActiveSession session;
  session.meta.session_id = id;
  session.meta.label = recovered_label;
  const std::optional<uint64_t> read =
      for_each_possible_record(fd->get(), id, recovery_chunk_records, [&](const TlmSample& sample) {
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
