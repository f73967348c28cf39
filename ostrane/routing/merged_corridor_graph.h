// MergedCorridorGraph: an in-memory road graph joined from several
// partition graphs. Nodes are identified by OpenStreetMap id, so a boundary
// node stored by two partitions becomes one node (with the coordinates of
// the first partition); an edge stored by two partitions with the same
// attributes enters once. Reverse edges, in-degrees and the partitions'
// turn bans (sorted, without duplicates) are added.
//
// A plain value that owns all its data; it keeps no reference to the
// partition graphs. Safe to read from any thread once built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora-routing/constants.h"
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
// merged node index (the end node in out_edges, the start node in
// in_edges). The codes beside the texts let routing profiles price it.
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

struct MergedCorridorGraph {
  std::vector<MergedNode> nodes;  // in order of first appearance
  std::vector<std::vector<MergedEdge>> out_edges;
  std::vector<std::vector<MergedEdge>> in_edges;
  std::vector<uint32_t> in_degree;
  std::vector<velmora_routing::OsmTriple> turn_bans;  // sorted ascending, unique

  size_t node_count() const { return nodes.size(); }
  bool is_turn_banned(int64_t from, int64_t via, int64_t to) const;
  bool operator==(const MergedCorridorGraph&) const = default;
};

// Joins the graphs in the given order; none when they hold no node.
std::optional<MergedCorridorGraph> merge_partition_graphs(
    std::span<const std::shared_ptr<const velmora_routing::MappedGraph>> graphs);

}  // namespace ostrane::routing
