// The process's console: standard output and standard error.
//
// Lines are handed to one writer thread through a bounded queue: stdout
// that nobody reads (a full pipe, a stopped terminal) must never stall a
// request or runtime thread. The writer writes and flushes every line on
// its own (a piped stdout is block-buffered and would otherwise hold the
// banner back), in the order the lines were given, so lines never
// interleave. A caller waits for its own line at most 50 ms, so on a
// flowing console the line is out when the caller goes on; once such a
// wait runs out, callers do not wait at all until a line gets through
// again. When the queue is full (4,096 lines or 1 MiB) a line is dropped
// and counted; once the writer gets through again it writes "Warning:
// console output stalled; N lines dropped" on standard error.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace common::console {

// Bytes queued for output at most. It keeps a stalled console's queue to
// 1 MiB whatever the lines hold (4,096 lines of 256 bytes); a longer line
// is still queued when the queue is empty, so no single line is
// unprintable.
inline constexpr size_t max_queued_bytes = size_t{1} << 20;

// Queues `line` and a line feed for standard output.
void print_stdout(std::string_view line);
// Queues `line` and a line feed for standard error.
void print_stderr(std::string_view line);
// Queue `text` as it is (several lines, say), with no line feed added.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The mutex the writer holds while it writes a line, for writers of their
// own (who block the caller themselves).
std::mutex& mutex();

// Waits until every queued line has been written, then flushes both
// streams (before the process ends with _Exit). Waits at most about a
// second: the process may be ending while its output is stalled, and then
// what is still queued is lost.
void flush_all();

// Lines dropped so far because the queue was full.
uint64_t dropped_lines();

}  // namespace common::console
