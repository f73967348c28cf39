/*
 * Computes a perturbed grid road network and streams it into a graph file, node by node with each
 * node's out-edges. Positions, speed limits, lengths and restricted junctions come from hashes of
 * node indices, so they can be recomputed wherever needed instead of being stored. The writer goes
 * over the grid twice: first to number the edges, because the file's edge count and the
 * restriction pairs are needed before any edge is written, then to emit nodes and edges. Both
 * passes must agree on which edges a node has and in what order. The first writer error ends the
 * work and goes to the caller.
 */
#include "synthetic_grid.h"

#include <cmath>
#include <vector>

#include "velmora-routing/geo.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace velmora_routing::bench {
namespace {

// A node's id is this plus its index, so node 5 gets 10,000,005. The route-times bench holds its
// own copy of the number, and the two must stay equal.
constexpr OsmId first_osm_id = 10'000'000;
constexpr uint8_t country_de = 5;
constexpr uint8_t country_at = 1;

// The SplitMix64 step: neighbouring inputs give unrelated outputs, and the unsigned overflow is
// intended. It keeps no state, so the order of calls does not matter.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1); 1 itself
// is not reached.
double unit(uint64_t h) { return double(h >> 11) * 0x1.0p-53; }

// Road class of a grid line: motorway, primary, tertiary, residential.
uint8_t line_class(uint32_t line) {
  if (line % 64 == 0) return 0;
  if (line % 16 == 0) return 4;
  if (line % 4 == 0) return 8;
  return 11;
}

uint8_t speed_limit(uint8_t road_class, uint64_t h) {
  switch (road_class) {
    case 4: return h % 4 == 0 ? 70 : 0;
    case 8: return h % 3 == 0 ? 50 : 0;
    case 11: return h % 3 == 0 ? 30 : 0;
    default: return 0;
  }
}

// Depends on position alone, so edges meeting at a node agree on its height. Values stay between
// 160 and 1040.
double elevation_m(double lat, double lon) {
  return 600.0 + 400.0 * std::sin(lat * 7.3) * std::cos(lon * 5.1) + 40.0 * std::sin(lat * 61.0);
}

struct Grid {
  SyntheticGrid g;
  // The shift is at most 0.3 of a spacing either way, so neighbouring rows stay at least 0.4 apart
  // and keep their order. Latitude hashes the doubled index and longitude the odd number after it,
  // which makes the two shifts independent.
  float lat(uint32_t r, uint32_t c) const {
    return float(g.lat0_deg + g.dlat_deg * (r + 0.6 * (unit(mix(g.node(r, c) * 2)) - 0.5)));
  }
  float lon(uint32_t r, uint32_t c) const {
    return float(g.lon0_deg + g.dlon_deg * (c + 0.6 * (unit(mix(g.node(r, c) * 2 + 1)) - 0.5)));
  }
  // Must count the same neighbours as the writing loop's conditions, or the edge numbers shift.
  uint32_t degree(uint32_t r, uint32_t c) const {
    return (r + 1 < g.rows) + (r > 0) + (c + 1 < g.cols) + (c > 0);
  }
  // Interior junctions only, because the west edge is the fourth only where no neighbour is
  // missing. The XOR separates this choice from the position hashes; every must not be 0.
  bool restricted(uint32_t r, uint32_t c, uint32_t every) const {
    return r > 0 && c > 0 && r + 1 < g.rows && c + 1 < g.cols && mix(g.node(r, c) ^ 0x5EED) % every == 0;
  }
};

testing::EdgeSpec edge_between(const Grid& grid, uint32_t r, uint32_t c, uint32_t r2, uint32_t c2) {
  const NodeIdx u = grid.g.node(r, c), v = grid.g.node(r2, c2);
  // The order of the ends matters: 5 to 6 and 6 to 5 hash differently, so the two directions of a
  // street can differ in speed limit and length.
  const uint64_t h = mix((uint64_t(u) << 32) | v);
  testing::EdgeSpec e;
  e.target = v;
  e.highway_code = r == r2 ? line_class(r) : line_class(c);
  e.maxspeed_kmh = speed_limit(e.highway_code, h);
  // Taken from the edge's start. With 400 columns, 199 to 200 is still German while 200 to 199 is
  // Austrian, so on a motorway only the latter is tolled.
  e.country_code = c < grid.g.cols / 2 ? country_de : country_at;
  e.toll = e.highway_code == 0 && e.country_code == country_at;
  const double la = grid.lat(r, c), lo = grid.lon(r, c), la2 = grid.lat(r2, c2), lo2 = grid.lon(r2, c2);
  e.length_m = float(HaversineFrom(la, lo).distance_m(la2, lo2) * (1.02 + 0.08 * unit(h)));
  e.has_elevation = true;
  e.elevation_start_m = float(std::round(elevation_m(la, lo) * 10) / 10);
  e.elevation_end_m = float(std::round(elevation_m(la2, lo2) * 10) / 10);
  return e;
}

}  // namespace

