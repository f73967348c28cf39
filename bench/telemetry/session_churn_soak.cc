// The session churn of tests/ostrane/telemetry/session_churn_binary_test.cc
// for many kill cycles: sessions deleted and their ids taken again in the
// same second, stopped and relabelled beside every other durable writer,
// the real server killed with SIGKILL at a random moment of each cycle and
// started again. Prints the cycles run, their rate and what was
// acknowledged, and every fault; exits 1 when an acknowledged session was
// lost or anything else was wrong.
//
// Usage: session_churn_soak [cycles (1000)] [max run ms per cycle (1500)] [seed]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/support/grpc_test_support.h"
#include "tests/support/session_churn.h"

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int max_run_ms = argc > 2 ? std::atoi(argv[2]) : 1500;
  const uint32_t seed = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 20261218u;
  ostrane::testing::SessionChurn churn(seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> run_ms(std::min(200, max_run_ms), max_run_ms);
  const auto begin = std::chrono::steady_clock::now();
  int done = 0;
  while (done < cycles && churn.cycle(std::chrono::milliseconds(run_ms(random)))) {
    ++done;
    if (done % 50 == 0) {
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      std::printf("%d cycles, %.0f s, lost %d\n", done, s, churn.figures().lost);
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const ostrane::testing::ChurnFigures& f = churn.figures();
  std::printf("kill cycles             %d of %d in %.0f s (%.2f cycles/s)\n", done, cycles, seconds, done / seconds);
  std::printf("stops acknowledged      %d\n", f.stops_acknowledged);
  std::printf("deletes acknowledged    %d\n", f.deletes_acknowledged);
  std::printf("labels acknowledged     %d\n", f.labels_acknowledged);
  std::printf("same-second id reuses   %d\n", f.same_second_reuses);
  std::printf("starts cut short, recovered  %d\n", f.in_flight_starts_recovered);
  std::printf("other writes            %d\n", f.other_writes);
  std::printf("acknowledged sessions lost or wrong  %d\n", f.lost);
  std::printf("faults                  %zu\n", f.faults.size());
  for (const std::string& fault : f.faults) std::printf("  %s\n", fault.c_str());
  return f.lost == 0 && f.faults.empty() && done == cycles ? 0 : 1;
}
