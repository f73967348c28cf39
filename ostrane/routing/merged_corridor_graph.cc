// Joining partition graphs into one merged corridor graph.
#include "ostrane/routing/merged_corridor_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace ostrane::routing {
namespace {

// What makes two stored edges the same road: the end nodes and every
// attribute except access and the elevation flag, with length and
// elevations in whole decimetres.
struct EdgeIdentity {
  uint32_t from = 0;
  uint32_t to = 0;
  int32_t length_dm = 0;
  uint16_t elevation_start_dm = 0;
  uint16_t elevation_end_dm = 0;
  bool toll = false;
  bool flag_bit1 = false;
  bool flag_bit2 = false;
  uint8_t maxspeed_kmh = 0;
  uint32_t edge_extra_a = 0;
  int16_t highway = -1;  // class code, -1 without a class
  int16_t country = -1;
  bool operator==(const EdgeIdentity&) const = default;
};

struct EdgeIdentityHash {
  size_t operator()(const EdgeIdentity& k) const {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint64_t v) {
      h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
      h *= 0x100000001b3ull;
    };
    mix(uint64_t(k.from) << 32 | k.to);
    mix(uint64_t(uint32_t(k.length_dm)) << 32 | uint64_t(k.elevation_start_dm) << 16 | k.elevation_end_dm);
    mix(uint64_t(k.edge_extra_a) << 32 | uint64_t(k.maxspeed_kmh) << 24 | uint64_t(k.toll) << 2 |
        uint64_t(k.flag_bit1) << 1 | uint64_t(k.flag_bit2));
    mix(uint64_t(uint16_t(k.highway)) << 16 | uint16_t(k.country));
    return size_t(h);
  }
};

// x * 10 rounded half away from zero; NaN gives 0, out of range saturates.
int32_t decimetres_i32(float x) {
  const float r = std::round(x * 10.0f);
  if (std::isnan(r)) return 0;
  if (r >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

uint16_t decimetres_u16(float x) {
  const float r = std::round(x * 10.0f);
  if (!(r > 0)) return 0;  // negative and NaN
  if (r >= 65535.0f) return 65535;
  return uint16_t(r);
}

MergedEdge merged_edge_of(const velmora_routing::GraphEdge& e, uint32_t target) {
  MergedEdge m;
  m.highway = e.highway;
  m.country = e.country;
  m.target = target;
  m.length_m = e.length_m;
  m.elevation_start_m = e.elevation_start_m;
  m.elevation_end_m = e.elevation_end_m;
  m.edge_extra_a = e.edge_extra_a;
  m.maxspeed_kmh = e.maxspeed_kmh;
  m.access = e.access;
  m.highway_code = e.highway ? e.highway_code : velmora_routing::no_road_class;
  m.country_code = e.country ? e.country_code : velmora_routing::no_country;
  m.toll = e.toll;
  m.flag_bit1 = e.flag_bit1;
  m.flag_bit2 = e.flag_bit2;
  m.has_elevation = e.has_elevation;
  return m;
}

}  // namespace

bool MergedCorridorGraph::is_turn_banned(int64_t from, int64_t via, int64_t to) const {
  return std::binary_search(turn_bans.begin(), turn_bans.end(), velmora_routing::OsmTriple{from, via, to});
}

std::optional<MergedCorridorGraph> merge_partition_graphs(
    std::span<const std::shared_ptr<const velmora_routing::MappedGraph>> graphs) {
  MergedCorridorGraph merged;
  size_t total_nodes = 0;
  size_t total_edges = 0;
  for (const auto& g : graphs) {
    total_nodes += g->node_count();
    total_edges += g->edge_count();
  }
  std::unordered_map<int64_t, uint32_t> index_of;
  index_of.reserve(total_nodes);
  merged.nodes.reserve(total_nodes);
  for (const auto& g : graphs) {
    for (velmora_routing::NodeIdx n = 0; n < g->node_count(); ++n) {
      const int64_t id = g->node_osm_id(n);
      if (index_of.try_emplace(id, uint32_t(merged.nodes.size())).second) {
        merged.nodes.push_back(MergedNode{id, g->node_lat_deg(n), g->node_lon_deg(n)});
      }
    }
  }
  if (merged.nodes.empty()) return std::nullopt;

  merged.out_edges.resize(merged.nodes.size());
  std::unordered_set<EdgeIdentity, EdgeIdentityHash> seen;
  seen.reserve(total_edges);
  for (const auto& g : graphs) {
    for (velmora_routing::NodeIdx u = 0; u < g->node_count(); ++u) {
      const uint32_t from = index_of.at(g->node_osm_id(u));
      for (const velmora_routing::EdgeIdx e : g->out_edges(u)) {
        const velmora_routing::GraphEdge edge = g->edge(e);
        const uint32_t to = index_of.at(g->node_osm_id(edge.target));
        EdgeIdentity key;
        key.from = from;
        key.to = to;
        key.length_dm = decimetres_i32(edge.length_m);
        key.elevation_start_dm = decimetres_u16(edge.elevation_start_m);
        key.elevation_end_dm = decimetres_u16(edge.elevation_end_m);
        key.toll = edge.toll;
        key.flag_bit1 = edge.flag_bit1;
        key.flag_bit2 = edge.flag_bit2;
        key.maxspeed_kmh = edge.maxspeed_kmh;
        key.edge_extra_a = edge.edge_extra_a;
        key.highway = edge.highway ? int16_t(edge.highway_code) : int16_t(-1);
        key.country = edge.country ? int16_t(edge.country_code) : int16_t(-1);
        if (!seen.insert(key).second) continue;
        merged.out_edges[from].push_back(merged_edge_of(edge, to));
      }
    }
  }

  merged.in_edges.resize(merged.nodes.size());
  merged.in_degree.assign(merged.nodes.size(), 0);
  for (uint32_t u = 0; u < merged.out_edges.size(); ++u) {
    for (const MergedEdge& e : merged.out_edges[u]) {
      ++merged.in_degree[e.target];
      MergedEdge back = e;
      back.target = u;
      merged.in_edges[e.target].push_back(back);
    }
  }

  for (const auto& g : graphs) {
    const std::span<const velmora_routing::OsmTriple> triples = g->osm_triples();
    merged.turn_bans.insert(merged.turn_bans.end(), triples.begin(), triples.end());
  }
  std::sort(merged.turn_bans.begin(), merged.turn_bans.end());
  merged.turn_bans.erase(std::unique(merged.turn_bans.begin(), merged.turn_bans.end()), merged.turn_bans.end());
  return merged;
}

}  // namespace ostrane::routing
