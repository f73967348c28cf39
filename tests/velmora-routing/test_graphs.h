// Test helpers for the route searches: the same graph as a corridor graph,
// random graphs, and plain Dijkstra oracles over nodes and over turn states
// (small graphs are written and opened with tests/support/graph_shorthand.h).
//
// The oracles re-implement the cost rules from their definitions (access
// classes, islands, turn costs, restrictions) rather than calling the
// searches' helpers, so a fault in those helpers shows up as a mismatch;
// only the great-circle geometry is shared.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/graph_shorthand.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace velmora_routing::test_graphs {

using testing::EdgeSpec;
using testing::GraphSpec;
using testing::NodeSpec;

using ostrane_test::edge_of;
using ostrane_test::node_at;
using ostrane_test::open_graph;
using ostrane_test::TempDir;

// A corridor graph from per-node lists of edges (node i has osm_ids[i],
// lats[i], lons[i] and the edges of adjacency[i]); fails the test when the
// lists are refused.
inline CorridorGraph corridor_from_lists(const std::vector<OsmId>& osm_ids,
                                         const std::vector<float>& lats,
                                         const std::vector<float>& lons,
                                         const std::vector<std::vector<GraphEdge>>& adjacency,
                                         std::vector<OsmTriple> turn_bans) {
  CorridorGraphArrays arrays;
  for (size_t n = 0; n < osm_ids.size(); ++n) {
    arrays.add_node(osm_ids[n], lats[n], lons[n]);
    for (const GraphEdge& edge : adjacency[n]) arrays.add_edge(edge);
  }
  arrays.turn_bans = std::move(turn_bans);
  common::Result<CorridorGraph> graph = CorridorGraph::build(std::move(arrays));
  EXPECT_TRUE(graph.ok()) << (graph.ok() ? "" : graph.error().debug());
  return std::move(graph).value();
}

// The same road network as a corridor graph: node i is node i, the
// adjacency is the decoded out-edges, the turn bans are the graph's triples.
inline CorridorGraph corridor_of(const MappedGraph& g) {
  CorridorGraphArrays arrays;
  for (NodeIdx n = 0; n < g.node_count(); ++n) {
    arrays.add_node(g.node_osm_id(n), g.node_lat_deg(n), g.node_lon_deg(n));
    for (EdgeIdx e : g.out_edges(n)) arrays.add_edge(g.edge(e));
  }
  arrays.turn_bans.assign(g.osm_triples().begin(), g.osm_triples().end());
  common::Result<CorridorGraph> graph = CorridorGraph::build(std::move(arrays));
  EXPECT_TRUE(graph.ok()) << (graph.ok() ? "" : graph.error().debug());
  return std::move(graph).value();
}

inline double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  return HaversineFrom(lat1, lon1).distance_m(lat2, lon2);
}

// A random network in a box of about 2 km: every edge at least 1.05 times
// the great-circle distance of its ends (so the lower bounds stay exact
// lower bounds), mixed road classes, speed limits, small slopes, a few
// toll edges in two countries, restricted-access edges, parallel edges and
// duplicate OpenStreetMap ids.
struct RandomGraphOptions {
  uint32_t nodes = 60;
  uint32_t edges = 180;
  bool access_classes = true;
  uint32_t restriction_pairs = 0;
  uint32_t restriction_triples = 0;
};

