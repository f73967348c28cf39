// Resident memory of the real server through 300 connections at the
// server's limits, each with one call fewer open than allowed and every
// header list at its limit, held for 10 s, then closed: first with a
// header block in progress at its limit on each, then with the calls
// alone (their count over all connections is what the server bounds).
// Peak during each, size ten seconds after, and the Pings of another
// client pinging every 50 ms (bench/support/flood_client.h). Targets: peak
// at most 256 MB, after at most idle + 64 MB, no failed Ping. Run by hand:
// taskset -c 2-7 build/bench/limits/limits_memory --server-cpus=0,1.
#include <vector>

#include "bench/support/flood_client.h"
#include "ostrane/transport/transport_limits.h"

int main(int argc, char** argv) {
  using namespace ostrane_bench;
  namespace transport = ostrane::transport;
  FloodBench bench(argc, argv);
  const int calls = int(transport::max_open_calls) - 1;
  const std::vector<Step> steps = {
      {"300 connections at limits",
       [&] {
         return many_connections(bench.server(), 300,
                                 {calls, transport::max_metadata_bytes, transport::max_header_block_bytes});
       }},
      {"300 connections, calls only",
       [&] { return many_connections(bench.server(), 300, {calls, transport::max_metadata_bytes, 0}); }},
  };
  return bench.run(steps);
}
