#include "ostrane/telemetry/session_store_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/telemetry/telemetry_file_names.h"

namespace ostrane {

int64_t dir_total_bytes(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return 0;
  const int fd = ::dirfd(d);
  int64_t total = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += st.st_size;
  }
  ::closedir(d);
  return total;
}

bool SessionStoreState::is_deleting(const SessionMeta* entry) const {
  return std::any_of(deleting.begin(), deleting.end(), [entry](const Deleting& d) { return d.entry.get() == entry; });
}

namespace {

// The size of the session file of `id` as the directory's total counts it
// (lstat), 0 when there is none.
int64_t session_file_bytes(const std::string& dir, const std::string& id) {
  const std::optional<std::string> path = session_file_path(dir, id);
  struct stat st{};
  if (!path || ::lstat(path->c_str(), &st) != 0) return 0;
  return st.st_size;
}

}  // namespace

PruneSurvey survey_for_prune(const SessionStoreState& state, const SessionMeta* adding) {
  PruneSurvey survey;
  survey.dir = state.dir;
  survey.threshold_bytes = state.prune_threshold_bytes;
  // With the index unread, the directory holds sessions the store does not
  // know of: their bytes would be freed from the only ones it knows, this
  // run's, the one just stopped among them.
  survey.by_bytes = !state.index_left_unread;
  if (state.sessions.size() > limits::max_telemetry_sessions) {
    survey.excess_sessions = state.sessions.size() - limits::max_telemetry_sessions;
  }
  // Files pruned before and still waiting for their index write are as
  // good as gone: counting them would prune more sessions for the same bytes.
  for (const SessionStoreState::Pruned& p : state.pruned) survey.chosen_bytes += p.file_bytes;
  survey.candidates.reserve(state.sessions.size());
  for (const auto& m : state.sessions) {
    if (m.get() == adding) break;  // the sessions stopped after it are newer still
    if (!state.is_deleting(m.get())) survey.candidates.push_back(m);
  }
  return survey;
}

PruneMeasure measure_for_prune(const PruneSurvey& survey) {
  PruneMeasure measure;
  measure.dir_bytes = dir_total_bytes(survey.dir);
  int64_t total = measure.dir_bytes - survey.chosen_bytes;
  for (const auto& m : survey.candidates) {
    const size_t taken = measure.candidate_bytes.size();
    if (taken >= survey.excess_sessions && (!survey.by_bytes || total <= survey.threshold_bytes)) break;
    measure.candidate_bytes.push_back(session_file_bytes(survey.dir, m->session_id));
    total -= measure.candidate_bytes.back();
  }
  return measure;
}

void prune_old_sessions(SessionStoreState& state, const PruneSurvey& survey, const PruneMeasure& measure) {
  if (!survey.by_bytes && measure.dir_bytes > survey.threshold_bytes) {
    LOG_WARN(telemetry_log_target, "Telemetry storage above the prune threshold; nothing pruned while the session "
             "index is left unread", {{"total_bytes", measure.dir_bytes}});
  }
  int64_t total = measure.dir_bytes - survey.chosen_bytes;
  const size_t first_pruned = state.pruned.size();
  for (size_t i = 0; i < measure.candidate_bytes.size(); ++i) {
    const bool over_limit = state.sessions.size() > limits::max_telemetry_sessions;
    if (!over_limit && (!survey.by_bytes || total <= survey.threshold_bytes)) break;
    // A candidate deleted, pruned or relabelled since the survey is passed
    // over: the next pass measures again.
    const auto listed = std::find(state.sessions.begin(), state.sessions.end(), survey.candidates[i]);
    if (listed == state.sessions.end() || state.is_deleting(listed->get())) continue;
    std::string id = (*listed)->session_id;
    const int64_t bytes = measure.candidate_bytes[i];
    total -= bytes;
    state.sessions.erase(listed);
    LOG_INFO(telemetry_log_target,
             over_limit ? "Pruned oldest telemetry session (session limit)"
                        : "Pruned oldest telemetry session (storage budget)",
             {{"session_id", id}});
    state.pruned.push_back({std::move(id), 0, bytes});
  }
  state.mark_index_changed();
  // The index of this version is the first that lacks them.
  for (size_t i = first_pruned; i < state.pruned.size(); ++i) state.pruned[i].index_version = state.index_version;
}

std::vector<std::string> take_removable_pruned(SessionStoreState& state, uint64_t saved_version) {
  std::vector<std::string> removable;
  std::erase_if(state.pruned, [&state, saved_version, &removable](const SessionStoreState::Pruned& p) {
    if (p.index_version > saved_version) return false;  // the index on disk may still name it
    // The file stays while an entry names its id. The id is still in use,
    // so no new session can have made the file.
    const auto names_it = [&p](const std::shared_ptr<const SessionMeta>& m) { return m->session_id == p.session_id; };
    if (std::any_of(state.sessions.begin(), state.sessions.end(), names_it)) return true;
    removable.push_back(p.session_id);
    return false;  // its id stays in use until its file is gone
  });
  return removable;
}

void remove_session_files(const std::string& dir, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    const std::optional<std::string> path = session_file_path(dir, id);
    const int unlink_errno = path && ::unlink(path->c_str()) != 0 ? errno : 0;
    if (unlink_errno != 0 && unlink_errno != ENOENT) {
      LOG_ERROR(telemetry_log_target, "Pruned telemetry session file could not be deleted",
                {{"path", *path}, {"error", os_error_text(unlink_errno)}});
    }
  }
}

void forget_pruned(SessionStoreState& state, const std::vector<std::string>& ids) {
  std::erase_if(state.pruned, [&ids](const SessionStoreState::Pruned& p) {
    return std::find(ids.begin(), ids.end(), p.session_id) != ids.end();
  });
}

std::vector<std::string> files_to_empty(const SessionStoreState& state, uint64_t deleting_ticket) {
  // How many entries name `id`, the one being deleted among them.
  const auto named = [&state](const std::string& id) {
    return std::count_if(state.sessions.begin(), state.sessions.end(),
                         [&id](const std::shared_ptr<const SessionMeta>& m) { return m->session_id == id; });
  };
  std::vector<std::string> ids;
  for (const SessionStoreState::Pruned& p : state.pruned) {
    if (p.file_bytes > 0 && named(p.session_id) == 0) ids.push_back(p.session_id);
  }
  for (const SessionStoreState::Deleting& d : state.deleting) {
    if (d.ticket == deleting_ticket && named(d.entry->session_id) == 1) ids.push_back(d.entry->session_id);
  }
  return ids;
}

EmptiedFiles empty_session_files(const std::string& dir, const std::vector<std::string>& ids) {
  EmptiedFiles emptied;
  for (const std::string& id : ids) {
    const std::optional<std::string> path = session_file_path(dir, id);
    if (!path) continue;
    const int fd = ::open(path->c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) == 0) {
      emptied.ids.push_back(id);
      emptied.bytes += int64_t(st.st_blocks) * 512;  // what it took on disk (a sparse file less than its size)
    }
    ::close(fd);
  }
  return emptied;
}

void note_emptied(SessionStoreState& state, const std::vector<std::string>& ids) {
  for (SessionStoreState::Pruned& p : state.pruned) {
    if (std::find(ids.begin(), ids.end(), p.session_id) != ids.end()) p.file_bytes = 0;
  }
}

bool SessionStoreState::is_pruned(const std::string& session_id) const {
  return std::any_of(pruned.begin(), pruned.end(),
                     [&session_id](const Pruned& p) { return p.session_id == session_id; });
}

}  // namespace ostrane
