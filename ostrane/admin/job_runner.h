// The runner of one admin job and the readers of its child's output.
//
// The runner marks the job running, builds its command (job_command.h),
// starts the child (child_process.h), starts one reader per output stream
// (standard output logged as "info", standard error as "error"), waits for
// the child, then for both readers to reach the end of their pipes, and
// only then records how the job ended: a job in a final status has its
// whole output in its log, and its final entry last. The wait for the
// readers is bounded: a grandchild that inherited the pipes may keep them
// open long after the child is gone, so job_output_grace after the exit
// the runner closes them, logs job_output_cut_message at "warn" and
// finishes. A cancelled job's runner records nothing more: it checks the
// job's cancel flag after every suspension, and it still waits for (and so
// reaps) a child it started. The readers do not look at the job's status;
// they log the child's lines also after a cancel, within the same bound.
//
// Output lines: a line ends at a line feed; the line feed and one carriage
// return right before it are dropped; a last line without a line feed
// counts, and so do empty lines. Bytes that are not UTF-8 become U+FFFD and
// reading goes on, so a child is never cut off by what it writes. A pipe is
// read to its end, through an 8192-byte buffer.
//
// Thread safety: the runner and its readers share the manager, which
// synchronises itself, and the state of the child's pipes, which they touch
// only on the runner's strand. A JobOutputLines object belongs to one reader.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/file.h"
#include "ostrane/admin/admin_manager.h"
#include "ostrane/admin/job_command.h"

namespace ostrane::admin {

// How long after the child's exit the runner waits for its output to end.
inline constexpr std::chrono::seconds job_output_grace{2};
// The "warn" entry of a job whose output was still open at the end of the grace.
inline constexpr std::string_view job_output_cut_message =
    "Output after the process exited was cut: its output was still open 2 s after the exit";

// The body of a job's runner task; the manager's start_job spawns it.
// REQUIRES: runs on a strand, which its output readers share.
asio::awaitable<void> run_job(std::shared_ptr<AdminManager> manager, std::string job_id, std::string job_type,
                              JobParameters parameters, std::shared_ptr<RunnerControl> control);

// Splits a byte stream into log lines (see the header paragraph). A line
// is kept only up to what the job log can store: the log cuts messages at
// job_log_message_limit bytes, so a longer line keeps a few bytes more than
// that and then is cut exactly as if it had been kept whole. Memory stays
// bounded however long a line runs.
class JobOutputLines {
 public:
  // Bytes kept of one line: past the limit by the longest UTF-8 sequence,
  // so that the character boundary at the limit is the one of the whole
  // line and the line still reads as longer than the limit.
  static constexpr size_t kept_line_bytes = job_log_message_limit + 4;

  // Consumes `bytes` and returns the lines completed by them, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the stream: the last line when it had no line feed.
  std::vector<std::string> finish();

 private:
  std::string pending_;  // the current line's first bytes, at most kept_line_bytes
};

}  // namespace ostrane::admin
