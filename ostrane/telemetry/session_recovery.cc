// Recovery of the sessions a power cut left out of the index (see
// session_store.h).
#include "ostrane/telemetry/session_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>

#include <asio/this_coro.hpp>

#include "common/file.h"
#include "common/log.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/telemetry/active_session.h"
#include "ostrane/telemetry/session_file_name.h"
#include "ostrane/telemetry/session_record_check.h"

namespace ostrane {
namespace {

constexpr const char* recovered_label = "Recovered";
// Records read per piece.
constexpr size_t recovery_chunk_records = 1024;
// Recovered sessions are listed as soon as their file is read; the index
// file is offered for writing once this many wait or this long after the
// last offer, so that thousands of files cost tens of index writes, not
// one each (each writes the whole index).
constexpr size_t recovery_index_batch_sessions = 64;
constexpr std::chrono::seconds recovery_index_period{1};

// Inserts `entry` into `sessions` just before `newer` (the session
// recovered before it, from a newer file), or at the end when there is
// none or it has gone meanwhile: recovered sessions keep their files'
// order, and sessions stopped during recovery stay after them.
void insert_recovered(SessionIndex& sessions, std::shared_ptr<const SessionMeta> entry,
                      const std::shared_ptr<const SessionMeta>& newer) {
  auto at = sessions.end();
  if (newer) {
    if (auto it = std::find(sessions.rbegin(), sessions.rend(), newer); it != sessions.rend()) at = std::prev(it.base());
  }
  sessions.insert(at, std::move(entry));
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
  if (!fd.ok()) {
    LOG_WARN(telemetry_log_target, "Unindexed session file is not a regular file; left unindexed",
             {{"session_id", id}});
    return std::nullopt;
  }
  ActiveSession session;
  session.meta.session_id = id;
  session.meta.label = recovered_label;
  const bool read =
      for_each_recorded_sample(fd->get(), *id_second, recovery_chunk_records, [&](const TlmSample& sample) {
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

asio::awaitable<void> SessionStore::recover_orphans() {
  std::vector<std::string> ids;
  {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    ids = std::exchange(state_.orphan_ids, {});
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::string& dir = dir_;
  const std::function<void(const std::string&)>& before = test_before_recovery_;
  std::shared_ptr<const SessionMeta> newer;
  size_t unoffered = 0;
  uint64_t version = 0;
  auto last_offer = std::chrono::steady_clock::now();
  // Newest first: while the index has room, the latest drives are taken.
  for (size_t left = ids.size(); left > 0; --left) {
    const std::string& id = ids[left - 1];
    auto read = co_await run_blocking_job([&dir, &id, &before] {
      if (before) before(id);
      return recover_session(dir, id);
    });
    if (!read.ok() || !read.value()) continue;
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    if (state_.sessions.size() >= limits::max_telemetry_sessions) {
      LOG_WARN(telemetry_log_target, "Unindexed session files left unindexed: the session limit is reached",
               {{"count", uint64_t(left)}});
      break;
    }
    const SessionMeta& m = *read.value();
    LOG_INFO(telemetry_log_target, "Indexed a session interrupted by a stop of the process",
             {{"session_id", m.session_id}, {"sample_count", m.sample_count}});
    auto entry = std::make_shared<const SessionMeta>(std::move(*read.value()));
    insert_recovered(state_.sessions, entry, newer);
    newer = std::move(entry);
    state_.mark_index_changed();
    const auto now = std::chrono::steady_clock::now();
    if (++unoffered >= recovery_index_batch_sessions || now - last_offer >= recovery_index_period) {
      version = offer_index();
      write_index_in_background(executor, version);
      unoffered = 0;
      last_offer = now;
    }
  }
  if (unoffered > 0) {
    runtime::AsyncRwLock::WriteGuard guard = co_await lock_.write();
    version = offer_index();
  }
  if (version > 0) co_await index_writer_->written(version);
}

}  // namespace ostrane
