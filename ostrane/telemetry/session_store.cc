#include "ostrane/telemetry/session_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/file.h"
#include "common/log.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/session_recovery.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_files.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {
namespace {

constexpr size_t default_page_size = 50;

// The first entry of `sessions` with `id`.
SessionIndex::iterator find_indexed(SessionIndex& sessions, const std::string& id) {
  return std::find_if(sessions.begin(), sessions.end(),
                      [&id](const std::shared_ptr<const SessionMeta>& m) { return m->session_id == id; });
}

// Creates `dir` with its parents, the server user's alone: sessions are GPS
// traces. A directory and files of this server's an earlier version left
// open to every local user are closed too; other files there keep their
// mode. The empty path is the working directory, which exists and is left
// as it is.
common::Result<void> create_telemetry_dir(const std::string& dir) {
  if (dir.empty()) return common::Ok{};
  if (const int error_number = common::make_private_directory(dir); error_number != 0) {
    const std::string cause = common::FileError{common::FileError::Step::create, error_number}.message_with_errno();
    return common::Error(dir + ": " + cause).context("create telemetry dir");
  }
  common::make_private_files_in(dir, is_telemetry_file_name);
  return common::Ok{};
}

// Inserts the recovered `entry` just before the first indexed session
// recovered or stopped since recovery began, at the end when there is none
// (the first, or all deleted since), and notes its id among those. So
// recovered sessions keep their files' order and sessions stopped
// meanwhile stay after them, whatever is relabelled or deleted.
void insert_recovered(SessionStoreState& state, std::shared_ptr<const SessionMeta> entry) {
  SessionIndex& sessions = state.sessions;
  const auto at = std::find_if(sessions.begin(), sessions.end(), [&state](const std::shared_ptr<const SessionMeta>& m) {
    return state.ids_newer_than_unread.contains(m->session_id);
  });
  state.ids_newer_than_unread.insert(entry->session_id);
  sessions.insert(at, std::move(entry));
}

}  // namespace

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

void prune_old_sessions(SessionStoreState& state) {
  int64_t total = dir_total_bytes(state.dir);
  bool total_known = true;
  while (!state.sessions.empty()) {
    const bool over_limit = state.sessions.size() > limits::max_telemetry_sessions;
    if (!over_limit) {
      if (!total_known) total = dir_total_bytes(state.dir);
      total_known = true;
      if (total <= state.prune_threshold_bytes) break;
    }
    const std::string id = state.sessions.front()->session_id;
    // An entry whose file stays would be dropped without freeing a byte:
    // it is kept, and the pass ends.
    const std::optional<std::string> path = session_file_path(state.dir, id);
    const int unlink_errno = path && ::unlink(path->c_str()) != 0 ? errno : 0;
    if (unlink_errno != 0 && unlink_errno != ENOENT) {
      LOG_WARN(telemetry_log_target, "Telemetry session file could not be deleted; pruning stops",
               {{"session_id", id}, {"error", os_error_text(unlink_errno)}});
      break;
    }
    state.sessions.erase(state.sessions.begin());
    LOG_INFO(telemetry_log_target,
             over_limit ? "Pruned oldest telemetry session (session limit)"
                        : "Pruned oldest telemetry session (storage budget)",
             {{"session_id", id}});
    total_known = false;
  }
  state.mark_index_changed();
}

common::Result<std::shared_ptr<SessionStore>> SessionStore::open(Options options) {
  if (auto created = create_telemetry_dir(options.dir); !created.ok()) return std::move(created).error();
  SessionStoreState state;
  state.dir = options.dir;
  state.prune_threshold_bytes = options.prune_threshold_bytes;
  // Crash-only start: what a power cut left behind is put right here.
  if (const size_t removed = common::remove_temporary_siblings(state.dir); removed > 0) {
    LOG_INFO(telemetry_log_target, "Removed temporary files of interrupted writes", {{"count", removed}});
  }
  LoadedSessionIndex loaded = load_session_index(state.dir);
  for (SessionMeta& m : loaded.sessions) state.sessions.push_back(std::make_shared<const SessionMeta>(std::move(m)));
  // With the index unread, every indexed session's file would look
  // unindexed: nothing is recovered until a start that reads it.
  if (loaded.left_unread.empty()) state.orphan_ids = find_orphaned_session_files(state.dir, state.sessions);
  return std::make_shared<SessionStore>(std::move(state), std::move(options.test_before_index_write),
                                        std::move(loaded.left_unread));
}

SessionStore::SessionStore(SessionStoreState state, std::function<void()> test_before_index_write,
                           std::string index_unread)
    : dir_(state.dir),
      index_writer_(std::make_shared<SessionIndexWriter>(
          state.dir, std::move(test_before_index_write),
          index_unread.empty() ? std::string() : "left as it is: it could not be read at start (" + index_unread + ")")),
      state_(std::move(state)) {}

uint64_t SessionStore::offer_index() { return index_writer_->offer(state_.sessions, state_.index_version); }

