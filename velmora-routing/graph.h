// MappedGraph: one road-graph file mapped read-only and read in place.
//
// open() maps the file, validates its structure once, loads the turn
// restrictions and builds in memory only what the file lacks in usable form
// (the reverse adjacency, the main strongly connected component). Node, edge
// and grid data are never copied out of the mapping. After open the object is
// immutable: any number of threads read it at once through shared handles.
// The accessors below assert their index preconditions (callers get indices
// from the graph itself) and never allocate.
//
// Ownership: the graph owns its mapping and in-memory structures; spans and
// ranges it returns are valid while the graph lives. The mapping is read in
// place for the graph's whole life, so graph files are only ever replaced
// by renaming a complete new file over them (common::write_file_durably or
// a rename of a finished file), never rewritten or truncated in place: a
// reader touching a page that an in-place rewrite cut off dies of SIGBUS,
// and a rewritten page changes data that open() validated.
#pragma once

#include <atomic>
#include <cassert>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/graph_format.h"
#include "velmora-routing/graph_types.h"

namespace velmora_routing {

class OsmIdIndex;

class MappedGraph {
 public:
  // Maps and validates the file at `path`. Errors: "Failed to open graph file:
  // <path>", "Failed to memory-map graph file", the header messages, and
  // "Graph file malformed: ..." for a structurally broken file.
  static common::Result<std::shared_ptr<const MappedGraph>> open(const std::string& path);

  ~MappedGraph();
  MappedGraph(const MappedGraph&) = delete;
  MappedGraph& operator=(const MappedGraph&) = delete;

  // --- File and header -----------------------------------------------------
  const std::string& path() const { return path_; }
  uint64_t file_length() const { return length_; }
  uint32_t version() const { return version_; }
  uint32_t node_count() const { return node_count_; }
  uint32_t edge_count() const { return edge_count_; }
  uint32_t node_record_size() const { return node_rec_; }
  uint32_t edge_record_size() const { return edge_rec_; }
  float cell_size_deg() const { return cell_size_deg_; }
  float grid_min_lat() const { return grid_min_lat_; }
  float grid_min_lon() const { return grid_min_lon_; }
  uint32_t grid_rows() const { return grid_rows_; }
  uint32_t grid_cols() const { return grid_cols_; }
  uint32_t long_length_count() const { return long_length_count_; }
  // Where the reverse adjacency and the main component come from.
  bool reverse_adjacency_in_file() const { return reverse_in_file_; }
  bool main_component_in_file() const { return main_in_file_; }
  const StringPoolLocation& string_pool(StringPoolId id) const {
    return pools_[static_cast<size_t>(id)];
  }

  // --- Nodes ---------------------------------------------------------------
  float node_lat_deg(NodeIdx n) const { return graph_format::load_f32(node_rec(n)); }
  float node_lon_deg(NodeIdx n) const { return graph_format::load_f32(node_rec(n) + 4); }
  OsmId node_osm_id(NodeIdx n) const {
    assert(n < node_count_);
    return graph_format::load_i64(osm_ids_ + size_t(n) * 8);
  }
  EdgeRange out_edges(NodeIdx n) const {
    return {first_edge(n), n + 1 < node_count_ ? first_edge(n + 1) : edge_count_};
  }
  bool has_out_edges(NodeIdx n) const { return !out_edges(n).empty(); }
  // In-edges of n, by increasing source node then edge index.
  UnalignedSpan<InEdge> in_edges(NodeIdx n) const {
    assert(n < node_count_);
    uint32_t lo = graph_format::load_u32(rev_offsets_ + size_t(n) * 4);
    uint32_t hi = graph_format::load_u32(rev_offsets_ + size_t(n) * 4 + 4);
    return {rev_entries_ + size_t(lo) * sizeof(InEdge), hi - lo};
  }
  bool has_in_edges(NodeIdx n) const { return !in_edges(n).empty(); }
  // The node whose out-edge range holds `e` (binary search over first_edge).
  NodeIdx edge_source(EdgeIdx e) const;

  // --- Edges ---------------------------------------------------------------
  inline GraphEdge edge(EdgeIdx e) const;
  // The fields of an edge that a route search prices, decoded without the
  // texts and carried-through words of GraphEdge (same values as edge());
  // the searches' inner loops read edges through this.
  inline SearchEdge search_edge(EdgeIdx e) const;
  // Cache hints for search loops: start loading a node record, the in-edge
  // row of a node, or an edge record, before they are read.
  void prefetch_node(NodeIdx n) const { __builtin_prefetch(node_rec(n)); }
  void prefetch_in_edges(NodeIdx n) const { __builtin_prefetch(rev_offsets_ + size_t(n) * 4); }
  void prefetch_edge(EdgeIdx e) const { __builtin_prefetch(edge_rec(e)); }
  NodeIdx edge_target(EdgeIdx e) const { return graph_format::load_u32(edge_rec(e)); }

