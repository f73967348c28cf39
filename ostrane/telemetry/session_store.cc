#include "ostrane/telemetry/session_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/file.h"
#include "common/log.h"
#include "common/paths.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/runtime/blocking_pool.h"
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

// Removes `path` on the blocking pool: 0 or the errno of the failure.
asio::awaitable<int> unlink_on_pool(const std::string& path) {
  int error_number = 0;
  try {
    error_number = co_await runtime::run_blocking([&path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
  } catch (const std::system_error& e) {
    error_number = e.code().value();  // no thread could run it
  }
  co_return error_number;
}

}  // namespace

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
  state.index_left_unread = !loaded.left_unread.empty();
  if (!state.index_left_unread) state.orphan_ids = find_orphaned_session_files(state.dir, state.sessions);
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

uint64_t SessionStore::offer_index() {
  if (state_.deleting.empty()) return index_writer_->offer(state_.sessions, state_.index_version);
  SessionIndex kept;
  kept.reserve(state_.sessions.size());
  for (const auto& m : state_.sessions) {
    if (!state_.is_deleting(m.get())) kept.push_back(m);
  }
  return index_writer_->offer(kept, state_.index_version);
}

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
  uint64_t ticket = 0;
  uint64_t version = 0;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    const auto it = std::find_if(state_.sessions.begin(), state_.sessions.end(),
                                 [this, &id](const std::shared_ptr<const SessionMeta>& m) {
                                   return m->session_id == id && !state_.is_deleting(m.get());
                                 });
    if (it == state_.sessions.end()) co_return false;
    ticket = ++state_.last_delete_ticket;
    state_.deleting.push_back({ticket, *it});
    state_.mark_index_changed();
    version = offer_index();
  }
  common::Result<void> written = co_await index_written(version, ticket);
  co_return co_await finish_delete(id, ticket, std::move(written));
}

asio::awaitable<common::Result<bool>> SessionStore::finish_delete(const std::string& id, uint64_t ticket,
                                                                  common::Result<void> written) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const bool written_without = written.ok();  // an index without the entry is on disk
  int unlink_errno = 0;
  if (written_without) {
    // No index on disk names the file now, and the id is still held by
    // the entry, so no new session can have made it.
    runtime::AsyncMutex::Guard turn = co_await file_turn_.lock();
    if (const std::optional<std::string> path = session_file_path(dir_, id)) {
      unlink_errno = co_await unlink_on_pool(*path);
    }
  }
  common::Error failure("");
  uint64_t restored = 0;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    const auto mark = std::find_if(state_.deleting.begin(), state_.deleting.end(),
                                   [ticket](const SessionStoreState::Deleting& d) { return d.ticket == ticket; });
    const std::shared_ptr<const SessionMeta> entry = mark->entry;
    state_.deleting.erase(mark);
    const auto it = std::find(state_.sessions.begin(), state_.sessions.end(), entry);
    if (written_without) {
      if (unlink_errno == 0 || unlink_errno == ENOENT) {
        if (it != state_.sessions.end()) state_.sessions.erase(it);  // the index written lacks it already
        co_return true;
      }
      LOG_ERROR(telemetry_log_target, "Telemetry session file could not be deleted; the session stays listed",
                {{"path", common::join_path(dir_, session_file_name(id))}, {"error", os_error_text(unlink_errno)}});
      failure = common::Error(os_error_text(unlink_errno)).context("delete " + session_file_name(id));
    } else {
      failure = std::move(written).error();
    }
    // The entry is offered again: a write that left it out may have
    // succeeded meanwhile.
    state_.mark_index_changed();
    restored = offer_index();
    if (!written_without) {
      // Its cause likely fails this write too: nobody waits for it.
      write_index_in_background(executor, restored);
      co_return failure;
    }
  }
  // Answered once the file's entry is back on disk, so that a restart
  // lists the session as it was.
  (void)co_await index_written(restored);
  co_return failure;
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
  co_return find_indexed(state_.sessions, id) != state_.sessions.end() || state_.is_pruned(id);
}

asio::awaitable<void> SessionStore::add_stopped(const SessionMeta& meta) {
  auto entry = std::make_shared<const SessionMeta>(meta);
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  if (state_.recovering) state_.ids_newer_than_unread.insert(entry->session_id);
  state_.sessions.push_back(std::move(entry));
  state_.mark_index_changed();
}

asio::awaitable<common::Result<void>> SessionStore::settle_stop(const std::string& session_id) {
  const uint64_t version = co_await prune_after_stop(session_id);
  co_return co_await index_written(version);
}

