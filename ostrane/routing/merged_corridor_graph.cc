// Joining partition graphs into one merged corridor graph.
#include "ostrane/routing/merged_corridor_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrane::routing {
namespace {

using velmora_routing::EdgeIdx;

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

// The identity of a decoded edge from merged node `from` to `to`.
EdgeIdentity identity_of(const velmora_routing::GraphEdge& edge, uint32_t from, uint32_t to) {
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
  return key;
}

constexpr uint32_t no_edge = std::numeric_limits<uint32_t>::max();

// An edge the merge keeps: where it is stored and the edge kept before it
// from the same merged node (a chain the duplicate test walks).
struct KeptEdge {
  uint32_t from;
  uint32_t to;
  uint32_t previous_same_from;
  velmora_routing::EdgeIdx source_edge;
  uint32_t source_graph;
};

// Writes the priced attributes of `edge` into edge slot `e` of the arrays.
void put_edge(MergedGraphArrays& a, size_t e, const velmora_routing::GraphEdge& edge, uint32_t to) {
  velmora_routing::CorridorGraphArrays& c = a.corridor;
  c.head[e] = to;
  c.length_m[e] = edge.length_m;
  c.elevation_start_m[e] = edge.elevation_start_m;
  c.elevation_end_m[e] = edge.elevation_end_m;
  c.highway_code[e] = edge.highway ? edge.highway_code : velmora_routing::no_road_class;
  c.maxspeed_kmh[e] = edge.maxspeed_kmh;
  c.country_code[e] = edge.country ? edge.country_code : velmora_routing::no_country;
  c.access[e] = edge.access;
  c.toll[e] = edge.toll ? 1 : 0;
  c.has_elevation[e] = edge.has_elevation ? 1 : 0;
  a.edge_extra_a[e] = edge.edge_extra_a;
  a.flag_bits[e] = MergedGraphArrays::flag_bits_of(edge.flag_bit1, edge.flag_bit2);
}

void size_edge_arrays(MergedGraphArrays& a, size_t m) {
  velmora_routing::CorridorGraphArrays& c = a.corridor;
  c.head.resize(m);
  c.length_m.resize(m);
  c.elevation_start_m.resize(m);
  c.elevation_end_m.resize(m);
  c.highway_code.resize(m);
  c.maxspeed_kmh.resize(m);
  c.country_code.resize(m);
  c.access.resize(m);
  c.toll.resize(m);
  c.has_elevation.resize(m);
  a.edge_extra_a.resize(m);
  a.flag_bits.resize(m);
}

using PartitionGraphs = std::span<const std::shared_ptr<const velmora_routing::MappedGraph>>;

// The node union in visiting order, appended to the node arrays of `c`;
// returns, per graph, the merged index of each of its nodes.
std::vector<std::vector<uint32_t>> unite_nodes(PartitionGraphs graphs, size_t total_nodes,
                                               velmora_routing::CorridorGraphArrays& c) {
  c.osm_ids.reserve(total_nodes);
  c.lats.reserve(total_nodes);
  c.lons.reserve(total_nodes);
  std::unordered_map<int64_t, uint32_t> index_of;
  index_of.reserve(total_nodes);
  std::vector<std::vector<uint32_t>> merged_of(graphs.size());
  for (size_t k = 0; k < graphs.size(); ++k) {
    const velmora_routing::MappedGraph& g = *graphs[k];
    merged_of[k].resize(g.node_count());
    for (velmora_routing::NodeIdx n = 0; n < g.node_count(); ++n) {
      const int64_t id = g.node_osm_id(n);
      const auto [it, added] = index_of.try_emplace(id, uint32_t(c.osm_ids.size()));
      if (added) {
        c.osm_ids.push_back(id);
        c.lats.push_back(g.node_lat_deg(n));
        c.lons.push_back(g.node_lon_deg(n));
      }
      merged_of[k][n] = it->second;
    }
  }
  return merged_of;
}

// The edges the merge keeps, in visiting order, and per merged node n the
// count of those that start at it in `first_out[n + 1]` (`first_out[0]` 0).
struct EdgeUnion {
  std::vector<KeptEdge> kept;
  std::vector<EdgeIdx> first_out;
};

// The edge union in visiting order. A duplicate has the same start node, so
// it is looked for only among the edges kept from that node.
EdgeUnion unite_edges(PartitionGraphs graphs, const std::vector<std::vector<uint32_t>>& merged_of,
                      size_t node_count, size_t total_edges) {
  EdgeUnion united;
  std::vector<KeptEdge>& kept = united.kept;
  kept.reserve(total_edges);
  united.first_out.assign(node_count + 1, 0);
  std::vector<uint32_t> last_kept_from(node_count, no_edge);
  for (size_t k = 0; k < graphs.size(); ++k) {
    const velmora_routing::MappedGraph& g = *graphs[k];
    for (velmora_routing::NodeIdx u = 0; u < g.node_count(); ++u) {
      const uint32_t from = merged_of[k][u];
      for (const velmora_routing::EdgeIdx e : g.out_edges(u)) {
        const velmora_routing::GraphEdge edge = g.edge(e);
        const uint32_t to = merged_of[k][edge.target];
        std::optional<EdgeIdentity> key;
        bool duplicate = false;
        for (uint32_t p = last_kept_from[from]; p != no_edge && !duplicate; p = kept[p].previous_same_from) {
          if (kept[p].to != to) continue;
          if (!key) key = identity_of(edge, from, to);
          duplicate = identity_of(graphs[kept[p].source_graph]->edge(kept[p].source_edge), from, to) == *key;
        }
        if (duplicate) continue;
        kept.push_back(KeptEdge{from, to, last_kept_from[from], e, uint32_t(k)});
        last_kept_from[from] = uint32_t(kept.size() - 1);
        ++united.first_out[from + 1];
      }
    }
  }
  return united;
}

// Writes the kept edges into the edge arrays of `a`, grouped by start node,
// each node's in the order kept.
void lay_out_edges(PartitionGraphs graphs, EdgeUnion united, MergedGraphArrays& a) {
  std::vector<EdgeIdx>& first_out = united.first_out;
  const size_t node_count = first_out.size() - 1;
  for (size_t n = 0; n < node_count; ++n) first_out[n + 1] += first_out[n];
  size_edge_arrays(a, united.kept.size());
  std::vector<EdgeIdx> next(first_out.begin(), first_out.end() - 1);
  for (const KeptEdge& k : united.kept) {
    put_edge(a, next[k.from]++, graphs[k.source_graph]->edge(k.source_edge), k.to);
  }
  a.corridor.first_out = std::move(first_out);
}

// Every graph's turn bans into `c`, sorted, each once.
void unite_turn_bans(PartitionGraphs graphs, velmora_routing::CorridorGraphArrays& c) {
  for (const auto& g : graphs) {
    const std::span<const velmora_routing::OsmTriple> triples = g->osm_triples();
    c.turn_bans.insert(c.turn_bans.end(), triples.begin(), triples.end());
  }
  std::sort(c.turn_bans.begin(), c.turn_bans.end());
  c.turn_bans.erase(std::unique(c.turn_bans.begin(), c.turn_bans.end()), c.turn_bans.end());
}

}  // namespace

