#include "common/console.h"

#include <cstdio>

namespace common::console {
namespace {

void print_line(std::FILE* stream, std::string_view line) {
  std::lock_guard lock(mutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

std::mutex& mutex() {
  // Leaked on purpose: other threads may still print while the process ends.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void print_stdout(std::string_view line) { print_line(stdout, line); }

void print_stderr(std::string_view line) { print_line(stderr, line); }

void flush_all() {
  std::lock_guard lock(mutex());
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace common::console
