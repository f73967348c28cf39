// Recovery of the sessions a power cut left out of the index (see
// telemetry_logger.h).
#include "ostrane/telemetry/telemetry_logger.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <set>
#include <string_view>

#include "common/file.h"

namespace ostrane {
namespace {

constexpr std::string_view session_file_suffix = ".tlm";
constexpr const char* recovered_label = "Recovered";

// The Unix second of a session id as the recorder makes them
// ("%Y%m%dT%H%M%S", UTC); none for any other name.
std::optional<int64_t> session_id_second(std::string_view id) {
  if (id.size() != 15 || id[8] != 'T') return std::nullopt;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(id[i]))) return std::nullopt;
  }
  const std::string text(id);
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y%m%dT%H%M%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

// The stopped session that the records of `path` describe; none when the
// file cannot be read.
std::optional<SessionMeta> session_from_records(const std::string& path, const std::string& id, int64_t id_second) {
  auto fd = common::open_regular_file(path);
  if (!fd.ok()) return std::nullopt;
  ActiveSession session;
  session.meta.session_id = id;
  session.meta.label = recovered_label;
  session.meta.start_unix_ms = session.meta.end_unix_ms = id_second * 1000;
  const std::optional<uint64_t> read = for_each_tlm_sample(fd->get(), 1024, [&session](const TlmSample& sample) {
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
      const std::string_view name = entry->d_name;
      if (!name.ends_with(session_file_suffix)) continue;
      const std::string_view id = name.substr(0, name.size() - session_file_suffix.size());
      if (!named.contains(id) && session_id_second(id)) orphans.emplace_back(id);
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
