// Resident memory of the real server through 300 connections at the
// server's limits, each with one call fewer open than allowed, every header
// list and the header block in progress at its limit, held for 10 s, then
// closed.
// Peak during it, size ten seconds after, and the Pings of another client
// pinging every 50 ms (bench/support/flood_client.h). Targets: peak at most
// 256 MB, after at most idle + 64 MB, no failed Ping. Run by hand:
// taskset -c 2-7 build/bench/limits/limits_memory --server-cpus=0,1.
#include <vector>

#include "bench/support/flood_client.h"
#include "ostrane/dispatch/transport_limits.h"

int main(int argc, char** argv) {
  using namespace ostrane_bench;
  FloodBench bench(argc, argv);
  const std::vector<Step> steps = {
      {"300 connections at limits",
       [&] {
         namespace dispatch = ostrane::dispatch;
         return many_connections(bench.server(), 300,
                                 {int(dispatch::max_open_calls) - 1, dispatch::max_metadata_bytes,
                                  dispatch::max_header_block_bytes});
       }},
  };
  return bench.run(steps);
}
