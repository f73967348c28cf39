// The end of a benchmark's server process: a process forked from the
// benchmark serves a method table on loopback so that its CPU can be
// measured apart from the clients'.
//
// Header-only; call it from the forked child only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/server.h"
#include "tests/support/grpc_client_errno.h"

namespace ostrane_bench {

// Serves `table` on 127.0.0.1 at a port the system chooses, writes that
// port (an int) to `port_fd` and serves until the process is killed. Never
// returns: a server that does not start ends the process with status 1.
[[noreturn]] inline void serve_forked_server(ostrane::dispatch::MethodTable table,
                                             const asio::any_io_executor& executor, int port_fd) {
  auto server = ostrane::dispatch::start_server("127.0.0.1:0", std::move(table), executor);
  if (!server.ok()) {
    std::fprintf(stderr, "server: %s\n", server.error().what().c_str());
    ::_exit(1);
  }
  const int port = server.value()->port();
  (void)!::write(port_fd, &port, sizeof port);
  server.value()->wait();
  ::_exit(0);
}

}  // namespace ostrane_bench
