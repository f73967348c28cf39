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

void prune_old_sessions(SessionStoreState& state, const SessionMeta* adding) {
  // With the index unread, the directory holds sessions the store does not
  // know of: their bytes would be freed from the only ones it knows, this
  // run's, the one just stopped among them.
  const bool by_bytes = !state.index_left_unread;
  int64_t total = dir_total_bytes(state.dir);
  if (!by_bytes && total > state.prune_threshold_bytes) {
    LOG_WARN(telemetry_log_target, "Telemetry storage above the prune threshold; nothing pruned while the session "
             "index is left unread", {{"total_bytes", total}});
  }
  // Files pruned before and still waiting for their index write are as
  // good as gone: counting them would prune more sessions for the same bytes.
  for (const SessionStoreState::Pruned& p : state.pruned) total -= p.file_bytes;
  const size_t first_pruned = state.pruned.size();
  for (;;) {
    const bool over_limit = state.sessions.size() > limits::max_telemetry_sessions;
    if (!over_limit && (!by_bytes || total <= state.prune_threshold_bytes)) break;
    const auto oldest = std::find_if(state.sessions.begin(), state.sessions.end(),
                                     [&state, adding](const std::shared_ptr<const SessionMeta>& m) {
                                       return m.get() != adding && !state.is_deleting(m.get());
                                     });
    if (oldest == state.sessions.end()) break;
    std::string id = (*oldest)->session_id;
    const int64_t bytes = session_file_bytes(state.dir, id);
    total -= bytes;
    state.sessions.erase(oldest);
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

void remove_pruned_files(SessionStoreState& state, uint64_t saved_version) {
  std::erase_if(state.pruned, [&state, saved_version](const SessionStoreState::Pruned& p) {
    if (p.index_version > saved_version) return false;  // the index on disk may still name it
    // An index read from disk may name an id twice: the file stays while an
    // entry names it. The id is still in use, so no new session can have
    // made the file.
    const auto names_it = [&p](const std::shared_ptr<const SessionMeta>& m) { return m->session_id == p.session_id; };
    if (std::any_of(state.sessions.begin(), state.sessions.end(), names_it)) return true;
    const std::optional<std::string> path = session_file_path(state.dir, p.session_id);
    const int unlink_errno = path && ::unlink(path->c_str()) != 0 ? errno : 0;
    if (unlink_errno != 0 && unlink_errno != ENOENT) {
      LOG_ERROR(telemetry_log_target, "Pruned telemetry session file could not be deleted",
                {{"path", *path}, {"error", os_error_text(unlink_errno)}});
    }
    return true;
  });
}

bool SessionStoreState::is_pruned(const std::string& session_id) const {
  return std::any_of(pruned.begin(), pruned.end(),
                     [&session_id](const Pruned& p) { return p.session_id == session_id; });
}

}  // namespace ostrane
