// The start-up routine: the one place where the server's shared objects
// are created, in a fixed order of named steps, before the gRPC server
// binds and serves.
//
// Steps 1 to 3 (logging and the command line) run in prepare_startup(),
// before the runtime exists, because they choose its worker count. Each
// subsystem adds its objects, tasks and services as a step of its own in
// run_startup(), in the order the server needs them; a step either
// succeeds, reports its own failure and lets start-up go on, or returns an
// error that ends start-up (status 1 with "Error: " and the error's debug
// form on standard error).
//
// Thread safety: prepare_startup() and run_startup() run once per process,
// in that order, the second as one task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/app/cli.h"
#include "ostrane/base/bind_address.h"
#include "ostrane/base/service_log_buffer.h"
#include "ostrane/runtime/runtime.h"

namespace ostrane {

// Lines the service log buffer holds.
inline constexpr size_t service_log_capacity = 4000;

// The raw process arguments, argv[0] first.
struct ProcessArgs {
  int argc = 0;
  char** argv = nullptr;
};

// What the steps before the runtime hand to the rest of start-up.
struct StartupPrelude {
  // Filled by every passing log event; lives as long as the process.
  std::unique_ptr<const ServiceLogBuffer> log_buffer;
  Args args;
  unsigned worker_count = 1;
};

// What start-up keeps for itself while it runs.
struct StartupValues {
  Args args;
  BindAddress bind_address;
  std::optional<std::string> tile_upstream;  // absent: no upstream
  bool graph_loaded = false;
};

// Installs logging: the filter from OSTRANE_LOG (unset, empty or invalid:
// only ERROR passes), the console writer (colours unless NO_COLOR is set
// and not empty), the layer that copies each passing event into `buffer`,
// and the bridges for grpc's and protobuf's own log records.
void install_logging(const ServiceLogBuffer& buffer);

// The tile upstream: the --tile-server-url option when given, else
// TILE_SERVER_URL when set (an empty value counts), else none.
std::optional<std::string> choose_tile_upstream(const Args& args);

// The four banner lines, in order, without line feeds. A password in the
// tile upstream is masked.
std::vector<std::string> banner_lines(const StartupValues& values);

// The runtime's worker count: the --worker-threads option when given, else
// OSTRANE_WORKER_THREADS when it holds a count parse_worker_count() takes,
// else runtime::default_worker_count(). A variable that is set but not
// such a count is named in a WARN line (target "ostrane") and ignored.
unsigned choose_worker_count(const Args& args);

// Steps 1 to 3 and the worker count: the service log buffer, logging into
// it, the command line. A help request or usage error ends the process
// here (status 0 or 2), before any thread starts.
StartupPrelude prepare_startup(ProcessArgs process_args);

// Runs the remaining start-up steps on `runtime` and then serves;
// completes only when start-up fails or serving ends.
asio::awaitable<common::Result<void>> run_startup(runtime::Runtime& runtime, StartupPrelude prelude);

}  // namespace ostrane