  // --- Main component and routability ---------------------------------------
  bool in_main_component(NodeIdx n) const {
    assert(n < node_count_);
    if (main_bits_ != nullptr) return (graph_format::load_u8(main_bits_ + n / 8) >> (n % 8)) & 1u;
    return main_bytes_[n] == 1;
  }
  // In the main component and with at least one out-edge or in-edge.
  bool is_routable(NodeIdx n) const {
    return in_main_component(n) && (has_out_edges(n) || has_in_edges(n));
  }
  uint32_t main_component_size() const { return main_size_; }

  // --- OpenStreetMap ids -----------------------------------------------------
  // Builds the id index behind find_routable_node_by_osm_id now (linear in
  // the node count, 4 bytes per node), so that no lookup on a request path
  // pays for it; the graph manager runs it off the request path at load.
  // Without it, the first lookup builds the index and every other caller
  // waits for it. Thread-safe; later calls return at once.
  void build_osm_id_index() const { osm_index(); }
  bool osm_id_index_built() const { return osm_index_built_.load(std::memory_order_acquire); }
  // The lowest-index routable node with this id.
  std::optional<NodeIdx> find_routable_node_by_osm_id(OsmId id) const;
  // The edge of the first in-edge entry of `node` whose source has this id.
  std::optional<EdgeIdx> incoming_edge_idx_from_source_osm(NodeIdx node, OsmId source_id) const;

  // --- Turn restrictions (sorted ascending, duplicates kept) -----------------
  std::span<const RestrictionPair> restriction_pairs() const { return pairs_; }
  std::span<const OsmTriple> osm_triples() const { return triples_; }
  bool is_restricted_pair(EdgeIdx arrived_on, EdgeIdx left_on) const;
  bool is_restricted_triple(OsmId from, OsmId via, OsmId to) const;

  // --- Spatial grid ------------------------------------------------------------
  // The cell of a position (computed in 32-bit floats), or none when it lies
  // outside the grid or is not finite.
  std::optional<GridCell> cell_of(double lat_deg, double lon_deg) const;
  bool cell_in_grid(GridCell c) const {
    return c.row >= 0 && c.col >= 0 && uint32_t(c.row) < grid_rows_ && uint32_t(c.col) < grid_cols_;
  }
  // The nodes of a cell in cell-list order. REQUIRES: cell_in_grid(c).
  UnalignedSpan<NodeIdx> cell_nodes(GridCell c) const {
    assert(cell_in_grid(c));
    size_t k = size_t(uint32_t(c.row)) * grid_cols_ + uint32_t(c.col);
    uint32_t lo = graph_format::load_u32(cell_offsets_ + k * 4);
    uint32_t hi = graph_format::load_u32(cell_offsets_ + k * 4 + 4);
    return {cell_nodes_ + size_t(lo) * 4, hi - lo};
  }
  // The box of a cell, from the 32-bit header values widened to 64 bits
  // (spatial queries are in graph_spatial.h).
  CellBox cell_box(GridCell c) const;

  // --- Tables the route searches derive ---------------------------------------
  // A per-node table that the searches derive from the immutable graph and
  // keep with it, so that no later search pays for it again. `build(graph)`
  // runs once per kind, on first use; concurrent callers wait for it.
  // Thread-safe; the table lives as long as the graph.
  enum class DerivedTable : uint8_t { pair_arrivals, triple_arrivals, count };
  template <class Build>
  const std::vector<uint32_t>& derived_table(DerivedTable which, Build&& build) const {
    Derived& d = derived_[static_cast<size_t>(which)];
    std::call_once(d.once, [&] { d.table = build(*this); });
    return d.table;
  }

 private:
  friend class MappedGraphLoader;
  MappedGraph() = default;

  const std::byte* node_rec(NodeIdx n) const {
    assert(n < node_count_);
    return nodes_ + size_t(n) * node_rec_;
  }
  const std::byte* edge_rec(EdgeIdx e) const {
    assert(e < edge_count_);
    return edges_ + size_t(e) * edge_rec_;
  }
  EdgeIdx first_edge(NodeIdx n) const { return graph_format::load_u32(node_rec(n) + 8); }
  const OsmIdIndex& osm_index() const;