inline GraphSpec random_graph(std::mt19937& rng, const RandomGraphOptions& o) {
  GraphSpec spec;
  spec.version = 5;
  std::uniform_real_distribution<float> jitter(0.0f, 0.02f);
  for (uint32_t i = 0; i < o.nodes; ++i) {
    // Every tenth node repeats the id of the one before (duplicate ids).
    const OsmId id = (i % 10 == 9) ? 1000 + i - 1 : 1000 + i;
    spec.nodes.push_back(node_at(42.5f + jitter(rng), 1.5f + jitter(rng), id));
  }
  std::uniform_int_distribution<uint32_t> pick(0, o.nodes - 1);
  std::uniform_real_distribution<double> stretch(1.05, 2.0);
  std::uniform_int_distribution<int> percent(0, 99);
  auto add_edge = [&](NodeIdx a, NodeIdx b) {
    const NodeSpec &na = spec.nodes[a], &nb = spec.nodes[b];
    const double d = haversine_m(na.lat_deg, na.lon_deg, nb.lat_deg, nb.lon_deg);
    EdgeSpec e = edge_of(a, b, float(std::ceil((d * stretch(rng) + 1.0) * 10.0) / 10.0));
    e.highway_code = uint8_t(percent(rng) % 15);  // 14: no class
    e.maxspeed_kmh = percent(rng) < 30 ? uint8_t(10 * (1 + percent(rng) % 13)) : 0;
    e.country_code = percent(rng) < 50 ? 5 : 3;  // DE or CH
    e.toll = percent(rng) < 8;
    if (percent(rng) < 40) {
      e.has_elevation = true;
      e.elevation_start_m = 100.0f;
      e.elevation_end_m = 100.0f + float(percent(rng) - 50) * 0.0004f * e.length_m;
    }
    if (o.access_classes) {
      const int r = percent(rng);
      e.access = r < 80 ? 0 : uint8_t(1 + r % 7);
    }
    spec.edges.push_back(e);
  };
  // A ring keeps most nodes connected; the rest is random.
  for (uint32_t i = 0; i < o.nodes && spec.edges.size() < o.edges; ++i) add_edge(i, (i + 1) % o.nodes);
  while (spec.edges.size() < o.edges) {
    const NodeIdx a = pick(rng), b = pick(rng);
    if (a == b) continue;
    add_edge(a, b);
    if (percent(rng) < 10 && spec.edges.size() < o.edges) add_edge(a, b);  // parallel
  }
  // Restrictions between edges that meet at a node. Edge indices in the file
  // follow a stable grouping by source, which the pairs must use.
  std::vector<size_t> order(spec.edges.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return spec.edges[x].source < spec.edges[y].source; });
  std::vector<EdgeIdx> file_index(spec.edges.size());
  for (size_t pos = 0; pos < order.size(); ++pos) file_index[order[pos]] = EdgeIdx(pos);
  std::uniform_int_distribution<size_t> pick_edge(0, spec.edges.size() - 1);
  for (uint32_t tries = 0; spec.restriction_pairs.size() < o.restriction_pairs && tries < 100000; ++tries) {
    const size_t a = pick_edge(rng), b = pick_edge(rng);
    if (spec.edges[a].target != spec.edges[b].source) continue;
    spec.restriction_pairs.push_back({file_index[a], file_index[b]});
  }
  for (uint32_t tries = 0; spec.osm_triples.size() < o.restriction_triples && tries < 100000; ++tries) {
    const size_t a = pick_edge(rng), b = pick_edge(rng);
    if (spec.edges[a].target != spec.edges[b].source) continue;
    spec.osm_triples.push_back({spec.nodes[spec.edges[a].source].osm_id,
                                spec.nodes[spec.edges[b].source].osm_id,
                                spec.nodes[spec.edges[b].target].osm_id});
  }
  return spec;
}

// ---- Oracles -----------------------------------------------------------

// Nodes reachable from `start` over access 1..4 edges, cut at 10,000.
inline std::set<NodeIdx> oracle_island(const MappedGraph& g, NodeIdx start) {
  std::set<NodeIdx> island{start};
  std::vector<NodeIdx> stack{start};
  while (!stack.empty() && island.size() < 10000) {
    const NodeIdx u = stack.back();
    stack.pop_back();
    for (EdgeIdx e : g.out_edges(u)) {
      const GraphEdge ge = g.edge(e);
      if (ge.access >= 1 && ge.access <= 4 && island.insert(ge.target).second) {
        stack.push_back(ge.target);
        if (island.size() >= 10000) return island;
      }
    }
  }
  return island;
}

// Cost of the edge under the profile and the access rule; nullopt when
// excluded. The penalty is kept apart so callers add it last.
struct OracleStep {
  double cost;
  double penalty;
};
inline std::optional<OracleStep> oracle_step(const MappedGraph& g, const RoutingProfile& p,
                                             const std::set<NodeIdx>& si,
                                             const std::set<NodeIdx>& ei, NodeIdx from,
                                             const GraphEdge& e) {
  const float c = p.compute_cost_inline(e.highway, e.maxspeed_kmh, e.toll, e.country, e.length_m,
                                        e.elevation_start_m, e.elevation_end_m, e.has_elevation);
  if (!(c < 3.4028235e38f)) return std::nullopt;
  const bool terminus = si.count(from) || si.count(e.target) || ei.count(from) || ei.count(e.target);
  switch (e.access) {
    case 0: return OracleStep{c, 0.0};
    case 1: case 2: case 3: return OracleStep{c, terminus ? 0.0 : 9.0 * double(c)};
    case 4: if (terminus) return OracleStep{c, 0.0}; return std::nullopt;
    default: return std::nullopt;
  }
}

