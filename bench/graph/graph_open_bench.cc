// Writes a graph of N nodes (a perturbed square lattice with two-way
// streets, about 4 N edges) with the streaming writer four times: version 7
// with the embedded "RCSR"/"MCCM" sections, version 7 without them, and
// version 2 (which cannot carry them) with nodes numbered row by row and
// scattered (neighbours near each other in the file, and far apart). Then
// opens each file in fresh child processes and prints the open time (per GB
// of file), the share of the structural validation pass, the resident and
// peak memory after open, and the time of the first lookup by
// OpenStreetMap id (which builds the id index); for a file without the
// sections, also the two builders run again on one thread and on the
// default number of threads, in the same process.
//
// The peak counts the file pages that the validation pass maps while it
// reads them; open drops them from the process again (they stay in the page
// cache), which the resident size after open shows.
//
// Usage: graph_open_bench [--nodes N] [--dir DIR] [--runs R] [--keep]
// Files come from the page cache (they were just written).
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/process_stats.h"
#include "common/file.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_parallel.h"
#include "velmora-routing/graph_sections.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace {

using namespace velmora_routing;
using Clock = std::chrono::steady_clock;

using ostrane_bench::seconds_since;

// "VmRSS" or "VmHWM" of this process, in MiB.
double status_mib(const char* field) { return double(ostrane_bench::status_kib(0, field)) / 1024.0; }

uint64_t mix(uint64_t i) {
  i = (i ^ (i >> 33)) * 0xff51afd7ed558ccdULL;
  i = (i ^ (i >> 33)) * 0xc4ceb9fe1a85ec53ULL;
  return i ^ (i >> 33);
}

// A deterministic jitter in [-0.0003, 0.0003] degrees.
float jitter(uint64_t i) { return float(double(mix(i) >> 11) / double(1ULL << 53) - 0.5) * 0.0006f; }

// Node numbering of the lattice: row by row, or scattered (index a * u mod
// N for a multiplier a prime to N), so that neighbours lie far apart in the
// file, as in an extract numbered by OpenStreetMap id.
struct Numbering {
  uint64_t count = 1;
  uint64_t multiplier = 1;
  uint64_t inverse = 1;
  uint32_t index_of(uint64_t u) const { return uint32_t(u * multiplier % count); }
  uint64_t node_at(uint32_t index) const { return uint64_t(index) * inverse % count; }
};

Numbering scattered(uint64_t count) {
  Numbering out{count, 2654435761ULL % count, 1};
  // The inverse by the extended Euclidean algorithm, with the multiplier
  // moved up until it is prime to the count.
  for (;; ++out.multiplier) {
    int64_t r0 = int64_t(count), r1 = int64_t(out.multiplier), t0 = 0, t1 = 1;
    while (r1 != 0) {
      const int64_t q = r0 / r1;
      std::tie(r0, r1) = std::pair{r1, r0 - q * r1};
      std::tie(t0, t1) = std::pair{t1, t0 - q * t1};
    }
    if (r0 == 1) {
      out.inverse = uint64_t((t0 % int64_t(count) + int64_t(count)) % int64_t(count));
      return out;
    }
  }
}