  // Constant after open.
  std::string path_;
  const std::byte* data_ = nullptr;  // the mapping, length_ bytes (owned)
  uint64_t length_ = 0;
  uint32_t version_ = 0;
  uint32_t node_count_ = 0;
  uint32_t edge_count_ = 0;
  uint32_t node_rec_ = 0;
  uint32_t edge_rec_ = 0;
  float cell_size_deg_ = 0;
  float grid_min_lat_ = 0;
  float grid_min_lon_ = 0;
  uint32_t grid_rows_ = 0;
  uint32_t grid_cols_ = 0;
  uint32_t long_length_count_ = 0;
  // Sections inside the mapping.
  const std::byte* nodes_ = nullptr;
  const std::byte* osm_ids_ = nullptr;
  const std::byte* edges_ = nullptr;
  const std::byte* cell_offsets_ = nullptr;
  const std::byte* cell_nodes_ = nullptr;
  const std::byte* long_lengths_ = nullptr;
  // Reverse adjacency rows and entries: in the mapping or in reverse_owned_.
  bool reverse_in_file_ = false;
  const std::byte* rev_offsets_ = nullptr;
  const std::byte* rev_entries_ = nullptr;
  ReverseCsr reverse_owned_;
  // Main component: a bitset in the mapping or one byte per node.
  bool main_in_file_ = false;
  const std::byte* main_bits_ = nullptr;
  std::vector<uint8_t> main_bytes_;
  uint32_t main_size_ = 0;
  std::vector<RestrictionPair> pairs_;
  std::vector<OsmTriple> triples_;
  StringPoolLocation pools_[4];

  // Built once by osm_index(); the once_flag provides the synchronisation.
  mutable std::once_flag osm_index_once_;
  mutable std::unique_ptr<OsmIdIndex> osm_index_;
  mutable std::atomic<bool> osm_index_built_{false};
  struct Derived {
    std::once_flag once;
    std::vector<uint32_t> table;
  };
  mutable Derived derived_[static_cast<size_t>(DerivedTable::count)];
};

inline SearchEdge MappedGraph::search_edge(EdgeIdx e) const {
  namespace f = graph_format;
  const std::byte* r = edge_rec(e);
  SearchEdge s;
  s.target = f::load_u32(r + f::edge_off_target);
  const uint16_t length_dm = f::load_u16(r + f::edge_off_length_dm);
  const uint8_t flags = f::load_u8(r + f::edge_off_flags);
  s.highway_code = f::load_u8(r + f::edge_off_highway_class);
  s.maxspeed_kmh = f::load_u8(r + f::edge_off_maxspeed_kmh);
  s.country_code = f::load_u8(r + f::edge_off_country_code);
  if (s.highway_code >= road_class_count) s.highway_code = no_road_class;
  if (s.country_code > country_count) s.country_code = no_country;
  s.elevation_start_m = float(f::load_u16(r + f::edge_off_elevation_start_dm)) / 10.0f;
  s.elevation_end_m = float(f::load_u16(r + f::edge_off_elevation_end_dm)) / 10.0f;
  s.flags = flags;
  s.toll = flags & f::flag_toll;
  s.has_elevation = flags & f::flag_has_elevation;
  s.access = uint8_t(flags >> f::flag_access_shift);
  if (flags & f::flag_long_length) {
    s.length_m = length_dm < long_length_count_ ? f::load_f32(long_lengths_ + size_t(length_dm) * 4) : 0.0f;
  } else {
    s.length_m = float(length_dm) / 10.0f;
  }
  if (version_ == 1 && s.has_elevation) {
    const double rise_m = double(s.elevation_end_m) - double(s.elevation_start_m);
    const double flat_m = s.length_m;
    s.length_m = float(std::sqrt(flat_m * flat_m + rise_m * rise_m));
  }
  return s;
}

inline GraphEdge MappedGraph::edge(EdgeIdx e) const {
  namespace f = graph_format;
  GraphEdge g = graph_edge_of(search_edge(e));
  const std::byte* r = edge_rec(e);
  if (edge_rec_ >= 18) g.edge_extra_a = f::load_u32(r + f::edge_off_extra_a);
  if (edge_rec_ >= 32) {
    g.edge_extra_b = f::load_u32(r + f::edge_off_extra_b);
    g.edge_extra_c = f::load_u32(r + f::edge_off_extra_c);
    g.edge_extra_d = f::load_u32(r + f::edge_off_extra_d);
    g.edge_extra_byte = f::load_u8(r + f::edge_off_extra_byte);
  }
  return g;
}

}  // namespace velmora_routing
