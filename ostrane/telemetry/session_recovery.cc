/*
 * Turns session files that have no index entry back into listed sessions. The directory is first
 * compared with the index; later the files found are read record by record, each summed up in a
 * SessionMeta and handed to the store. The coroutine changes the store's state through
 * begin_recovery, add_recovered and end_recovery, in that order, and takes no lock itself. A file
 * that cannot be rebuilt is skipped, while a full index ends the loop.
 */
#include "ostrane/telemetry/session_recovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/file.h"
#include "common/log.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/telemetry/active_session.h"
#include "ostrane/telemetry/session_record_check.h"
#include "ostrane/telemetry/session_store.h"
#include "ostrane/telemetry/telemetry_file_names.h"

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

}  // namespace

std::vector<std::string> find_orphaned_session_files(const std::string& dir, const SessionIndex& indexed) {
  std::set<std::string, std::less<>> named;
  for (const auto& m : indexed) named.insert(m->session_id);
  std::vector<std::string> orphans;
  // A directory that cannot be opened gives an empty list, the same as one without orphans.
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    const int dir_fd = ::dirfd(d);
    while (const dirent* entry = ::readdir(d)) {
      std::optional<std::string> id = session_id_of_file_name(entry->d_name);
      if (!id || named.contains(*id)) continue;
      struct stat st {};
      // Looked up relative to the open directory, so `dir` is not resolved again; an entry gone
      // since readdir gave it is passed over too.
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
        // Tested before count_sample counts the record, or the start time would never be set.
        if (session.meta.sample_count == 0) {
          session.meta.start_unix_ms = sample.unix_ms;
          session.meta.is_charging_session = (sample.sample_flags & tlm_flag_charging) != 0;
        }
        session.meta.end_unix_ms = sample.unix_ms;
        count_sample(session, sample);
      });
  // A read that fails midway drops everything counted so far, rather than index a session cut
  // short by the failure.
  if (!read || session.meta.sample_count == 0) {
    LOG_WARN(telemetry_log_target, "Unindexed session file has no readable record; left unindexed",
             {{"session_id", id}});
    return std::nullopt;
  }
  set_average_consumption(session);
  return session.meta;
}

asio::awaitable<void> recover_orphaned_sessions(std::shared_ptr<SessionStore> store,
                                                std::function<void(const std::string&)> test_before_read) {
  // Takes the list out of the store, so a second call would find it empty. From here to
  // end_recovery the store notes the ids of sessions stopped meanwhile, so that recovered ones can
  // be placed before them.
  const std::vector<std::string> ids = co_await store->begin_recovery();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const std::string& dir = store->dir();
  size_t unoffered = 0;
  auto last_offer = std::chrono::steady_clock::now();
  // Newest first: while the index has room, the latest drives are taken.
  for (size_t left = ids.size(); left > 0; --left) {
    // `ids` runs oldest first and `left` counts down: three ids are read as ids[2], ids[1],
    // ids[0].
    const std::string& id = ids[left - 1];
    auto read = co_await run_blocking_job([&dir, &id, &test_before_read] {
      if (test_before_read) test_before_read(id);
      return recover_session(dir, id);
    });
    if (!read.ok() || !read.value()) continue;
    const std::string session_id = read.value()->session_id;
    const int64_t sample_count = read.value()->sample_count;
    const auto now = std::chrono::steady_clock::now();
    // The count goes up whichever test decides. If 1,000 files are recovered within a second,
    // sessions 64, 128 and so on up to 960 trigger 15 offers, and end_recovery offers the last 40.
    const bool offer = ++unoffered >= recovery_index_batch_sessions || now - last_offer >= recovery_index_period;
    const SessionStore::Recovered added = co_await store->add_recovered(std::move(*read.value()), offer);
    if (!added.indexed) {
      // `left` still includes the file just read: with 10 ids, of which the first three read were
      // indexed, the count logged is 7.
      LOG_WARN(telemetry_log_target, "Unindexed session files left unindexed: the session limit is reached",
               {{"count", uint64_t(left)}});
      break;
    }
    LOG_INFO(telemetry_log_target, "Indexed a session interrupted by a stop of the process",
             {{"session_id", session_id}, {"sample_count", sample_count}});
    if (offer) {
      store->write_index_in_background(executor, added.offered_version);
      unoffered = 0;
      last_offer = now;
    }
  }
  // Reached after the break as well: it ends the noting of ids and offers the sessions added since
  // the last batch.
  const uint64_t version = co_await store->end_recovery();
  (void)co_await store->index_written(version);  // a failed write is logged by the writer
}

}  // namespace ostrane