int write_lattice(const std::string& path, uint32_t side, uint32_t version, bool embedded, bool scatter = false) {
  const uint64_t count = uint64_t(side) * side;
  const Numbering number = scatter ? scattered(count) : Numbering{count, 1, 1};
  testing::GraphStreamSpec s;
  s.version = version;
  s.node_count = side * side;
  s.edge_count = 4 * side * (side - 1);
  s.cell_size_deg = 0.01f;
  s.grid_min_lat_deg = 45.0f - 0.001f;
  s.grid_min_lon_deg = 7.0f - 0.001f;
  s.grid_rows = uint32_t(std::ceil((side + 2) * 0.001 / 0.01));
  s.grid_cols = s.grid_rows;
  s.write_reverse_csr = embedded;
  s.write_main_component = embedded;
  if (embedded) s.string_pools[0] = std::vector<std::string>{"A1", "B2"};
  auto w = testing::GraphStreamWriter::create(path, s);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().debug().c_str());
    return 1;
  }
  for (uint32_t index = 0; index < count; ++index) {
    const uint32_t u = uint32_t(number.node_at(index));
    const uint32_t r = u / side;
    const uint32_t c = u % side;
    testing::NodeSpec n;
    n.lat_deg = 45.0f + 0.001f * float(r) + jitter(2 * u);
    n.lon_deg = 7.0f + 0.001f * float(c) + jitter(2 * u + 1);
    n.osm_id = int64_t(mix(u) >> 24);  // unordered, like ids of a real extract
    (void)(*w)->add_node(n);
    const int64_t nbr[4] = {r > 0 ? int64_t(u - side) : -1, c > 0 ? int64_t(u - 1) : -1,
                            c + 1 < side ? int64_t(u + 1) : -1, r + 1 < side ? int64_t(u + side) : -1};
    for (int64_t v : nbr) {
      if (v < 0) continue;
      testing::EdgeSpec e;
      e.target = NodeIdx(number.index_of(uint64_t(v)));
      e.length_m = 111.0f;
      e.highway_code = uint8_t(r % 14);
      e.maxspeed_kmh = uint8_t(30 + 10 * (c % 10));
      e.country_code = c < side / 2 ? 5 : 9;
      e.has_elevation = true;
      e.elevation_start_m = float(r % 500);
      e.elevation_end_m = float((r + 1) % 500);
      (void)(*w)->add_edge(e);
    }
  }
  auto done = (*w)->finish();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().debug().c_str());
    return 1;
  }
  return 0;
}

// Times the structural validation alone over a private mapping of the file.
double validation_seconds(const std::string& path) {
  auto fd = common::open_regular_file(path);
  if (!fd) return -1;
  struct stat st {};
  ::fstat(fd->get(), &st);
  auto* d = static_cast<const std::byte*>(::mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd->get(), 0));
  namespace f = graph_format;
  const uint32_t version = f::load_u32(d + f::off_version);
  const uint32_t n = f::load_u32(d + f::off_node_count), e = f::load_u32(d + f::off_edge_count);
  const uint32_t rows = f::load_u32(d + f::off_grid_rows), cols = f::load_u32(d + f::off_grid_cols);
  const f::BaseLayout l = f::base_layout(version, n, e, rows, cols, f::load_u32(d + f::off_long_length_count));
  const auto t = Clock::now();
  auto ok = graph_detail::validate_base_sections(
      {d + uint64_t(l.node_records), f::node_record_size(version), d + uint64_t(l.edge_records),
       f::edge_record_size(version), d + uint64_t(l.cell_offsets), uint64_t(rows) * cols,
       d + uint64_t(l.cell_nodes), n, e});
  bool rcsr_ok = true;
  if (const uint64_t rcsr = version >= 4 ? f::load_u64(d + f::off_reverse_csr_offset) : 0; rcsr != 0) {
    rcsr_ok = graph_detail::reverse_section_in_range(d + rcsr + 12, d + rcsr + 16 + 4 * uint64_t(n), n, e);
  }
  const double s = seconds_since(t);
  if (!ok || !rcsr_ok) std::fprintf(stderr, "validation failed\n");
  ::munmap(const_cast<std::byte*>(d), st.st_size);
  return s;
}

// Runs `fn` in a child process and waits for it.
template <class Fn>
int in_child(Fn&& fn) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int rc = fn();
    std::fflush(stdout);
    std::_Exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The open-time builders again on the opened graph: on one thread against
