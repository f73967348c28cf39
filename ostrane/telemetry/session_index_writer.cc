/*
 * Merges index changes into whole writes of the file: offer() just replaces the pending copy, and
 * the coroutines waiting in written() do the writing, the one that holds turn_ writing for the
 * others its copy covers. Versions are compared by size, so they must grow with the changes. mu_
 * is held for short looks at the state and released before each co_await, while turn_ is held
 * across the write.
 */
#include "ostrane/telemetry/session_index_writer.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "ostrane/runtime/blocking_pool.h"
#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_files.h"

namespace ostrane {

SessionIndexWriter::SessionIndexWriter(std::string dir, std::function<void()> test_before_write,
                                       std::string keep_file)
    : dir_(std::move(dir)), test_before_write_(std::move(test_before_write)), keep_file_(std::move(keep_file)) {}

uint64_t SessionIndexWriter::offer(const SessionIndex& sessions, uint64_t version) {
  std::lock_guard lock(mu_);
  // Version 0 counts as offered and saved from the start, so a wait for it is answered without a
  // write.
  if (version != newest_version_) {
    newest_ = sessions;  // pointers: microseconds even at the session limit
    newest_version_ = version;
  }
  return newest_version_;
}

uint64_t SessionIndexWriter::newest_version() {
  std::lock_guard lock(mu_);
  return newest_version_;
}

uint64_t SessionIndexWriter::saved_version() {
  std::lock_guard lock(mu_);
  return saved_version_;
}

asio::awaitable<IndexWritten> SessionIndexWriter::written(uint64_t version) {
  // A version is on disk once a write of it or of a newer one succeeded.
  auto outcome = [this, version]() -> IndexWritten {
    // Needs mu_ held by the caller. If version 5 failed and 6 was saved since, a waiter for 5 gets
    // success.
    if (saved_version_ >= version) return {common::Ok{}};
    return {last_failure_.error, last_failure_.out_of_space};
  };
  {
    std::lock_guard lock(mu_);
    if (written_version_ >= version) co_return outcome();
  }
  runtime::AsyncMutex::Guard turn = co_await turn_.lock();
  SessionIndex copy;
  uint64_t copy_version = 0;
  {
    std::lock_guard lock(mu_);
    if (written_version_ >= version) co_return outcome();  // the write before this turn had it
    // `version` must be one that offer() has taken: newest_ is emptied once written, and only a
    // newer offer fills it again.
    copy = newest_;
    copy_version = newest_version_;
  }
  common::Result<void, SessionIndexWriteFailure> saved = SessionIndexWriteFailure{common::Error("not written")};
  if (!keep_file_.empty()) {
    saved = SessionIndexWriteFailure{common::Error(keep_file_).context(write_session_index_context)};
  } else try {
    saved = co_await runtime::run_blocking([this, &copy]() {
      if (test_before_write_) test_before_write_();
      return write_session_index(dir_, copy);
    });
  } catch (const std::system_error& e) {
    // An OS failure (tests make one as a full disk makes it).
    const int os_errno = e.code().value();
    saved = SessionIndexWriteFailure{common::Error(os_error_text(os_errno)).context(write_session_index_context),
                                     is_out_of_space(os_errno)};
  } catch (const std::exception& e) {
    saved = SessionIndexWriteFailure{common::Error(e.what()).context(write_session_index_context)};
  }
  if (!saved.ok()) {
    // Often after the reply: logged where it is always seen.
    LOG_ERROR(telemetry_log_target, "Session index not written",
              {{"path", common::join_path(dir_, session_index_file_name)},
               {"error", saved.error().error.chain_text()}});
  }
  std::lock_guard lock(mu_);
  // Moves on after a failure too, so the waiters queued behind this turn share its outcome instead
  // of each trying the same copy again; another try needs an offer under a new version.
  written_version_ = copy_version;
  if (saved.ok()) {
    saved_version_ = copy_version;
  } else {
    last_failure_ = saved.error();
  }
  if (newest_version_ == copy_version) newest_.clear();  // lets pruned entries go
  co_return outcome();
}

}  // namespace ostrane
