#include "common/process.h"

#include <csignal>
#include <cstdlib>

#include "common/console.h"

namespace common::process {

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void exit_process(int status) {
  console::flush_all();
  std::_Exit(status);
}

}  // namespace common::process
