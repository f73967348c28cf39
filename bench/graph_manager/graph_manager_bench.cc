// Prints the time of the drive statistics along 100,000 OpenStreetMap ids
// on a 4-million-node graph (target: under 200 ms), and the time and peak
// resident memory of merging 9 partition graphs of 200,000 nodes each.
//
// Usage: graph_manager_bench [scratch directory, default /tmp]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/process_stats.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace {

using velmora_routing::testing::EdgeSpec;
using velmora_routing::testing::GraphSpec;
using velmora_routing::testing::NodeSpec;

// A grid of rows x cols nodes joined both ways, ids from first_id row by
// row, starting at column first_col (so neighbouring grids share a column).
GraphSpec grid(uint32_t rows, uint32_t cols, uint32_t first_col, int64_t id_stride) {
  GraphSpec spec;
  spec.cell_size_deg = 0.05f;
  spec.nodes.reserve(size_t(rows) * cols);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      NodeSpec n;
      n.lat_deg = 47.0f + 0.0005f * float(r);
      n.lon_deg = 8.0f + 0.0007f * float(first_col + c);
      n.osm_id = int64_t(r) * id_stride + first_col + c;
      spec.nodes.push_back(n);
    }
  }
  auto add = [&spec](uint32_t a, uint32_t b, float len, uint8_t speed) {
    EdgeSpec e;
    e.source = a;
    e.target = b;
    e.length_m = len;
    e.maxspeed_kmh = speed;
    spec.edges.push_back(e);
    std::swap(e.source, e.target);
    spec.edges.push_back(e);
  };
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint32_t i = r * cols + c;
      if (c + 1 < cols) add(i, i + 1, 60, uint8_t(30 + (c % 4) * 20));
      if (r + 1 < rows) add(i, i + cols, 60, 50);
    }
  }
  return spec;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

using ostrane_bench::peak_rss_kib;

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string big = dir + "/graph_manager_bench_4m.bin";
  {
    auto written = velmora_routing::testing::write_graph_file(big, grid(2000, 2000, 0, 1'000'000));
    if (!written.ok()) {
      std::fprintf(stderr, "write failed: %s\n", written.error().what().c_str());
      return 1;
    }
  }
  ostrane::runtime::Runtime rt(2);
  ostrane::routing::GraphManager gm;
  if (!rt.block_on(gm.load_mapped_graph(big)).ok()) return 1;

  // A snake through the grid: 100,000 consecutive ids along the rows.
  std::vector<int64_t> ids;
  for (int64_t r = 0; ids.size() < 100'000; ++r) {
    for (int64_t c = 0; c < 2000 && ids.size() < 100'000; ++c) ids.push_back(r * 1'000'000 + (r % 2 ? 1999 - c : c));
    if (ids.size() < 100'000) ids.push_back((r + 1) * 1'000'000 + (r % 2 ? 0 : 1999));
  }
  // Only the row change needs a vertical step; drop the id that repeats it.
  std::vector<int64_t> route;
  for (int64_t id : ids) {
    if (route.empty() || route.back() != id) route.push_back(id);
  }
  for (int run = 0; run < 3; ++run) {
    const auto t = std::chrono::steady_clock::now();
    auto stats = rt.block_on(gm.estimate_drive_stats_along_osm_route(route));
    const double ms = ms_since(t);
    if (!stats.ok()) {
      std::fprintf(stderr, "estimate failed: %s\n", stats.error().what().c_str());
      return 1;
    }
    std::printf("drive stats along %zu ids on 4,000,000 nodes: %.1f ms (%.0f m, %.0f s)\n", route.size(), ms,
                stats->distance_m, stats->time_s);
  }
  ::unlink(big.c_str());

  // Nine partitions of 500 x 400 nodes side by side, neighbours sharing a column.
  std::vector<ostrane::routing::CorridorPartition> parts;
  for (uint32_t p = 0; p < 9; ++p) {
    const std::string path = dir + "/graph_manager_bench_part" + std::to_string(p) + ".bin";
    auto written = velmora_routing::testing::write_graph_file(path, grid(500, 400, p * 399, 1'000'000));
    if (!written.ok()) return 1;
    parts.push_back({"P" + std::to_string(p), path, 0, 0, 0, 0});
  }
  const long rss_before = peak_rss_kib();
  const auto t = std::chrono::steady_clock::now();
  auto merged = rt.block_on(ostrane::routing::FastRouteHandler(gm.slot(), gm.settings()).build_merged_corridor_graph(parts));
  const double ms = ms_since(t);
  if (!merged.ok() || !merged->has_value()) return 1;
  std::printf("merge of 9 partitions of 200,000 nodes: %.1f ms, %zu nodes, peak RSS %ld KiB (before %ld KiB)\n", ms,
              (*merged)->node_count(), peak_rss_kib(), rss_before);
  for (const auto& p : parts) ::unlink(p.path.c_str());
  return 0;
}
