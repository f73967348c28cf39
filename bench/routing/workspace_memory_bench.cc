// Memory that idle search workspaces keep after a graph switch.
//
// Runs `--threads` route searches at once on a synthetic grid of about four
// million nodes (plain, then with forbidden-turn pairs, so that both the
// bidirectional and the turn-aware workspaces are sized for it), drops that
// graph, opens a small grid in its place and routes once on it, as the
// graph manager does when the active graph changes. Prints, after each
// stage, the bytes of memory-mapped heap blocks (where large workspace
// arrays live) and the anonymous resident memory of the process, and then
// the same after trim_search_workspaces(), which the graph manager calls
// when the graph changes. Run by hand; asserts nothing.
//
//   workspace_memory_bench [--grid N] [--threads N] [--dir DIR] [--keep]

#include <malloc.h>
#include <unistd.h>

#include <barrier>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "synthetic_grid.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"
#include "velmora-routing/search_workspace_pool.h"

namespace velmora_routing::bench {
namespace {

struct Options {
  uint32_t grid = 2048;
  uint32_t threads = 4;
  std::string dir = "/tmp/ostrane-workspace-bench-" + std::to_string(::getpid());
  bool keep = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : "0"; };
    if (arg == "--grid") o.grid = uint32_t(std::stoul(next()));
    else if (arg == "--threads") o.threads = std::max(1u, uint32_t(std::stoul(next())));
    else if (arg == "--dir") o.dir = next();
    else if (arg == "--keep") o.keep = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Heap blocks the allocator maps on their own (every large array) and the
// anonymous resident memory (resident minus file-backed), in MB.
void report(const char* stage) {
  const struct mallinfo2 m = mallinfo2();
  long pages = 0, resident = 0, shared = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident >> shared;
  const double page_mb = double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  std::printf("  %-46s mapped heap blocks %8.1f MB   anonymous resident %8.1f MB\n", stage,
              double(m.hblkhd) / (1024.0 * 1024.0), double(resident - shared) * page_mb);
}

std::shared_ptr<const MappedGraph> write_and_open(const std::string& path, uint32_t size,
                                                  GridRestrictions restrictions) {
  SyntheticGridSpec spec;
  spec.rows = spec.cols = size;
  spec.restrictions = restrictions;
  auto written = write_synthetic_grid(path, spec);
  if (!written.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().debug().c_str());
    std::exit(1);
  }
  auto opened = MappedGraph::open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().debug().c_str());
    std::exit(1);
  }
  return *opened;
}

// `threads` searches started together, each across a quarter of the grid.
void search_at_once(const MappedGraph& g, uint32_t size, uint32_t threads) {
  const RoutingProfile profile = CarProfile::car_fast();
  std::barrier start(threads);
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const uint32_t row = size / 4 + t * (size / (4 * threads));
      const NodeIdx from = row * size + size / 4;
      const NodeIdx to = (size - 1 - row) * size + 3 * size / 4;
      start.arrive_and_wait();
      (void)router::find_route_with_approach(g, from, to, profile, 30'000'000, std::nullopt);
    });
  }
  for (std::thread& w : workers) w.join();
}

}  // namespace
}  // namespace velmora_routing::bench

int main(int argc, char** argv) {
  using namespace velmora_routing;
  using namespace velmora_routing::bench;
  const Options o = parse(argc, argv);
  std::filesystem::create_directories(o.dir);
  std::printf("workspace_memory_bench: %u x %u grid, %u searches at once\n", o.grid, o.grid,
              o.threads);
  report("start");
  {
    const std::string path = o.dir + "/large.bin";
    for (const GridRestrictions r : {GridRestrictions::none, GridRestrictions::pairs}) {
      auto large = write_and_open(path, o.grid, r);
      std::printf("large graph: %u nodes, %u edges, %zu restriction pairs\n", large->node_count(),
                  large->edge_count(), large->restriction_pairs().size());
      search_at_once(*large, o.grid, o.threads);
      report(r == GridRestrictions::none ? "after bidirectional searches"
                                         : "after turn-aware searches");
    }
    if (!o.keep) std::filesystem::remove(path);
  }
  auto small = write_and_open(o.dir + "/small.bin", 64, GridRestrictions::none);
  search_at_once(*small, 64, 1);
  report("graph switched to a 64 x 64 grid");
  std::printf("  idle workspaces by the pool's count: %.1f MB (cap %.0f MB)\n",
              double(idle_search_workspace_bytes()) / (1024.0 * 1024.0),
              double(idle_workspace_cap_bytes) / (1024.0 * 1024.0));
  trim_search_workspaces();
  report("after trim_search_workspaces()");
  if (!o.keep) std::filesystem::remove_all(o.dir);
  return 0;
}