// the default split over the usable CPUs, in the same process.
void builders_one_thread_against_all(const MappedGraph& g) {
  double reverse_s[2], component_s[2];
  bool same = true;
  for (unsigned threads : {1u, 0u}) {
    const int i = threads == 1 ? 0 : 1;
    auto t = Clock::now();
    const ReverseCsr r = graph_detail::build_reverse_adjacency_from_mmap(g, threads);
    reverse_s[i] = seconds_since(t);
    t = Clock::now();
    const graph_detail::MainComponent mc = graph_detail::compute_main_component_from_mmap(g, threads);
    component_s[i] = seconds_since(t);
    same = same && r.entries.size() == g.edge_count() && mc.size == g.main_component_size();
  }
  std::printf("          builders on 1 thread / on %u threads: reverse adjacency %.3f / %.3f s (%.1fx), "
              "main component %.3f / %.3f s (%.1fx)%s\n",
              graph_detail::builder_threads(g.edge_count()), reverse_s[0], reverse_s[1], reverse_s[0] / reverse_s[1],
              component_s[0], component_s[1], component_s[0] / component_s[1], same ? "" : " MISMATCH");
}

void measure(const std::string& label, const std::string& path, int runs) {
  const double gib = double(std::filesystem::file_size(path)) / (1024.0 * 1024.0 * 1024.0);
  for (int run = 0; run < runs; ++run) {
    in_child([&] {
      const double rss_before = status_mib("VmRSS");
      const auto t = Clock::now();
      auto g = MappedGraph::open(path);
      const double open_s = seconds_since(t);
      const double rss_after = status_mib("VmRSS");
      const double peak = status_mib("VmHWM");
      if (!g) {
        std::fprintf(stderr, "%s\n", g.error().debug().c_str());
        return 1;
      }
      const auto t_index = Clock::now();
      const bool found = (*g)->find_routable_node_by_osm_id((*g)->node_osm_id(12345)).has_value();
      const double index_s = seconds_since(t_index);
      const double validate_s = validation_seconds(path);
      std::printf("%-12s run %d: file %.2f GiB, open %.3f s (%.3f s/GiB), validation %.3f s (%.0f%% of open), "
                  "RSS after open %.0f MiB (+%.0f), peak RSS %.0f MiB, %u nodes, %u edges; "
                  "first OSM id lookup (builds the id index) %.3f s%s\n",
                  label.c_str(), run + 1, gib, open_s, open_s / gib, validate_s, 100.0 * validate_s / open_s,
                  rss_after, rss_after - rss_before, peak,
                  (*g)->node_count(), (*g)->edge_count(), index_s, found ? "" : " (not found)");
      if (!(*g)->reverse_adjacency_in_file()) builders_one_thread_against_all(**g);
      return 0;
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t nodes = 4'000'000;
  std::string dir = "/tmp";
  int runs = 3;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--nodes" && i + 1 < argc) nodes = uint32_t(std::atol(argv[++i]));
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--nodes N] [--dir DIR] [--runs R] [--keep]\n", argv[0]);
      return 2;
    }
  }
  const uint32_t side = std::max<uint32_t>(2, uint32_t(std::lround(std::sqrt(double(nodes)))));
  const std::string embedded = dir + "/graph_open_bench_embedded.bin";
  const std::string plain = dir + "/graph_open_bench_plain.bin";
  const std::string v2 = dir + "/graph_open_bench_v2.bin";
  struct File {
    const char* label;
    const std::string& path;
    uint32_t version;
    bool with_sections;
    bool scattered = false;
  };
  const std::string v2_scattered = dir + "/graph_open_bench_v2_scattered.bin";
  const File files[] = {{"embedded", embedded, 7, true},
                        {"built", plain, 7, false},
                        {"v2", v2, 2, false},
                        {"v2 scattered", v2_scattered, 2, false, true}};
  for (const File& file : files) {
    const auto t = Clock::now();
    const auto write = [&] { return write_lattice(file.path, side, file.version, file.with_sections, file.scattered); };
    if (in_child(write) != 0) return 1;
    std::printf("wrote %s (%u nodes) in %.2f s\n", file.path.c_str(), side * side, seconds_since(t));
  }
  for (const File& file : files) measure(file.label, file.path, runs);
  if (!keep) {
    for (const File& file : files) std::filesystem::remove(file.path);
  }
  return 0;
}
