// Recovery of the sessions a power cut left out of the index (see
// session_store.h).
#include <dirent.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "common/file.h"
#include "ostrane/telemetry/active_session.h"
#include "ostrane/telemetry/session_file_name.h"
#include "ostrane/telemetry/session_store.h"

namespace ostrane {
namespace {

constexpr const char* recovered_label = "Recovered";
// Records read per piece.
constexpr size_t recovery_chunk_records = 1024;

// The stopped session that the records of `path` describe; none when the
// file cannot be read.
std::optional<SessionMeta> session_from_records(const std::string& path, const std::string& id, int64_t id_second) {
  auto fd = common::open_regular_file(path);
  if (!fd.ok()) return std::nullopt;
  ActiveSession session;
  session.meta.session_id = id;
  session.meta.label = recovered_label;
  session.meta.start_unix_ms = session.meta.end_unix_ms = id_second * 1000;
  const std::optional<uint64_t> read =
      for_each_tlm_sample(fd->get(), recovery_chunk_records, [&session](const TlmSample& sample) {
        if (session.meta.sample_count == 0) {
          session.meta.start_unix_ms = sample.unix_ms;
          session.meta.is_charging_session = (sample.sample_flags & tlm_flag_charging) != 0;
        }
        session.meta.end_unix_ms = sample.unix_ms;
        count_sample(session, sample);
      });
  if (!read) return std::nullopt;
  set_average_consumption(session);
  return session.meta;
}

}  // namespace

std::vector<SessionMeta> recover_orphaned_sessions(const std::string& dir, const SessionIndex& indexed) {
  std::set<std::string, std::less<>> named;
  for (const auto& m : indexed) named.insert(m->session_id);
  std::vector<std::string> orphans;
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      std::optional<std::string> id = session_id_of_file_name(entry->d_name);
      if (id && !named.contains(*id)) orphans.push_back(std::move(*id));
    }
    ::closedir(d);
  }
  std::sort(orphans.begin(), orphans.end());  // ids sort as their times
  std::vector<SessionMeta> recovered;
  for (const std::string& id : orphans) {
    const std::optional<std::string> path = session_file_path(dir, id);
    if (!path) continue;
    if (auto meta = session_from_records(*path, id, *session_id_second(id))) recovered.push_back(std::move(*meta));
  }
  return recovered;
}

}  // namespace ostrane
