// A synthetic road network for the routing benchmark: a perturbed grid of
// rows x cols nodes with two-way edges to the four neighbours, a road-class
// hierarchy (motorways every 64th line, primaries every 16th, tertiaries
// every 4th, residential streets between), speed limits, a smooth
// elevation field, two countries (west DE, east AT with tolled motorways)
// and, optionally, one forbidden left turn at 2% of the junctions, given as
// restriction pairs or as OpenStreetMap triples.
//
// Written with the graph writer's streaming mode, so the file is never held
// in memory. Deterministic for a given spec.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "velmora-routing/constants.h"

namespace velmora_routing::bench {

enum class GridRestrictions { none, pairs, triples };

struct SyntheticGridSpec {
  uint32_t rows = 2048;
  uint32_t cols = 2048;
  GridRestrictions restrictions = GridRestrictions::none;
  // One junction in this many gets a forbidden turn.
  uint32_t restricted_junction_every = 50;
  // Spacing of rows and columns (about 167 m and 150 m at 47 N).
  double dlat_deg = 0.0015;
  double dlon_deg = 0.0021;
};

// Where the grid lies, to pick node pairs at a chosen distance.
struct SyntheticGrid {
  uint32_t rows = 0;
  uint32_t cols = 0;
  double lat0_deg = 46.0;     // row 0
  double lon0_deg = 8.0;      // column 0
  double dlat_deg = 0.0015;   // between rows (about 167 m)
  double dlon_deg = 0.0021;   // between columns (about 150 m at 47 N)
  uint64_t restricted_junctions = 0;

  NodeIdx node(uint32_t row, uint32_t col) const { return row * cols + col; }
};

// Writes the grid as a version-5 file (embedded reverse adjacency and main
// component) at `path`.
common::Result<SyntheticGrid> write_synthetic_grid(const std::string& path,
                                                   const SyntheticGridSpec& spec);

}  // namespace velmora_routing::bench