common::Result<SyntheticGrid> write_synthetic_grid(const std::string& path,
                                                   const SyntheticGridSpec& spec) {
  Grid grid;
  grid.g.rows = spec.rows;
  grid.g.cols = spec.cols;
  grid.g.dlat_deg = spec.dlat_deg;
  grid.g.dlon_deg = spec.dlon_deg;
  const uint32_t n = spec.rows * spec.cols;

  // first_edge of every node, to name edges in restriction pairs. Out-edges
  // of a node go north, south, east, west, skipping missing neighbours.
  std::vector<EdgeIdx> first_edge(size_t(n) + 1, 0);
  for (uint32_t r = 0; r < spec.rows; ++r) {
    for (uint32_t c = 0; c < spec.cols; ++c) {
      const NodeIdx u = grid.g.node(r, c);
      // A running sum in index order. In a 3 x 3 grid node 0 has two edges and node 1 three, so
      // node 1 starts at edge 2 and node 2 at edge 5.
      first_edge[u + 1] = first_edge[u] + grid.degree(r, c);
    }
  }

  testing::GraphStreamSpec s;
  s.version = 5;
  s.node_count = n;
  s.edge_count = first_edge[n];
  s.cell_size_deg = 0.01f;
  s.grid_min_lat_deg = float(grid.g.lat0_deg - grid.g.dlat_deg);
  s.grid_min_lon_deg = float(grid.g.lon0_deg - grid.g.dlon_deg);
  // The origin lies one spacing outside row 0, and two extra spacings cover both margins, so
  // shifted border nodes stay inside. For 400 rows: 402 * 0.0015 / 0.01 = 60.3, rounded up to 61,
  // plus 1 is 62.
  s.grid_rows = uint32_t(std::ceil((spec.rows + 2) * grid.g.dlat_deg / 0.01)) + 1;
  s.grid_cols = uint32_t(std::ceil((spec.cols + 2) * grid.g.dlon_deg / 0.01)) + 1;
  if (spec.restrictions != GridRestrictions::none) {
    // The left turn from the road arriving from the south onto the road
    // leaving west: north is the first out-edge of the southern node, west
    // the fourth out-edge of an interior node.
    for (uint32_t r = 1; r + 1 < spec.rows; ++r) {
      for (uint32_t c = 1; c + 1 < spec.cols; ++c) {
        if (!grid.restricted(r, c, spec.restricted_junction_every)) continue;
        const NodeIdx south = grid.g.node(r - 1, c), u = grid.g.node(r, c), west = grid.g.node(r, c - 1);
        if (spec.restrictions == GridRestrictions::pairs) {
          s.restriction_pairs.push_back({first_edge[south], first_edge[u] + 3});
        } else {
          s.osm_triples.push_back({first_osm_id + south, first_osm_id + u, first_osm_id + west});
        }
        ++grid.g.restricted_junctions;
      }
    }
  }

  auto writer = testing::GraphStreamWriter::create(path, std::move(s));
  if (!writer.ok()) return std::move(writer).error();
  for (uint32_t r = 0; r < spec.rows; ++r) {
    for (uint32_t c = 0; c < spec.cols; ++c) {
      testing::NodeSpec node;
      node.lat_deg = grid.lat(r, c);
      node.lon_deg = grid.lon(r, c);
      node.osm_id = first_osm_id + grid.g.node(r, c);
      if (auto ok = (*writer)->add_node(node); !ok) return std::move(ok).error();
      const auto add = [&](uint32_t r2, uint32_t c2) {
        return (*writer)->add_edge(edge_between(grid, r, c, r2, c2));
      };
      // North, south, east, west: the restriction pairs were numbered for this order, so changing
      // it would make them name other edges.
      if (r + 1 < spec.rows) { if (auto ok = add(r + 1, c); !ok) return std::move(ok).error(); }
      if (r > 0) { if (auto ok = add(r - 1, c); !ok) return std::move(ok).error(); }
      if (c + 1 < spec.cols) { if (auto ok = add(r, c + 1); !ok) return std::move(ok).error(); }
      if (c > 0) { if (auto ok = add(r, c - 1); !ok) return std::move(ok).error(); }
    }
  }
  if (auto layout = (*writer)->finish(); !layout.ok()) return std::move(layout).error();
  return grid.g;
}

}  // namespace velmora_routing::bench
