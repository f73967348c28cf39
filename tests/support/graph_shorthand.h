// Shorthands for small road graphs in tests: a node at a position with an
// id, an edge of a given length (and access class) with every other
// attribute at the writer's default, and writing a spec into a temporary
// directory and opening it. Header-only; needs the routing engine and its
// graph-file writer (velmora_routing, velmora_routing_testing).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tests/support/temp_dir.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace ostrane_test {

using velmora_routing::testing::EdgeSpec;
using velmora_routing::testing::GraphSpec;
using velmora_routing::testing::NodeSpec;

inline NodeSpec node_at(float lat_deg, float lon_deg, velmora_routing::OsmId osm_id) {
  NodeSpec n;
  n.lat_deg = lat_deg;
  n.lon_deg = lon_deg;
  n.osm_id = osm_id;
  return n;
}

inline EdgeSpec edge_of(velmora_routing::NodeIdx source, velmora_routing::NodeIdx target,
                        float length_m = 100, uint8_t access = 0) {
  EdgeSpec e;
  e.source = source;
  e.target = target;
  e.length_m = length_m;
  e.access = access;
  return e;
}

// A street grid of side x side nodes, 0.001 degrees apart from 47 N 8 E
// (node r * side + c has OpenStreetMap id r * side + c + 1), every street
// both ways at 50 km/h: a route from corner to corner searches much of it.
inline GraphSpec street_grid(uint32_t side) {
  GraphSpec spec;
  spec.nodes.reserve(size_t(side) * side);
  for (uint32_t r = 0; r < side; ++r) {
    for (uint32_t c = 0; c < side; ++c) {
      const float lat = 47.0f + 0.001f * float(r), lon = 8.0f + 0.001f * float(c);
      spec.nodes.push_back(node_at(lat, lon, r * side + c + 1));
    }
  }
  auto street = [&spec](uint32_t a, uint32_t b, float length_m) {
    for (auto [s, t] : {std::pair{a, b}, std::pair{b, a}}) {
      EdgeSpec e = edge_of(s, t, length_m);
      e.maxspeed_kmh = 50;
      spec.edges.push_back(e);
    }
  };
  for (uint32_t r = 0; r < side; ++r) {
    for (uint32_t c = 0; c < side; ++c) {
      if (c + 1 < side) street(r * side + c, r * side + c + 1, 76.0f);
      if (r + 1 < side) street(r * side + c, (r + 1) * side + c, 111.0f);
    }
  }
  return spec;
}

// Writes `spec` as `name` in `dir` and opens it; fails the test and gives
// null when either step fails.
inline std::shared_ptr<const velmora_routing::MappedGraph> open_graph(
    const TempDir& dir, const GraphSpec& spec, const std::string& name = "g.bin") {
  const std::string path = dir.file(name);
  auto layout = velmora_routing::testing::write_graph_file(path, spec);
  EXPECT_TRUE(layout.ok()) << (layout.ok() ? "" : layout.error().debug());
  auto graph = velmora_routing::MappedGraph::open(path);
  EXPECT_TRUE(graph.ok()) << (graph.ok() ? "" : graph.error().debug());
  return graph.ok() ? *graph : nullptr;
}

}  // namespace ostrane_test