asio::awaitable<SessionPage> SessionStore::list_sessions(int32_t max_results, int32_t offset) {
  const size_t count = max_results < 1 ? default_page_size : size_t(max_results);
  const size_t skip = offset < 0 ? 0 : size_t(offset);
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  SessionPage page;
  page.total_count = state_.sessions.size();
  const size_t n = state_.sessions.size();
  for (size_t i = skip; i < n && page.sessions.size() < count; ++i) {
    page.sessions.push_back(*state_.sessions[n - 1 - i]);
  }
  co_return page;
}

asio::awaitable<std::optional<SessionMeta>> SessionStore::find_session(const std::string& session_id) {
  const std::string id = session_id;
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  std::optional<SessionMeta> found;
  if (auto it = find_indexed(state_.sessions, id); it != state_.sessions.end()) found = **it;
  co_return found;
}

asio::awaitable<common::Result<bool>> SessionStore::delete_session(const std::string& session_id) {
  const std::string id = session_id;
  uint64_t version = 0;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    auto it = find_indexed(state_.sessions, id);
    if (it == state_.sessions.end()) co_return false;
    // The file goes while its entry is indexed: no later session of the
    // id can have made it, as an indexed id is never handed out.
    if (const std::optional<std::string> path = session_file_path(dir_, id)) (void)::unlink(path->c_str());
    state_.sessions.erase(it);
    state_.mark_index_changed();
    version = offer_index();
    const uint64_t saved = index_writer_->saved_version();
    std::erase_if(pending_deletes_, [saved](const PendingDelete& d) { return d.index_version <= saved; });
    pending_deletes_.push_back(PendingDelete{id, version});
  }
  common::Result<void> written = co_await index_writer_->written(version);
  if (!written.ok()) co_return std::move(written).error();
  co_return true;
}

asio::awaitable<StorageStats> SessionStore::storage_stats() {
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  StorageStats stats;
  stats.session_count = state_.sessions.size();
  stats.total_bytes = dir_total_bytes(dir_);
  stats.oldest_start_unix_ms = state_.sessions.empty() ? 0 : state_.sessions.front()->start_unix_ms;
  co_return stats;
}

asio::awaitable<bool> SessionStore::id_in_use(const std::string& session_id) {
  const std::string id = session_id;
  runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  if (find_indexed(state_.sessions, id) != state_.sessions.end()) co_return true;
  const uint64_t saved = index_writer_->saved_version();
  co_return std::any_of(pending_deletes_.begin(), pending_deletes_.end(), [&id, saved](const PendingDelete& d) {
    return d.index_version > saved && d.session_id == id;
  });
}

asio::awaitable<uint64_t> SessionStore::add_stopped(const SessionMeta& meta) {
  auto entry = std::make_shared<const SessionMeta>(meta);
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  if (state_.recovering) state_.ids_newer_than_unread.insert(entry->session_id);
  state_.sessions.push_back(std::move(entry));
  state_.mark_index_changed();
  prune_old_sessions(state_);
  co_return offer_index();
}

asio::awaitable<std::optional<uint64_t>> SessionStore::relabel(const std::string& session_id, const std::string& label,
                                                               const std::vector<std::string>& tags) {
  const std::string id = session_id;
  const std::string new_label = label;
  const std::vector<std::string> new_tags = tags;
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  auto it = find_indexed(state_.sessions, id);
  if (it == state_.sessions.end()) co_return std::nullopt;
  // A new entry: the writer may still be writing a copy holding the old one.
  auto entry = std::make_shared<SessionMeta>(**it);
  entry->label = new_label;
  entry->tags = new_tags;
  *it = std::move(entry);
  state_.mark_index_changed();
  co_return offer_index();
}

void SessionStore::write_index_in_background(const asio::any_io_executor& executor, uint64_t version) {
  // Nobody waits: a failed write is logged by the writer.
  runtime::spawn(executor, [writer = index_writer_, version]() -> asio::awaitable<void> {
    (void)co_await writer->written(version);
  });
}

asio::awaitable<common::Result<void>> SessionStore::index_written(uint64_t version) {
  co_return co_await index_writer_->written(version);
}

asio::awaitable<common::Result<void>> SessionStore::index_written() {
  co_return co_await index_writer_->written(index_writer_->newest_version());
}

asio::awaitable<std::vector<std::string>> SessionStore::begin_recovery() {
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  state_.recovering = true;
  co_return std::exchange(state_.orphan_ids, {});
}

asio::awaitable<SessionStore::Recovered> SessionStore::add_recovered(SessionMeta meta, bool offer) {
  auto entry = std::make_shared<const SessionMeta>(std::move(meta));
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  Recovered added;
  if (state_.sessions.size() >= limits::max_telemetry_sessions) co_return added;
  insert_recovered(state_, std::move(entry));
  state_.mark_index_changed();
  added.indexed = true;
  if (offer) added.offered_version = offer_index();
  co_return added;
}

asio::awaitable<uint64_t> SessionStore::end_recovery() {
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  state_.recovering = false;
  state_.ids_newer_than_unread.clear();
  co_return offer_index();
}

}  // namespace ostrane
