#include "common/process.h"

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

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

void exit_process(int status) {
  console::flush_all();
  std::_Exit(status);
}

}  // namespace common::process