// Plain Dijkstra over nodes; nullopt when `end` is unreachable.
inline std::optional<double> dijkstra_cost(const MappedGraph& g, const RoutingProfile& p,
                                           NodeIdx start, NodeIdx end) {
  const auto si = oracle_island(g, start), ei = oracle_island(g, end);
  std::vector<double> dist(g.node_count(), INFINITY);
  using Item = std::pair<double, NodeIdx>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
  dist[start] = 0;
  q.push({0, start});
  while (!q.empty()) {
    auto [d, u] = q.top();
    q.pop();
    if (d > dist[u]) continue;
    if (u == end) return d;
    for (EdgeIdx e : g.out_edges(u)) {
      const GraphEdge ge = g.edge(e);
      auto s = oracle_step(g, p, si, ei, u, ge);
      if (!s) continue;
      const double nd = (d + s->cost) + s->penalty;
      if (nd < dist[ge.target]) {
        dist[ge.target] = nd;
        q.push({nd, ge.target});
      }
    }
  }
  return std::nullopt;
}

// Dijkstra over the turn states of a restricted graph: (node, arriving edge)
// with pairs, turn costs and triples when the graph has pairs; (node,
// previous id) with triples only. The first turn from the start obeys the
// approach as the router's definition says.
inline std::optional<double> state_dijkstra_cost(const MappedGraph& g, const RoutingProfile& p,
                                                 NodeIdx start, NodeIdx end,
                                                 std::optional<OsmId> approach) {
  const auto si = oracle_island(g, start), ei = oracle_island(g, end);
  const bool by_edge = !g.restriction_pairs().empty();
  auto source_of = [&](EdgeIdx e) { return g.edge_source(e); };
  // State: (node, key) where key is the arriving edge or the previous id;
  // `none` is the start without one.
  const int64_t none = std::numeric_limits<int64_t>::min();
  std::map<std::pair<NodeIdx, int64_t>, double> dist;
  using Item = std::tuple<double, NodeIdx, int64_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
  int64_t start_key = none;
  if (by_edge && approach) {
    if (auto a = g.incoming_edge_idx_from_source_osm(start, *approach)) start_key = *a;
  } else if (!by_edge && approach) {
    start_key = *approach;
  }
  dist[{start, start_key}] = 0;
  q.push({0, start, start_key});
  while (!q.empty()) {
    auto [d, u, key] = q.top();
    q.pop();
    if (d > dist[{u, key}]) continue;
    if (u == end) return d;
    const uint32_t out_degree = g.out_edges(u).size();
    for (EdgeIdx e : g.out_edges(u)) {
      const GraphEdge ge = g.edge(e);
      const NodeIdx v = ge.target;
      double turn = 0;
      if (by_edge) {
        if (key != none) {
          const NodeIdx from = source_of(EdgeIdx(key));
          if (g.is_restricted_pair(EdgeIdx(key), e)) continue;
          if (g.is_restricted_triple(g.node_osm_id(from), g.node_osm_id(u), g.node_osm_id(v))) continue;
          if (out_degree >= 3) {
            const double b1 = initial_bearing_deg(g.node_lat_deg(from), g.node_lon_deg(from),
                                          g.node_lat_deg(u), g.node_lon_deg(u));
            const double b2 = initial_bearing_deg(g.node_lat_deg(u), g.node_lon_deg(u), g.node_lat_deg(v),
                                          g.node_lon_deg(v));
            double angle = std::fmod(std::fabs(b1 - b2), 360.0);
            if (angle > 180) angle = 360 - angle;
            if (angle > 150) turn = 500;
          }
        } else if (approach &&
                   g.is_restricted_triple(*approach, g.node_osm_id(u), g.node_osm_id(v))) {
          continue;
        }
      } else if (key != none && g.is_restricted_triple(key, g.node_osm_id(u), g.node_osm_id(v))) {
        continue;
      }
      auto s = oracle_step(g, p, si, ei, u, ge);
      if (!s) continue;
      const double nd = ((d + s->cost) + turn) + s->penalty;
      const int64_t next_key = by_edge ? int64_t(e) : g.node_osm_id(u);
      auto it = dist.find({v, next_key});
      if (it == dist.end() || nd < it->second) {
        dist[{v, next_key}] = nd;
        q.push({nd, v, next_key});
      }
    }
  }
  return std::nullopt;
}

}  // namespace velmora_routing::test_graphs
