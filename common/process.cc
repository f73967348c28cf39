#include "common/process.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "common/console.h"

namespace common::process {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void limit_malloc_arenas() { ::mallopt(M_ARENA_MAX, 2); }

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  // More CPUs than a cpu_set_t holds, or no affinity to read.
  return std::max(1u, std::thread::hardware_concurrency());
}

void exit_process(int status) {
  console::flush_all();
  std::_Exit(status);
}

}  // namespace common::process
