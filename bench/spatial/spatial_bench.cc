// find_nearest over a synthetic road graph of 4,000,000 nodes.
//
// The graph (format version 5, 0.01-degree cells over 4 x 6 degrees) holds
// 40 % of its nodes spread evenly and 60 % in 300 towns, so cells range
// from empty to dense. Queries: 100,000 positions with a fixed seed, half
// anywhere in the grid, half near a town, each snapped with the routable
// filter and a 5,000 m radius as route waypoints are. Prints p50, p99 and
// max latency in microseconds, and the share of queries that found a node.
//
// Usage: spatial_bench [graph-file]   (default /tmp/spatial_bench_graph.bin;
// the file is written once and reused while its size matches).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/percentiles.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_spatial.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace {

using velmora_routing::accept_routable;
using velmora_routing::MappedGraph;
using velmora_routing::NodeIdx;
namespace vt = velmora_routing::testing;

constexpr uint32_t node_count = 4'000'000;
constexpr uint32_t town_count = 300;
constexpr float min_lat = 45.0f, min_lon = 5.0f, cell_deg = 0.01f;
constexpr uint32_t rows = 400, cols = 600;
constexpr int query_count = 100'000;
constexpr double radius_m = 5000.0;

struct Town {
  double lat, lon, spread_deg;
};

std::vector<Town> make_towns(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> lat(min_lat + 0.2, min_lat + rows * cell_deg - 0.2);
  std::uniform_real_distribution<double> lon(min_lon + 0.2, min_lon + cols * cell_deg - 0.2);
  std::uniform_real_distribution<double> spread(0.01, 0.08);
  std::vector<Town> towns;
  for (uint32_t i = 0; i < town_count; ++i) towns.push_back({lat(rng), lon(rng), spread(rng)});
  return towns;
}

// A position near a random town, or anywhere in the grid.
struct PositionSource {
  const std::vector<Town>& towns;
  double town_share;

  std::pair<double, double> operator()(std::mt19937_64& rng) const {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double top = min_lat + rows * cell_deg, right = min_lon + cols * cell_deg;
    if (unit(rng) < town_share) {
      const Town& t = towns[rng() % towns.size()];
      std::normal_distribution<double> offset(0.0, t.spread_deg);
      return {std::clamp(t.lat + offset(rng), double(min_lat), top - 1e-6),
              std::clamp(t.lon + offset(rng), double(min_lon), right - 1e-6)};
    }
    return {min_lat + unit(rng) * (top - min_lat), min_lon + unit(rng) * (right - min_lon)};
  }
};

// Nodes sorted by cell, as in real graph files (neighbours in space are
// neighbours in the node array), each linked both ways to the next one, so
// the whole graph is one strongly connected component.
bool write_graph(const std::string& path, const std::vector<Town>& towns) {
  std::mt19937_64 rng(2024);
  const PositionSource source{towns, 0.6};
  std::vector<std::pair<double, double>> positions(node_count);
  for (auto& p : positions) p = source(rng);
  const auto cell = [](const std::pair<double, double>& p) {
    return std::pair{int(std::floor((float(p.first) - min_lat) / cell_deg)),
                     int(std::floor((float(p.second) - min_lon) / cell_deg))};
  };
  std::stable_sort(positions.begin(), positions.end(),
                   [&](const auto& a, const auto& b) { return cell(a) < cell(b); });

  vt::GraphStreamSpec spec;
  spec.version = 5;
  spec.node_count = node_count;
  spec.edge_count = 2 * (node_count - 1);
  spec.cell_size_deg = cell_deg;
  spec.grid_min_lat_deg = min_lat;
  spec.grid_min_lon_deg = min_lon;
  spec.grid_rows = rows;
  spec.grid_cols = cols;
  auto writer = vt::GraphStreamWriter::create(path, spec);
  if (!writer.ok()) {
    std::fprintf(stderr, "%s\n", writer.error().debug().c_str());
    return false;
  }
  for (NodeIdx n = 0; n < node_count; ++n) {
    const auto [lat, lon] = positions[n];
    if (!(*writer)->add_node({float(lat), float(lon), int64_t(n) + 1}).ok()) return false;
    vt::EdgeSpec edge;
    edge.length_m = 50;
    edge.target = n - 1;
    if (n > 0 && !(*writer)->add_edge(edge).ok()) return false;
    edge.target = n + 1;
    if (n + 1 < node_count && !(*writer)->add_edge(edge).ok()) return false;
  }
  auto layout = (*writer)->finish();
  if (!layout.ok()) std::fprintf(stderr, "%s\n", layout.error().debug().c_str());
  return layout.ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/spatial_bench_graph.bin";
  std::mt19937_64 town_rng(7);
  const std::vector<Town> towns = make_towns(town_rng);

  std::error_code ec;
  const uint64_t want_size = velmora_routing::graph_format::base_layout(
      5, node_count, 2 * (node_count - 1), rows, cols, 0).base_file_end;
  if (std::filesystem::file_size(path, ec) < want_size || ec) {
    std::printf("writing %s ...\n", path.c_str());
    if (!write_graph(path, towns)) return 1;
  }
  auto graph = MappedGraph::open(path);
  if (!graph.ok()) {
    std::fprintf(stderr, "%s\n", graph.error().debug().c_str());
    return 1;
  }
  const MappedGraph& g = **graph;

  std::mt19937_64 rng(99);
  const PositionSource source{towns, 0.5};
  std::vector<std::pair<double, double>> queries;
  for (int i = 0; i < query_count; ++i) queries.push_back(source(rng));

  // Warm the mapping so that page faults do not count as query time.
  uint64_t found = 0;
  for (int i = 0; i < 2000; ++i) {
    found += find_nearest(g, &accept_routable, queries[i].first, queries[i].second,
                            radius_m).has_value();
  }
  found = 0;
  std::vector<double> latency_us;
  latency_us.reserve(queries.size());
  for (const auto& [lat, lon] : queries) {
    const auto start = std::chrono::steady_clock::now();
    const auto hit = find_nearest(g, &accept_routable, lat, lon, radius_m);
    const auto stop = std::chrono::steady_clock::now();
    found += hit.has_value();
    latency_us.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
  const ostrane_bench::Percentiles p = ostrane_bench::percentiles(latency_us);
  std::printf("find_nearest, %u nodes, %d queries, radius %.0f m, routable filter\n",
              g.node_count(), query_count, radius_m);
  std::printf("  p50 %.2f us   p99 %.2f us   max %.2f us   found %.1f%%\n",
              p.p50, p.p99, p.max,
              100.0 * double(found) / query_count);
  return 0;
}
