// Routing benchmark: our A* router against the Boost Graph Library's A* on a
// synthetic grid of about 4 million nodes (no restrictions, forbidden-turn
// pairs, the same as triples) and on the real Andorra graph, without
// restrictions (andorra-v2, the bidirectional search) and with them
// (andorra-v5, the turn-aware search; Boost's A* ignores turns). For each graph,
// profile and distance band it routes the same random pairs with both and
// prints explored and settled counts, latency percentiles, settled nodes per
// second, how often the post-meeting cap stopped a search, Boost's figures
// and the ratio of the two p50 latencies; then the fixed cost of a query and
// the peak resident set. Run by hand; asserts nothing.
//
//   route_bench [--grid N] [--pairs N[,N...]] [--bands 5,25,100,250]
//               [--graphs grid,grid-pairs,grid-triples,andorra,andorra-v5]
//               [--dir DIR] [--keep] [--no-boost] [--andorra FILE]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/percentiles.h"
#include "boost_astar.h"
#include "common/log.h"
#include "synthetic_grid.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"
#include "velmora-routing/search_workspace_pool.h"

namespace velmora_routing::bench {
namespace {

using Clock = std::chrono::steady_clock;
using ostrane_bench::percentile;
constexpr uint64_t step_budget = 30'000'000;

struct Options {
  uint32_t grid = 2048;
  std::vector<uint32_t> pairs = {200};  // per band; the last value repeats
  std::vector<double> bands_km = {5, 25, 100, 250};
  std::vector<std::string> graphs = {"grid", "grid-pairs", "grid-triples", "andorra", "andorra-v5"};
  // Per process, so that two runs never write over each other's mapped file.
  std::string dir = "/tmp/ostrane-route-bench-" + std::to_string(::getpid());
  std::string andorra = std::string(OSTRANE_SHARED_DATA_DIR) + "/andorra-v2.bin";
  bool keep = false;
  bool boost = true;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--grid") o.grid = uint32_t(std::stoul(next()));
    else if (arg == "--pairs") {
      o.pairs.clear();
      for (const std::string& n : split(next())) o.pairs.push_back(uint32_t(std::stoul(n)));
    }
    else if (arg == "--graphs") o.graphs = split(next());
    else if (arg == "--dir") o.dir = next();
    else if (arg == "--andorra") o.andorra = next();
    else if (arg == "--keep") o.keep = true;
    else if (arg == "--no-boost") o.boost = false;
    else if (arg == "--bands") {
      o.bands_km.clear();
      for (const std::string& b : split(next())) o.bands_km.push_back(std::stod(b));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return o;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

double distance_m(const MappedGraph& g, NodeIdx a, NodeIdx b) {
  return HaversineFrom(g.node_lat_deg(a), g.node_lon_deg(a)).distance_m(g.node_lat_deg(b), g.node_lon_deg(b));
}

struct NodePair {
  NodeIdx start;
  NodeIdx end;
};

// Pairs about `km` apart (within 20%); on the grid by walking rows and
// columns, elsewhere by rejection among routable nodes. Empty when the graph
// is too small for the band.
std::vector<NodePair> pick_pairs(const MappedGraph& g, const SyntheticGrid* grid, double km,
                                 uint32_t count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<NodePair> pairs;
  std::vector<NodeIdx> routable;
  if (!grid) {
    for (NodeIdx n = 0; n < g.node_count(); ++n) if (g.is_routable(n)) routable.push_back(n);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (uint64_t tries = 0; pairs.size() < count && tries < 2'000'000; ++tries) {
    NodePair p{};
    if (grid) {
      const uint32_t r = uint32_t(unit(rng) * grid->rows), c = uint32_t(unit(rng) * grid->cols);
      const double angle = unit(rng) * 2 * M_PI, m = km * 1000;
      const double lat = grid->lat0_deg + r * grid->dlat_deg;
      const double r2 = r + m * std::cos(angle) / (grid->dlat_deg * 111'195.0);
      const double c2 = c + m * std::sin(angle) / (grid->dlon_deg * 111'195.0 * std::cos(lat * deg_to_rad));
      if (r2 < 0 || c2 < 0 || r2 >= grid->rows || c2 >= grid->cols) continue;
      p = {grid->node(r, c), grid->node(uint32_t(r2), uint32_t(c2))};
    } else {
      p = {routable[size_t(unit(rng) * routable.size())], routable[size_t(unit(rng) * routable.size())]};
    }
    const double d = distance_m(g, p.start, p.end);
    if (d >= 800 * km && d <= 1200 * km) pairs.push_back(p);
  }
  return pairs;
}

// Counts the router's cap and budget log lines.
struct CapCounter {
  uint64_t post_meeting_caps = 0;
  uint64_t budget_stops = 0;
};
CapCounter& caps() {
  static CapCounter c;
  return c;
}

void run_band(const MappedGraph& g, const RoutingProfile& profile, BoostAstar* boost,
              const std::vector<NodePair>& pairs, const std::string& label) {
  std::vector<double> ours_ms, theirs_ms;
  uint64_t explored = 0, settled = 0, boost_settled = 0, ok = 0, boost_ok = 0, cost_mismatch = 0;
  double ours_s = 0, theirs_s = 0;
  // Folds every route's cost bits, counts and nodes, so that two builds can
  // be shown to give identical results for the same pairs.
  uint64_t checksum = 1469598103934665603ull;
  auto fold = [&](uint64_t value) { checksum = (checksum ^ value) * 1099511628211ull; };
  caps() = {};
  for (const NodePair& p : pairs) {
    const auto t0 = Clock::now();
    RouteSearchResult r = router::find_route_with_approach(g, p.start, p.end, profile, step_budget, std::nullopt);
    const double s = seconds_since(t0);
    ours_s += s;
    ours_ms.push_back(s * 1e3);
    if (r.ok()) {
      ++ok;
      explored += r->explored;
      settled += r->settled;
      fold(std::bit_cast<uint64_t>(r->cost));
      fold(r->explored);
      fold(r->settled);
      for (NodeIdx node : r->path) fold(node);
    } else {
      fold(uint64_t(r.error().kind()));
    }
    if (!boost) continue;
    const auto t1 = Clock::now();
    const BoostRoute b = boost->route(p.start, p.end);
    const double bs = seconds_since(t1);
    theirs_s += bs;
    theirs_ms.push_back(bs * 1e3);
    boost_settled += b.settled;
    boost_ok += b.found;
    if (b.found && r.ok() && g.restriction_pairs().empty() && g.osm_triples().empty() &&
        std::fabs(b.cost - r->cost) > 1e-6 * std::max(1.0, b.cost)) {
      ++cost_mismatch;
    }
  }
  const double n = std::max<double>(1, double(ok));
  std::printf("%-34s %4zu %4lu %10.0f %10.0f %8.2f %8.2f %8.2f %7.2f %4lu", label.c_str(),
              pairs.size(), ok, explored / n, settled / n, percentile(ours_ms, 0.5),
              percentile(ours_ms, 0.95), percentile(ours_ms, 0.99), settled / ours_s / 1e6,
              caps().post_meeting_caps);
  if (boost) {
    const double bn = std::max<double>(1, double(pairs.size()));
    std::printf(" | %10.0f %8.2f %7.2f %6.2f %3lu", boost_settled / bn, percentile(theirs_ms, 0.5),
                boost_settled / theirs_s / 1e6, percentile(ours_ms, 0.5) / percentile(theirs_ms, 0.5),
                cost_mismatch);
  }
  std::printf(" | %016lx\n", checksum);
  std::fflush(stdout);
}

void print_header(bool boost) {
  std::printf("%-34s %4s %4s %10s %10s %8s %8s %8s %7s %4s", "graph / profile / band", "n", "ok",
              "explored", "settled", "p50 ms", "p95 ms", "p99 ms", "Mset/s", "cap");
  if (boost) std::printf(" | %10s %8s %7s %6s %3s", "boost set", "p50 ms", "Mset/s", "ratio", "mis");
  std::printf(" | %16s\n", "checksum");
}

// The latency of queries that do almost nothing: start = end, and a
// neighbour of the start.
void fixed_cost(const MappedGraph& g, const RoutingProfile& profile, const std::string& name) {
  std::mt19937_64 rng(99);
  std::uniform_int_distribution<NodeIdx> pick(0, g.node_count() - 1);
  std::vector<double> same_us, next_us;
  for (int i = 0; i < 2000; ++i) {
    const NodeIdx s = pick(rng);
    if (!g.is_routable(s) || g.out_edges(s).empty()) continue;
    auto t0 = Clock::now();
    (void)router::find_route_with_approach(g, s, s, profile, step_budget, std::nullopt);
    same_us.push_back(seconds_since(t0) * 1e6);
    t0 = Clock::now();
    (void)router::find_route_with_approach(g, s, g.edge_target(g.out_edges(s).first), profile,
                                           step_budget, std::nullopt);
    next_us.push_back(seconds_since(t0) * 1e6);
  }
  std::printf("%s fixed cost (%s): start=end p50 %.1f us p99 %.1f us; neighbour p50 %.1f us p99 %.1f us\n",
              name.c_str(), profile.name().c_str(), percentile(same_us, 0.5), percentile(same_us, 0.99),
              percentile(next_us, 0.5), percentile(next_us, 0.99));
}

// The first route after the graph is opened, with no pooled workspace left
// from earlier graphs (as after a graph switch), against the same route
// again, warm.
void first_route(const MappedGraph& g, const SyntheticGrid* grid, double km,
                 const std::string& name) {
  const auto pairs = pick_pairs(g, grid, km, 1, 77);
  if (pairs.empty()) return;
  const RoutingProfile profile = CarProfile::car_fast();
  trim_search_workspaces();
  auto t0 = Clock::now();
  (void)router::find_route_with_approach(g, pairs[0].start, pairs[0].end, profile, step_budget, std::nullopt);
  const double first_ms = seconds_since(t0) * 1e3;
  t0 = Clock::now();
  (void)router::find_route_with_approach(g, pairs[0].start, pairs[0].end, profile, step_budget, std::nullopt);
  const double warm_ms = seconds_since(t0) * 1e3;
  std::printf("%s first route (%s, %.0f km) after open: %.2f ms; the same route warm: %.2f ms (%.1fx)\n",
              name.c_str(), profile.name().c_str(), km, first_ms, warm_ms, first_ms / warm_ms);
}

void bench_graph(const Options& o, const std::string& name) {
  std::shared_ptr<const MappedGraph> graph;
  std::optional<SyntheticGrid> grid;
  std::string path;
  if (name == "andorra") {
    path = o.andorra;
  } else if (name == "andorra-v5") {
    path = std::string(OSTRANE_SHARED_DATA_DIR) + "/andorra-v5.bin";
  } else {
    SyntheticGridSpec spec;
    spec.rows = spec.cols = o.grid;
    spec.restrictions = name == "grid-pairs"     ? GridRestrictions::pairs
                        : name == "grid-triples" ? GridRestrictions::triples
                                                 : GridRestrictions::none;
    std::filesystem::create_directories(o.dir);
    path = fmt::format("{}/{}-{}.bin", o.dir, name, o.grid);
    const auto t0 = Clock::now();
    auto written = write_synthetic_grid(path, spec);
    if (!written.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), written.error().debug().c_str());
      return;
    }
    grid = *written;
    std::printf("\n== %s: wrote %s in %.1f s (%lu restricted junctions)\n", name.c_str(), path.c_str(),
                seconds_since(t0), grid->restricted_junctions);
  }
  auto opened = MappedGraph::open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().debug().c_str());
    return;
  }
  graph = *opened;
  const MappedGraph& g = *graph;
  std::printf("== %s: %u nodes, %u edges, %zu pairs, %zu triples\n", name.c_str(), g.node_count(),
              g.edge_count(), g.restriction_pairs().size(), g.osm_triples().size());
  for (double km : o.bands_km) {
    if (km <= 25) first_route(g, grid ? &*grid : nullptr, km, name);
  }
  std::unique_ptr<BoostAstar> boost;
  if (o.boost) boost = std::make_unique<BoostAstar>(g);
  print_header(o.boost);
  const RoutingProfile profiles[] = {CarProfile::car_short(), CarProfile::car_fast(),
                                     EvProfile::from_config(EvConfig{})};
  for (const RoutingProfile& profile : profiles) {
    if (boost) boost->set_profile(profile);
    for (size_t b = 0; b < o.bands_km.size(); ++b) {
      const uint32_t count = o.pairs[std::min(b, o.pairs.size() - 1)];
      const auto pairs = pick_pairs(g, grid ? &*grid : nullptr, o.bands_km[b], count, 1000 + uint32_t(b));
      if (pairs.empty()) {
        std::printf("%-34s (graph too small for this band)\n",
                    fmt::format("{} {} {} km", name, profile.name(), o.bands_km[b]).c_str());
        continue;
      }
      // One untimed query sizes the pooled workspace for this graph.
      (void)router::find_route_with_approach(g, pairs[0].start, pairs[0].end, profile, step_budget, std::nullopt);
      run_band(g, profile, boost.get(), pairs, fmt::format("{} {} {} km", name, profile.name(), o.bands_km[b]));
    }
  }
  fixed_cost(g, profiles[1], name);
  std::printf("%s peak RSS so far: %.0f MB\n", name.c_str(), peak_rss_mb());
  if (grid && !o.keep) std::filesystem::remove(path);
}

}  // namespace
}  // namespace velmora_routing::bench

int main(int argc, char** argv) {
  using namespace velmora_routing::bench;
  const Options o = parse(argc, argv);
  common::log::set_filter("velmora_routing::router=info");
  common::log::add_sink([](const common::log::Event& e) {
    const std::string_view m = e.message;
    if (m.starts_with("Bidirectional A*: stopping after")) ++caps().post_meeting_caps;
    if (m.starts_with("Route search hit step limit")) ++caps().budget_stops;
  });
  std::string counts;
  for (uint32_t n : o.pairs) counts += (counts.empty() ? "" : ",") + std::to_string(n);
  std::printf("route_bench: pairs per band %s, step budget %lu, one thread\n", counts.c_str(), step_budget);
  for (const std::string& name : o.graphs) bench_graph(o, name);
  std::error_code ignored;
  if (!o.keep) std::filesystem::remove(o.dir, ignored);  // only when empty
  return 0;
}
