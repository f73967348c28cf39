#include "ostrane/admin/job_runner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/utf8.h"
#include "ostrane/admin/child_process.h"
#include "ostrane/runtime/runtime.h"

namespace ostrane::admin {
namespace {

constexpr size_t output_buffer_bytes = 8192;

// A read error that is not the end of the stream is retried this many times
// in a row before the reader gives up on the pipe (closing it then would
// leave the child to a broken pipe, so it is the last resort).
constexpr int max_consecutive_read_errors = 16;

static_assert(job_output_grace == std::chrono::seconds(2), "job_output_cut_message names the grace");

}  // namespace

std::vector<std::string> JobOutputLines::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
    const size_t room = kept_line_bytes - pending_.size();
    pending_.append(bytes.data(), std::min(end, room));
    if (!found) break;
    // A line at the cap is longer than the log keeps, with or without a
    // final carriage return, so dropping one here never changes its cut.
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    lines.push_back(common::decode_utf8_lossy(std::exchange(pending_, std::string())));
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> JobOutputLines::finish() {
  std::vector<std::string> lines;
  if (!pending_.empty()) lines.push_back(common::decode_utf8_lossy(std::exchange(pending_, std::string())));
  return lines;
}

namespace {

// The child's two pipes and the state of their readers. The runner and both
// readers run on one strand, so none of this needs a lock.
struct ChildOutput {
  ChildOutput(const asio::any_io_executor& executor, common::FileDescriptor out, common::FileDescriptor err)
      : pipes{asio::posix::stream_descriptor(executor, out.release()),
              asio::posix::stream_descriptor(executor, err.release())},
        readers_ended(executor) {}

  std::array<asio::posix::stream_descriptor, 2> pipes;
  int open_readers = 2;
  bool cut = false;                   // the runner closed the pipes
  asio::steady_timer readers_ended;  // its wait is cancelled when the last reader ends
};

// Reads pipe `index` (non-blocking) to its end, or until the runner cuts
// it, and appends each line to the job's log with `level`.
asio::awaitable<void> read_job_output(std::shared_ptr<AdminManager> manager, std::string job_id,
                                      std::string_view level, std::shared_ptr<ChildOutput> output, size_t index) {
  asio::posix::stream_descriptor& stream = output->pipes[index];
  std::exception_ptr failure;
  try {
    std::array<char, output_buffer_bytes> buffer;
    JobOutputLines splitter;
    int consecutive_errors = 0;
    for (;;) {
      std::error_code ec;
      const size_t n =
          co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) {
        auto lines = splitter.feed(std::string_view(buffer.data(), n));
        if (!lines.empty()) manager->append_log_lines(job_id, level, std::move(lines));
      }
      if (output->cut) break;
      if (!ec) {
        consecutive_errors = 0;
        continue;
      }
      if (ec == asio::error::eof || ec == asio::error::operation_aborted) break;
      if (++consecutive_errors >= max_consecutive_read_errors) break;
    }
    auto last = splitter.finish();
    if (!last.empty()) manager->append_log_lines(job_id, level, std::move(last));
  } catch (...) {
    failure = std::current_exception();  // the runner must still hear that this reader ended
  }
  if (--output->open_readers == 0) output->readers_ended.cancel();
  if (failure) std::rethrow_exception(failure);
}

// After the child's exit: waits until both readers have ended, closing the
// pipes once job_output_grace has passed. True when the output was cut.
// Only the last reader's cancel() ends a wait early, and everything here
// runs on one strand, so each wait below ends either with every reader gone
// or with its timer expired.
asio::awaitable<bool> drain_output(ChildOutput& output) {
  std::error_code ignored;
  if (output.open_readers > 0) {
    output.readers_ended.expires_after(job_output_grace);
    co_await output.readers_ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (output.open_readers == 0) co_return false;
  // The grace is over: closing aborts the readers' pending reads, and they
  // end at once; their handlers run only after this coroutine suspends, so
  // the wait below is pending when the last one cancels it.
  output.cut = true;
  for (asio::posix::stream_descriptor& pipe : output.pipes) pipe.close(ignored);
  output.readers_ended.expires_at(asio::steady_timer::time_point::max());
  co_await output.readers_ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return true;
}

}  // namespace

asio::awaitable<void> run_job(std::shared_ptr<AdminManager> manager, std::string job_id, std::string job_type,
                              JobParameters parameters, std::shared_ptr<RunnerControl> control) {
  // A job cancelled before its runner began never starts; its entry in the
  // running table is gone already.
  if (control->cancelled.load() || !manager->mark_running(job_id)) co_return;

  auto command = build_job_command(job_type, parameters);
  if (!command.ok()) {
    manager->fail_job(job_id, command.error().what());
    manager->remove_running(job_id);
    co_return;
  }
  if (!manager->append_log_if_running(job_id, job_log_info, "Executing: " + command_line_text(*command))) co_return;
  if (control->cancelled.load()) co_return;

  auto child = spawn_child(*command);
  if (!child.ok()) {
    manager->fail_job(job_id, "Failed to spawn command '" + command->program + "'");
    manager->remove_running(job_id);
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto output =
      std::make_shared<ChildOutput>(executor, std::move(child->stdout_pipe), std::move(child->stderr_pipe));
  runtime::spawn(executor, read_job_output(manager, job_id, job_log_info, output, 0));
  runtime::spawn(executor, read_job_output(manager, job_id, job_log_error, output, 1));

  // Awaited even after a cancel: this wait is what reaps the child.
  auto exit = co_await wait_for_exit(*child);
  // The final entry goes after the last line, so the output is drained
  // first; after a cancel too, whose late lines keep landing until then.
  if (co_await drain_output(*output)) manager->append_log(job_id, job_log_warn, std::string(job_output_cut_message));
  if (control->cancelled.load()) co_return;
  if (!exit.ok()) {
    manager->fail_job(job_id, "Failed waiting for process");
  } else {
    manager->finish_job(job_id, exit->exited_normally, exit->exit_code);
  }
  manager->remove_running(job_id);
}

}  // namespace ostrane::admin
