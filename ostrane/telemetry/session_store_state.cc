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
  bool total_known = true;
  for (;;) {
    const bool over_limit = state.sessions.size() > limits::max_telemetry_sessions;
    if (!over_limit) {
      if (!by_bytes) break;
      if (!total_known) total = dir_total_bytes(state.dir);
      total_known = true;
      if (total <= state.prune_threshold_bytes) break;
    }
    const auto oldest = std::find_if(state.sessions.begin(), state.sessions.end(),
                                     [&state, adding](const std::shared_ptr<const SessionMeta>& m) {
                                       return m.get() != adding && !state.is_deleting(m.get());
                                     });
    if (oldest == state.sessions.end()) break;
    const std::string id = (*oldest)->session_id;
    // An entry whose file stays would be dropped without freeing a byte:
    // it is kept, and the pass ends.
    const std::optional<std::string> path = session_file_path(state.dir, id);
    const int unlink_errno = path && ::unlink(path->c_str()) != 0 ? errno : 0;
    if (unlink_errno != 0 && unlink_errno != ENOENT) {
      LOG_WARN(telemetry_log_target, "Telemetry session file could not be deleted; pruning stops",
               {{"session_id", id}, {"error", os_error_text(unlink_errno)}});
      break;
    }
    state.sessions.erase(oldest);
    LOG_INFO(telemetry_log_target,
             over_limit ? "Pruned oldest telemetry session (session limit)"
                        : "Pruned oldest telemetry session (storage budget)",
             {{"session_id", id}});
    total_known = false;
  }
  state.mark_index_changed();
}

}  // namespace ostrane
