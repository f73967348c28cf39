// MergedCorridorGraph: an in-memory road graph joined from several
// partition graphs. Nodes are identified by OpenStreetMap id, so a boundary
// node stored by two partitions becomes one node (with the coordinates of
// the first partition); an edge stored by two partitions with the same
// attributes enters once. In-edges, in-degrees and the partitions' turn
// bans (sorted, without duplicates) are added.
//
// The graph is a corridor graph (flat arrays: first_out and per-edge
// arrays, in-edge lists derived) and the per-edge words a corridor graph
// does not keep. Route searches run on the corridor graph, and EV planning
// shares it as it is.
//
// A plain value that owns all its data (the corridor graph behind a shared
// read-only handle); it keeps no reference to the partition graphs. Safe to
// read from any thread once built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_types.h"

namespace ostrane::routing {

struct MergedNode {
  int64_t osm_id = 0;
  float lat = 0;
  float lon = 0;
  bool operator==(const MergedNode&) const = default;
};

// The attributes of a decoded graph edge with `target` renumbered to a
// merged node index (the end node of an out-edge, the start node of an
// in-edge). The codes beside the texts let routing profiles price it.
struct MergedEdge {
  std::optional<std::string_view> highway;  // texts point at program constants
  std::optional<std::string_view> country;
  uint32_t target = 0;
  float length_m = 0;
  float elevation_start_m = 0;
  float elevation_end_m = 0;
  uint32_t edge_extra_a = 0;
  uint8_t maxspeed_kmh = 0;
  uint8_t access = 0;
  uint8_t highway_code = velmora_routing::no_road_class;
  uint8_t country_code = velmora_routing::no_country;
  bool toll = false;
  bool flag_bit1 = false;
  bool flag_bit2 = false;
  bool has_elevation = false;
  bool operator==(const MergedEdge&) const = default;
};

// The arrays a merged graph is built from: a corridor graph's arrays and,
// per edge, the words a corridor graph does not keep.
struct MergedGraphArrays {
  velmora_routing::CorridorGraphArrays corridor;
  std::vector<uint32_t> edge_extra_a;
  std::vector<uint8_t> flag_bits;  // bit 0 flag_bit1, bit 1 flag_bit2

  void add_node(int64_t osm_id, float lat_deg, float lon_deg) { corridor.add_node(osm_id, lat_deg, lon_deg); }
  // Appends an out-edge of the node added last (a GraphEdge or MergedEdge).
  template <class Edge>
  void add_edge(const Edge& edge) {
    corridor.add_edge(edge);
    edge_extra_a.push_back(edge.edge_extra_a);
    flag_bits.push_back(flag_bits_of(edge.flag_bit1, edge.flag_bit2));
  }
  static uint8_t flag_bits_of(bool bit1, bool bit2) { return uint8_t((bit1 ? 1 : 0) | (bit2 ? 2 : 0)); }
};

class MergedCorridorGraph {
 public:
  // Errors are the corridor graph's ("Corridor graph malformed: ..."), or
  // extra words that do not match the edge count.
  static common::Result<MergedCorridorGraph> build(MergedGraphArrays arrays);

  uint32_t node_count() const { return graph_->node_count(); }
  uint32_t edge_count() const { return graph_->edge_count(); }
  MergedNode node(uint32_t n) const { return {graph_->osm_id(n), graph_->lat_deg(n), graph_->lon_deg(n)}; }
  int64_t osm_id(uint32_t n) const { return graph_->osm_id(n); }
  velmora_routing::EdgeRange out_edges(uint32_t n) const { return graph_->out_edges(n); }
  uint32_t edge_target(velmora_routing::EdgeIdx e) const { return graph_->edge_target(e); }
  // Out-edge `e` with its end node as target.
  MergedEdge edge(velmora_routing::EdgeIdx e) const;
  // The same as the routing engine's decoded edge, every word included.
  velmora_routing::GraphEdge graph_edge(velmora_routing::EdgeIdx e) const;
  // The edges ending at `n`, each with its start node as target, in order
  // of their start node, then of their place among its out-edges.
  std::vector<MergedEdge> in_edges(uint32_t n) const;
  uint32_t in_degree(uint32_t n) const { return graph_->in_degree(n); }
  // Sorted ascending, without duplicates.
  std::span<const velmora_routing::OsmTriple> turn_bans() const { return graph_->turn_bans(); }
  bool is_turn_banned(int64_t from, int64_t via, int64_t to) const;

  // The graph as a corridor graph, shared read-only.
  const velmora_routing::CorridorGraph& corridor() const { return *graph_; }
  const std::shared_ptr<const velmora_routing::CorridorGraph>& corridor_handle() const { return graph_; }

 private:
  MergedCorridorGraph(std::shared_ptr<const velmora_routing::CorridorGraph> graph, std::vector<uint32_t> edge_extra_a,
                      std::vector<uint8_t> flag_bits)
      : graph_(std::move(graph)), edge_extra_a_(std::move(edge_extra_a)), flag_bits_(std::move(flag_bits)) {}

  std::shared_ptr<const velmora_routing::CorridorGraph> graph_;
  std::vector<uint32_t> edge_extra_a_;
  std::vector<uint8_t> flag_bits_;
};

// Joins the graphs in the given order; none when they hold no node.
common::Result<std::optional<MergedCorridorGraph>> merge_partition_graphs(
    std::span<const std::shared_ptr<const velmora_routing::MappedGraph>> graphs);

}  // namespace ostrane::routing
