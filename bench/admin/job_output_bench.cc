// A job whose child writes 1,000,000 lines of 100 bytes to its standard
// output, through the real runner, child process and output readers.
//
// Prints, per round: the time from StartJob until the job's status is final
// and until its last output line is in the log (the readers may finish
// after the runner), the log's entry count, and the process's peak resident
// memory before and after (the job log keeps at most 5000 entries, so the
// peak must not grow with the amount of output; the child is not counted).
//
// Usage: job_output_bench [rounds] [lines]   (defaults: 3 rounds, 1,000,000)

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "bench/support/process_stats.h"
#include "ostrane/admin/admin_manager.h"
#include "ostrane/runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrane::admin::AdminManager;

using ostrane_bench::peak_rss_kib;
using ostrane_bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const long lines = argc > 2 ? std::atol(argv[2]) : 1'000'000;

  char dir_template[] = "/tmp/job_output_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string script = dir + "/flood.sh";
  // 99 characters and a line feed per line; a marker line last.
  std::ofstream(script) << "#!/bin/bash\nyes \"$(printf '%099d' 0)\" | head -n " << lines << "\necho end-of-output\n";
  chmod(script.c_str(), 0755);
  setenv("OSM_IMPORTER_BIN", script.c_str(), 1);
  setenv("ADMIN_DATA_DIR", (dir + "/admin").c_str(), 1);

  auto manager = AdminManager::create();
  if (!manager.ok()) {
    std::fprintf(stderr, "%s\n", manager.error().debug().c_str());
    return 1;
  }
  ostrane::runtime::Runtime runtime;
  std::printf("child writes %ld lines of 100 bytes; %u runtime workers\n", lines, runtime.worker_count());
  for (int round = 0; round < rounds; ++round) {
    const long rss_before = peak_rss_kib();
    const auto start = Clock::now();
    auto id = (*manager)->start_job("import_ev", "bench", {{"gpx_file", "g"}}, "", runtime.executor());
    if (!id.ok()) return 1;
    double final_s = 0;
    for (;;) {
      auto job = (*manager)->get_job(*id);
      const std::string& status = job->status;
      if (final_s == 0 && (status == "succeeded" || status == "failed")) final_s = seconds_since(start);
      bool last_line = false;
      for (auto it = job->logs.rbegin(); it != job->logs.rend() && it != job->logs.rbegin() + 3; ++it) {
        last_line = last_line || it->message == "end-of-output";
      }
      if (final_s != 0 && last_line) {
        std::printf("round %d: status %s after %.3f s, last line logged after %.3f s, %zu log entries, "
                    "peak RSS %ld -> %ld KiB\n",
                    round + 1, status.c_str(), final_s, seconds_since(start), job->logs.size(), rss_before,
                    peak_rss_kib());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // each look copies the log
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
