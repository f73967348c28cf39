// Writers of road-graph files for tests, benchmarks and fuzz seeds; never
// used by the server.
//
// Two entry points share one implementation:
//   - write_graph_file(path, GraphSpec): a small graph held in memory, with
//     the grid laid out from the node positions and edges in any order;
//   - GraphStreamWriter: nodes and edges handed over one at a time, in file
//     order, so graphs of many millions of nodes are written without holding
//     them in memory (only per-node counters for the grid and the reverse
//     adjacency).
// Any format version 1 to 7 and every optional section can be written, and
// GraphFileBreakage makes deliberately broken files (bad magic, truncation,
// bad tags, counts that disagree, arbitrary byte patches).
//
// The writer computes the embedded "RCSR" and "MCCM" sections with its own
// code (counting by target; depth-first reach), independent of the reader.
// Thread safety: a writer object is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/graph_types.h"

namespace velmora_routing::testing {

struct NodeSpec {
  float lat_deg = 0;
  float lon_deg = 0;
  OsmId osm_id = 0;
  uint32_t node_extra[2] = {0, 0};  // version 6 writes [0], version 7 both
};

struct EdgeSpec {
  NodeIdx source = 0;  // ignored by GraphStreamWriter (the last added node)
  NodeIdx target = 0;
  // Stored as whole decimetres (rounded). In GraphSpec a length above
  // 6553.5 m goes to the long-length table automatically.
  float length_m = 0;
  // Refer to entry i of the long-length table instead (sets flag bit 4).
  std::optional<uint16_t> long_length_index;
  uint8_t highway_code = 11;  // "residential"; any value is written as is
  uint8_t maxspeed_kmh = 0;
  uint8_t country_code = no_country;
  uint8_t access = 0;  // 0..7
  bool toll = false;
  bool flag_bit1 = false;
  bool flag_bit2 = false;
  bool has_elevation = false;
  float elevation_start_m = 0;  // stored as whole decimetres (rounded)
  float elevation_end_m = 0;
  uint32_t edge_extra[4] = {0, 0, 0, 0};  // a (version 6+), b, c, d (version 7)
  uint8_t edge_extra_byte = 0;            // version 7
  // Raw overrides of the stored length_dm and flags bytes, for edge cases.
  std::optional<uint16_t> raw_length_dm;
  std::optional<uint8_t> raw_flags;
};

// Bytes replaced after the file is complete.
struct BytePatch {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

// Knobs for deliberately broken files; all unset writes a valid file.
struct GraphFileBreakage {
  std::optional<std::array<char, 4>> magic;
  // Header values written in place of the true ones (the data stays as is).
  std::optional<uint32_t> header_node_count;
  std::optional<uint32_t> header_edge_count;
  std::optional<uint64_t> restriction_payload_offset;
  std::optional<uint32_t> header_pair_count;
  std::optional<uint32_t> header_triple_count;
  std::optional<uint64_t> reverse_csr_offset;
  // Section heads written in place of the true ones.
  std::optional<std::array<char, 4>> rcsr_tag;
  std::optional<uint32_t> rcsr_node_count;
  std::optional<uint32_t> rcsr_edge_count;
  std::optional<std::array<char, 4>> mccm_tag;
  std::optional<uint32_t> mccm_node_count;
  std::optional<uint32_t> mccm_byte_length;
  std::array<std::optional<std::array<char, 4>>, 4> pool_tags;  // by StringPoolId
  // Payload counts written in place of the true ones (the records stay).
  std::optional<uint32_t> payload_pair_count;
  std::optional<uint32_t> payload_triple_count;
  // Cut the finished file to this length.
  std::optional<uint64_t> truncate_to;
  std::vector<BytePatch> patches;  // applied last, before truncation
};

// Where each section was written (file offsets; 0 for an absent section).
struct GraphFileLayout {
  uint64_t node_records = 0;
  uint64_t osm_ids = 0;
  uint64_t edge_records = 0;
  uint64_t cell_offsets = 0;
  uint64_t cell_nodes = 0;
  uint64_t long_lengths = 0;
  uint64_t base_file_end = 0;
  uint64_t restriction_payload = 0;
  uint64_t reverse_csr = 0;
  uint64_t main_component = 0;  // the "MCCM" head
  uint64_t pools[4] = {0, 0, 0, 0};
  uint64_t file_length = 0;
};

// Everything of a file except its nodes and edges, fixed before streaming.
struct GraphStreamSpec {
  uint32_t version = 7;
  uint32_t node_count = 0;
  uint32_t edge_count = 0;
  float cell_size_deg = 0.01f;
  float grid_min_lat_deg = 0;
  float grid_min_lon_deg = 0;
  uint32_t grid_rows = 0;  // a node outside the grid is listed in the nearest cell
  uint32_t grid_cols = 0;
  std::vector<float> long_lengths_m;
  std::vector<RestrictionPair> restriction_pairs;  // version 3+
  std::vector<OsmTriple> osm_triples;              // version 3+
  bool write_reverse_csr = true;                   // version 4+
  bool write_main_component = true;                // version 5+, needs the "RCSR"
  // String pools by StringPoolId; unset = not written. "TREF" needs version
  // 6+ and the "MCCM", the others version 7.
  std::array<std::optional<std::vector<std::string>>, 4> string_pools;
  GraphFileBreakage breakage;
};

class GraphStreamWriter {
 public:
  // Creates (truncates) the file at `path`, sized for the whole graph.
  static common::Result<std::unique_ptr<GraphStreamWriter>> create(const std::string& path,
                                                                   GraphStreamSpec spec);
  ~GraphStreamWriter();
  GraphStreamWriter(const GraphStreamWriter&) = delete;
  GraphStreamWriter& operator=(const GraphStreamWriter&) = delete;

  // Appends the next node; its out-edges follow before the next add_node.
  common::Result<void> add_node(const NodeSpec& node);
  // Appends an out-edge of the last added node. The target must be a node
  // index below node_count.
  common::Result<void> add_edge(const EdgeSpec& edge);
  // Writes the grid and the optional sections; requires exactly node_count
  // nodes and edge_count edges.
  common::Result<GraphFileLayout> finish();

 private:
  struct Impl;
  explicit GraphStreamWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A small graph held in memory.
struct GraphSpec {
  uint32_t version = 7;
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;  // any order; written grouped by source (stable)
  // Grid: cells of cell_size_deg from the smallest node position, just large
  // enough for every node, unless given explicitly.
  float cell_size_deg = 0.01f;
  std::optional<float> grid_min_lat_deg;
  std::optional<float> grid_min_lon_deg;
  std::optional<uint32_t> grid_rows;
  std::optional<uint32_t> grid_cols;
  std::vector<float> long_lengths_m;  // extended by long edges
  std::vector<RestrictionPair> restriction_pairs;
  std::vector<OsmTriple> osm_triples;
  bool write_reverse_csr = true;
  bool write_main_component = true;
  std::array<std::optional<std::vector<std::string>>, 4> string_pools;
  GraphFileBreakage breakage;
};

common::Result<GraphFileLayout> write_graph_file(const std::string& path, const GraphSpec& spec);

}  // namespace velmora_routing::testing