void SessionStore::settle_stop_in_background(const asio::any_io_executor& executor, std::string session_id) {
  // Nobody waits: a failed write is logged by the writer.
  runtime::spawn(executor, [store = shared_from_this(), id = std::move(session_id)]() -> asio::awaitable<void> {
    (void)co_await store->settle_stop(id);
  });
}

asio::awaitable<uint64_t> SessionStore::prune_after_stop(const std::string& session_id) {
  runtime::AsyncMutex::Guard turn = co_await file_turn_.lock();
  PruneSurvey survey;
  {
    runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
    // The newest entry of the stopped session; none when it was deleted
    // meanwhile.
    const auto stopped = std::find_if(state_.sessions.rbegin(), state_.sessions.rend(),
                                      [&session_id](const auto& m) { return m->session_id == session_id; });
    survey = survey_for_prune(state_, stopped == state_.sessions.rend() ? nullptr : stopped->get());
  }
  PruneMeasure measure;
  try {
    measure = co_await runtime::run_blocking([&survey] { return measure_for_prune(survey); });
  } catch (const std::exception& e) {
    // Unmeasured, nothing is pruned by bytes; the next stop measures again.
    LOG_ERROR(telemetry_log_target, "Telemetry storage not measured", {{"error", std::string(e.what())}});
    survey.by_bytes = false;
    survey.excess_sessions = 0;
  }
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  prune_old_sessions(state_, survey, measure);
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
  for (SessionStoreState::Deleting& d : state_.deleting) {
    if (d.entry == *it) d.entry = entry;
  }
  *it = std::move(entry);
  state_.mark_index_changed();
  co_return offer_index();
}

void SessionStore::write_index_in_background(const asio::any_io_executor& executor, uint64_t version) {
  // Nobody waits: a failed write is logged by the writer. The files it
  // frees are removed here, off the caller (the recorder's tick).
  runtime::spawn(executor, [store = shared_from_this(), version]() -> asio::awaitable<void> {
    (void)co_await store->index_written(version);
  });
}

asio::awaitable<common::Result<void>> SessionStore::index_written(uint64_t version, uint64_t deleting_ticket) {
  IndexWritten written = co_await index_writer_->written(version);
  if (!written.result.ok() && written.out_of_space) {
    // Removing last would keep a full disk full for good: the files chosen
    // to go are emptied first, and the index is offered again (a newer one
    // another waiter offered is waited for as it is).
    const bool emptied = co_await empty_going_files(deleting_ticket);
    uint64_t again = 0;
    {
      runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
      if (emptied) state_.mark_index_changed();
      again = offer_index();
    }
    written = co_await index_writer_->written(again);
  }
  if (written.result.ok()) co_await remove_unnamed_pruned_files();
  co_return std::move(written.result);
}

asio::awaitable<bool> SessionStore::empty_going_files(uint64_t deleting_ticket) {
  runtime::AsyncMutex::Guard turn = co_await file_turn_.lock();
  std::vector<std::string> ids;
  {
    runtime::AsyncRwLock::ReadGuard guard = co_await lock_.read();
    ids = files_to_empty(state_, deleting_ticket);
  }
  if (ids.empty()) co_return false;
  EmptiedFiles emptied;
  try {
    emptied = co_await runtime::run_blocking([this, &ids] { return empty_session_files(dir_, ids); });
  } catch (const std::exception& e) {
    LOG_ERROR(telemetry_log_target, "Telemetry session files not emptied", {{"error", std::string(e.what())}});
    co_return false;
  }
  if (emptied.ids.empty()) co_return false;
  LOG_WARN(telemetry_log_target,
           "Telemetry storage full: the files of the sessions chosen to go are emptied before the index without "
           "them is written", {{"count", uint64_t(emptied.ids.size())}, {"bytes", emptied.bytes}});
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  note_emptied(state_, emptied.ids);
  co_return true;
}

asio::awaitable<void> SessionStore::remove_unnamed_pruned_files() {
  runtime::AsyncMutex::Guard turn = co_await file_turn_.lock();
  std::vector<std::string> ids;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    if (!state_.pruned.empty()) ids = take_removable_pruned(state_, index_writer_->saved_version());
  }
  if (ids.empty()) co_return;
  try {
    co_await runtime::run_blocking([this, &ids] { remove_session_files(dir_, ids); });
  } catch (const std::exception& e) {
    // Left waiting: the next write that succeeds removes them.
    LOG_ERROR(telemetry_log_target, "Pruned telemetry session files not deleted", {{"error", std::string(e.what())}});
    co_return;
  }
  runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  forget_pruned(state_, ids);
}

asio::awaitable<common::Result<void>> SessionStore::index_written() {
  co_return co_await index_written(index_writer_->newest_version());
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
