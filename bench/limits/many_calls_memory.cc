// Resident memory of the real server through 300 connections, each with
// 99 open calls with 15 KiB of metadata each and one 48 KB header block in
// progress (all over the server's limits), held for 10 s, then closed.
// Peak during it, size ten seconds after, and the Pings of another client
// pinging every 50 ms (bench/support/flood_client.h). Targets: peak at most
// 256 MB, after at most idle + 64 MB, no failed Ping. Run by hand:
// taskset -c 2-7 build/bench/limits/many_calls_memory --server-cpus=0,1.
#include <vector>

#include "bench/support/flood_client.h"
#include "ostrane/transport/transport_limits.h"

int main(int argc, char** argv) {
  using namespace ostrane_bench;
  FloodBench bench(argc, argv);
  const std::vector<Step> steps = {
      {"300 connections, 99 calls", [&] { return many_connections(bench.server(), 300, {99, 15 << 10, 48'000}); }},
  };
  return bench.run(steps);
}
