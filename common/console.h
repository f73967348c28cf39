// The process's console: standard output and standard error.
//
// Log lines and plain lines (the banner, operator notices, "Warning: "
// lines) share one mutex, so lines never interleave, and every line is
// flushed at once: a piped stdout is block-buffered and would otherwise
// hold the banner back.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <mutex>
#include <string_view>

namespace common::console {

// Writes `line` and a line feed to standard output and flushes.
void print_stdout(std::string_view line);
// Writes `line` and a line feed to standard error and flushes.
void print_stderr(std::string_view line);

// The mutex that serialises console writes, for writers of their own.
std::mutex& mutex();

// Flushes both streams (before the process ends with _Exit).
void flush_all();

}  // namespace common::console
