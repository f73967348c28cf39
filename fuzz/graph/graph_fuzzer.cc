// Fuzzes MappedGraph::open with arbitrary bytes and, when the file opens,
// walks every accessor over every node, edge and cell, and runs the spatial
// queries from node positions. Any read outside the
// mapping or the in-memory structures, and any undefined behaviour, fails.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/log.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_spatial.h"

namespace {

using namespace velmora_routing;

// Keeps the optimiser from dropping the reads.
volatile uint64_t sink;

void walk(const MappedGraph& g) {
  uint64_t acc = 0;
  for (NodeIdx n = 0; n < g.node_count(); ++n) {
    const float lat = g.node_lat_deg(n);
    const float lon = g.node_lon_deg(n);
    acc += uint64_t(g.node_osm_id(n));
    for (EdgeIdx e : g.out_edges(n)) {
      const GraphEdge edge = g.edge(e);
      acc += edge.target + std::bit_cast<uint32_t>(edge.length_m) + edge.highway.has_value() + edge.country.has_value();
      acc += g.edge_source(e);
    }
    for (InEdge in : g.in_edges(n)) {
      acc += in.source + in.edge + g.node_osm_id(in.source);
    }
    acc += g.in_main_component(n) + g.is_routable(n);
    if (auto cell = g.cell_of(lat, lon)) {
      for (NodeIdx m : g.cell_nodes(*cell)) acc += g.node_osm_id(m);
    }
    if (auto found = g.find_routable_node_by_osm_id(g.node_osm_id(n))) acc += *found;
    if (auto in = g.incoming_edge_idx_from_source_osm(n, g.node_osm_id(n))) acc += *in;
  }
  for (EdgeIdx e = 0; e < g.edge_count(); ++e) acc += g.edge(e).target;
  for (int32_t r = 0; r < int32_t(g.grid_rows()) && r < 4096; ++r) {
    for (int32_t c = 0; c < int32_t(g.grid_cols()) && c < 4096; ++c) acc += g.cell_nodes({r, c}).size();
  }
  for (const RestrictionPair& p : g.restriction_pairs()) acc += g.is_restricted_pair(p.from_edge, p.to_edge);
  for (const OsmTriple& t : g.osm_triples()) acc += g.is_restricted_triple(t.from, t.via, t.to);
  for (int i = 0; i < 4; ++i) acc += g.string_pool(StringPoolId(i)).string_count;
  acc += g.cell_of(std::nan(""), 0).has_value() + g.cell_of(1e300, -1e300).has_value();
  // The spatial queries walk the grid through the same accessors.
  for (NodeIdx n = 0; n < g.node_count() && n < 64; ++n) {
    const double lat = g.node_lat_deg(n);
    const double lon = g.node_lon_deg(n);
    if (auto hit = find_nearest(g, &accept_routable, lat, lon, 2000)) acc += hit->node;
    acc += find_within(g, lat, lon, 500).size();
    if (auto hit = find_nearest_corridor_aligned(g, lat, lon, 2000, lat - 0.01, lon, 6)) acc += hit->node;
  }
  sink = acc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An in-memory file, opened through its /proc path like any graph file.
  const int fd = ::memfd_create("graph", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != ssize_t(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto graph = MappedGraph::open(path);
  ::close(fd);
  if (graph.ok()) walk(**graph);
  return 0;
}
