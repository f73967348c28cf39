// Writes a seed corpus for graph_fuzzer: one small valid graph per format
// version, with restrictions, embedded sections and string pools where the
// version has them. Usage: graph_fuzz_seeds <directory>
#include <cstdio>
#include <string>

#include "velmora-routing/testing/graph_file_writer.h"

using namespace velmora_routing;
using namespace velmora_routing::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  for (uint32_t v = 1; v <= 7; ++v) {
    GraphSpec g;
    g.version = v;
    g.cell_size_deg = 0.01f;
    // The six nodes step by 0.007 degrees, three latitudes by two longitudes. The latitudes span
    // 0.014 degrees, more than one 0.01 cell, so the nodes cannot all fall into one grid row.
    for (int i = 0; i < 6; ++i) {
      NodeSpec n;
      n.lat_deg = 42.5f + 0.007f * float(i % 3);
      n.lon_deg = 1.5f + 0.007f * float(i / 3);
      // Ids wrap after four nodes: nodes 0 and 4 both get 1000, nodes 1 and 5 both get 1001, so id
      // lookups meet duplicates.
      n.osm_id = 1000 + i % 4;
      g.nodes.push_back(n);
    }
    // Holds a cycle over nodes 0 to 2, opposite edges between 3 and 4, and a self-loop as node 5's
    // sole edge. The last edge leaves node 1 after edges from higher nodes, so the list is not
    // sorted by source.
    const int links[][2] = {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 3}, {5, 5}, {1, 0}};
    for (const auto& l : links) {
      EdgeSpec e;
      e.source = NodeIdx(l[0]);
      e.target = NodeIdx(l[1]);
      e.length_m = 120.5f;
      e.has_elevation = l[0] == 2;
      e.elevation_end_m = 30;
      e.country_code = uint8_t(l[0] * 9);
      e.highway_code = uint8_t(l[1] * 3);
      g.edges.push_back(e);
    }
    g.edges[3].length_m = 9000;  // long-length table
    if (v >= 3) {
      g.restriction_pairs = {{1, 2}, {0, 1}};
      g.osm_triples = {{1000, 1001, 1002}};
    }
    if (v >= 6) g.string_pools[0] = std::vector<std::string>{"ref", "A1"};
    if (v >= 7) {
      g.string_pools[1] = std::vector<std::string>{"Main street"};
      // Pool 2 stays unset, leaving a gap between filled pools.
      g.string_pools[3] = std::vector<std::string>{"x", "y"};
    }
    const std::string path = std::string(argv[1]) + "/seed-v" + std::to_string(v) + ".bin";
    auto written = write_graph_file(path, g);
    if (!written) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().debug().c_str());
      return 1;
    }
  }
  return 0;
}