common::Result<MergedCorridorGraph> MergedCorridorGraph::build(MergedGraphArrays arrays) {
  const size_t m = arrays.corridor.head.size();
  if (arrays.edge_extra_a.size() != m || arrays.flag_bits.size() != m) {
    return common::Error("Corridor graph malformed: carried-through words for " +
                         std::to_string(arrays.edge_extra_a.size()) + " edges, flags for " +
                         std::to_string(arrays.flag_bits.size()) + ", but " + std::to_string(m) + " edges");
  }
  common::Result<velmora_routing::CorridorGraph> graph =
      velmora_routing::CorridorGraph::build(std::move(arrays.corridor));
  if (!graph) return std::move(graph).error();
  return MergedCorridorGraph(std::make_shared<const velmora_routing::CorridorGraph>(std::move(graph).value()),
                             std::move(arrays.edge_extra_a), std::move(arrays.flag_bits));
}

velmora_routing::GraphEdge MergedCorridorGraph::graph_edge(velmora_routing::EdgeIdx e) const {
  velmora_routing::GraphEdge g = graph_->edge(e);
  g.edge_extra_a = edge_extra_a_[e];
  g.flag_bit1 = (flag_bits_[e] & 1) != 0;
  g.flag_bit2 = (flag_bits_[e] & 2) != 0;
  return g;
}

MergedEdge MergedCorridorGraph::edge(velmora_routing::EdgeIdx e) const {
  const velmora_routing::GraphEdge g = graph_edge(e);
  MergedEdge m;
  m.highway = g.highway;
  m.country = g.country;
  m.target = g.target;
  m.length_m = g.length_m;
  m.elevation_start_m = g.elevation_start_m;
  m.elevation_end_m = g.elevation_end_m;
  m.edge_extra_a = g.edge_extra_a;
  m.maxspeed_kmh = g.maxspeed_kmh;
  m.access = g.access;
  m.highway_code = g.highway_code;
  m.country_code = g.country_code;
  m.toll = g.toll;
  m.flag_bit1 = g.flag_bit1;
  m.flag_bit2 = g.flag_bit2;
  m.has_elevation = g.has_elevation;
  return m;
}

std::vector<MergedEdge> MergedCorridorGraph::in_edges(uint32_t n) const {
  std::vector<MergedEdge> edges;
  for (const velmora_routing::EdgeIdx i : graph_->in_edges(n)) {
    MergedEdge back = edge(graph_->in_edge_id(i));
    back.target = graph_->in_edge_source(i);
    edges.push_back(back);
  }
  return edges;
}

bool MergedCorridorGraph::is_turn_banned(int64_t from, int64_t via, int64_t to) const {
  const std::span<const velmora_routing::OsmTriple> bans = turn_bans();
  return std::binary_search(bans.begin(), bans.end(), velmora_routing::OsmTriple{from, via, to});
}

common::Result<std::optional<MergedCorridorGraph>> merge_partition_graphs(
    std::span<const std::shared_ptr<const velmora_routing::MappedGraph>> graphs) {
  size_t total_nodes = 0;
  size_t total_edges = 0;
  for (const auto& g : graphs) {
    total_nodes += g->node_count();
    total_edges += g->edge_count();
  }
  MergedGraphArrays arrays;
  const std::vector<std::vector<uint32_t>> merged_of = unite_nodes(graphs, total_nodes, arrays.corridor);
  if (arrays.corridor.osm_ids.empty()) return std::optional<MergedCorridorGraph>();
  const size_t node_count = arrays.corridor.osm_ids.size();
  lay_out_edges(graphs, unite_edges(graphs, merged_of, node_count, total_edges), arrays);
  unite_turn_bans(graphs, arrays.corridor);

  common::Result<MergedCorridorGraph> built = MergedCorridorGraph::build(std::move(arrays));
  if (!built) return std::move(built).error();
  return std::optional<MergedCorridorGraph>(std::move(built).value());
}

}  // namespace ostrane::routing
