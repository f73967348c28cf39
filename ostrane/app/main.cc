// The process entry: prepares start-up (logging, the command line, the
// worker count), builds the runtime, runs the start-up routine on it
// and turns its outcome into the exit status (0 when serving ends without
// error, 1 with "Error: " and the error's debug form on standard error).
#include <curl/curl.h>

#include <exception>
#include <string>
#include <utility>

#include "common/allocator_trim.h"
#include "common/console.h"
#include "common/error.h"
#include "common/process.h"
#include "ostrane/app/startup.h"
#include "ostrane/runtime/runtime.h"

int main(int argc, char** argv) {
  common::process::limit_malloc_arenas();
  common::process::ignore_sigpipe();
  common::process::raise_descriptor_limit();
  // Once, before any thread starts: the tile proxy's HTTP client needs it.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    common::console::print_stderr("Failed to initialise the HTTP client library");
    common::process::exit_process(1);
  }
  common::allocator_trim::start();
  ostrane::StartupPrelude prelude = ostrane::prepare_startup(ostrane::ProcessArgs{argc, argv});
  ostrane::runtime::Runtime* runtime = nullptr;
  try {
    // Never destroyed: the process ends with _Exit while tasks still run.
    runtime = new ostrane::runtime::Runtime(prelude.worker_count);
  } catch (const std::exception& e) {
    common::console::print_stderr(std::string("Failed building the Runtime: ") + e.what());
    common::process::exit_process(1);
  }

  common::Result<void> outcome = common::Error("start-up did not complete");
  try {
    outcome = runtime->block_on(ostrane::run_startup(*runtime, std::move(prelude)));
  } catch (const std::exception& e) {
    outcome = common::Error(e.what()).context("start-up failed");
  }
  if (!outcome.ok()) {
    common::console::print_stderr("Error: " + outcome.error().debug());
    common::process::exit_process(1);
  }
  common::process::exit_process(0);
}
