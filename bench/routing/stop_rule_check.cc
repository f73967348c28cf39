// Checks the bidirectional search against plain Dijkstra on many pairs: the
// synthetic grid (no restrictions) and Andorra, each profile, random
// routable pairs from a fixed seed. Prints, per graph and profile, the pairs
// checked, those whose costs differ (with the first few), and the settled
// nodes of both. Exits 1 when any cost differs. Run by hand; the router
// test checks a smaller sample.
//
//   stop_rule_check [--pairs N] [--grid N] [--andorra FILE] [--dir DIR]

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/percentiles.h"
#include "synthetic_grid.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"
#include "velmora-routing/search_heap.h"
#include "velmora-routing/search_rules.h"

namespace velmora_routing::bench {
namespace {

struct Oracle {
  double cost = 0;
  bool found = false;
  uint64_t settled = 0;
};

// Dijkstra over nodes with the router's own edge rule, stopping at `end`.
Oracle dijkstra(const MappedGraph& g, const RoutingProfile& p, NodeIdx start, NodeIdx end,
                std::vector<double>& dist, std::vector<NodeIdx>& touched) {
  // The rule is built anew for each pair because it depends on both ends, not just on the profile.
  const search_rules::EdgeRule rule(p, router::private_island_from(g, start),
                                    router::private_island_from(g, end));
  KeyedMinHeap<NodeIdx> heap;
  Oracle out;
  // Expects dist to be infinite everywhere and touched to be empty. The start is recorded by hand
  // because the loop below records a node only while its distance is still infinite.
  dist[start] = 0;
  touched.push_back(start);
  heap.push(0, start);
  while (!heap.empty()) {
    const auto [d, u] = heap.pop();
    // An improved node is simply pushed again, so old entries stay in the heap. A node pushed at 9
    // and then at 7 settles at 7; the entry at 9 is dropped here and not counted.
    if (d > dist[u]) continue;
    ++out.settled;
    // Tested when the node is popped, not when it is first reached: an end found at 12 may still
    // improve to 10 through a node waiting in the heap. This relies on step costs that are not
    // negative.
    if (u == end) {
      out.found = true;
      out.cost = d;
      break;
    }
    for (EdgeIdx e : g.out_edges(u)) {
      const SearchEdge edge = g.search_edge(e);
      const auto step = rule.evaluate(u, edge);
      if (!step) continue;
      const double nd = (d + double(step->cost)) + step->penalty;
      if (nd < dist[edge.target]) {
        // Has to come before the write below, which ends the infinite state; that way each node is
        // recorded once, however often it improves.
        if (std::isinf(dist[edge.target])) touched.push_back(edge.target);
        dist[edge.target] = nd;
        heap.push(nd, edge.target);
      }
    }
  }
  // Restores the precondition for the next pair at the price of the nodes reached, not of the
  // whole graph. The break above also leads here.
  for (NodeIdx n : touched) dist[n] = INFINITY;
  touched.clear();
  return out;
}

// Returns the number of pairs whose costs differ.
uint64_t check(const std::string& name, const MappedGraph& g, uint32_t pairs) {
  std::vector<NodeIdx> routable;
  for (NodeIdx n = 0; n < g.node_count(); ++n) {
    if (g.is_routable(n)) routable.push_back(n);
  }
  std::vector<double> dist(g.node_count(), INFINITY);
  std::vector<NodeIdx> touched;
  const RoutingProfile profiles[] = {CarProfile::car_short(), CarProfile::car_fast(),
                                     EvProfile::from_config(EvConfig{})};
  uint64_t total_bad = 0;
  for (const RoutingProfile& p : profiles) {
    // Seeded inside the loop so that each profile gets the same pairs and the printed rows can be
    // compared.
    std::mt19937_64 rng(4242);
    std::uniform_int_distribution<size_t> pick(0, routable.size() - 1);
    uint64_t bad = 0, ours = 0, theirs = 0, shown = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
      const NodeIdx s = routable[pick(rng)], t = routable[pick(rng)];
      const RouteSearchResult r = router::find_route_bidirectional(g, s, t, p, 50'000'000);
      const Oracle o = dijkstra(g, p, s, t, dist, touched);
      theirs += o.settled;
      if (r.ok()) ours += r->settled;
      // Two searches without a route agree. Costs are compared with a relative tolerance, since
      // sums built in a different order round differently: a cost of 5000 may be off by 5e-6,
      // while costs below 1 are all allowed 1e-9. o.found is tested first so that r is read only
      // when it holds a route.
      const bool same = r.ok() == o.found &&
                        (!o.found || std::fabs(r->cost - o.cost) <= 1e-9 * std::max(1.0, o.cost));
      if (same) continue;
      ++bad;
      if (shown++ < 5) {
        std::printf("  differs: %u -> %u ours %s, Dijkstra %s\n", s, t,
                    r.ok() ? fmt::format("{:.9f}", r->cost).c_str() : "none",
                    o.found ? fmt::format("{:.9f}", o.cost).c_str() : "none");
      }
    }
    std::printf("%-10s %-10s pairs %6u  differing %4lu  settled per route: ours %9.0f  Dijkstra %9.0f\n",
                name.c_str(), p.name().c_str(), pairs, bad, double(ours) / pairs,
                double(theirs) / pairs);
    // Shows each finished row at once even when the output goes to a pipe, as the next profile can
    // take long.
    std::fflush(stdout);
    total_bad += bad;
  }
  return total_bad;
}

}  // namespace
}  // namespace velmora_routing::bench

int main(int argc, char** argv) {
  using namespace velmora_routing;
  using namespace velmora_routing::bench;
  uint32_t pairs = 10'000;
  uint32_t grid_size = 400;
  std::string andorra = std::string(OSTRANE_SHARED_DATA_DIR) + "/andorra-v2.bin";
  std::string dir = "/tmp/ostrane-stop-rule-" + std::to_string(::getpid());
  // Arguments are taken two at a time, a flag and its value; a last flag without a value ends the
  // loop unread.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--pairs") pairs = uint32_t(std::stoul(argv[i + 1]));
    else if (arg == "--grid") grid_size = uint32_t(std::stoul(argv[i + 1]));
    else if (arg == "--andorra") andorra = argv[i + 1];
    else if (arg == "--dir") dir = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  uint64_t bad = 0;
  std::filesystem::create_directories(dir);
  const std::string grid_path = dir + "/grid.bin";
  SyntheticGridSpec spec;
  spec.rows = spec.cols = grid_size;
  // Setup failures return 2, which keeps them apart from the 1 for differing costs.
  if (auto written = write_synthetic_grid(grid_path, spec); !written.ok()) {
    std::fprintf(stderr, "grid: %s\n", written.error().debug().c_str());
    return 2;
  }
  for (const auto& [name, path] : {std::pair<std::string, std::string>{"grid", grid_path},
                                   std::pair<std::string, std::string>{"andorra", andorra}}) {
    auto g = MappedGraph::open(path);
    if (!g.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), g.error().debug().c_str());
      continue;
    }
    bad += check(name, **g, pairs);
  }
  std::filesystem::remove_all(dir);
  std::printf("%s\n", bad == 0 ? "all costs equal Dijkstra's" : "COSTS DIFFER");
  return bad == 0 ? 0 : 1;
}
