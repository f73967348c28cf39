// What the kernel counts for a process, as the benchmark programs read it:
// CPU time, memory figures of /proc/<pid>/status, peak resident size, and
// wall time since a point. Header-only plain functions.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace ostrane_bench {

// User plus system CPU seconds of process `pid` so far (0: this process).
inline double cpu_seconds(pid_t pid = 0) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0.0;
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"; pid 0: this
// process), or -1 when it cannot be read.
inline long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

// The largest resident size this process has had, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
inline double ms_since(std::chrono::steady_clock::time_point start) { return seconds_since(start) * 1000.0; }

// A field of /proc/<pid>/status in MB (10^6 bytes), negative when it cannot
// be read.
inline double status_mb(pid_t pid, std::string_view field) { return double(status_kib(pid, field)) * 1024.0 / 1e6; }

}  // namespace ostrane_bench
