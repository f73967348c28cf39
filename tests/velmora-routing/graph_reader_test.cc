// MappedGraph as its users see it: the in-memory builders against the
// writer's embedded sections, the main component and routability, lookups
// by OpenStreetMap id, edge sources and the grid.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <atomic>
#include <random>
#include <thread>

#include "graph_test_support.h"
#include "velmora-routing/graph_sections.h"

namespace velmora_routing {
namespace {

using ::testing::ElementsAre;
using test_support::edge_of;
using test_support::GraphSpec;
using test_support::GraphTest;
using test_support::node_at;

std::vector<InEdge> in_edges_of(const MappedGraph& g, NodeIdx n) {
  std::vector<InEdge> out;
  for (InEdge in : g.in_edges(n)) out.push_back(in);
  return out;
}

// A random multigraph with self-loops, duplicate edges, isolated nodes and
// one-way edges (so several strongly connected components): `nodes` nodes
// and `edges` edges, or (0) a random count up to 80 nodes and 3 edges per
// node.
GraphSpec random_graph(std::minstd_rand& rng, uint32_t version, uint32_t nodes = 0, uint32_t edges = 0) {
  GraphSpec g;
  g.version = version;
  const uint32_t n = nodes != 0 ? nodes : std::uniform_int_distribution<uint32_t>(0, 80)(rng);
  std::uniform_real_distribution<float> coord(0.0f, 0.05f);
  for (uint32_t i = 0; i < n; ++i) g.nodes.push_back(node_at(45 + coord(rng), 7 + coord(rng), OsmId(i % 13)));
  const uint32_t e = nodes != 0 ? edges : n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, 3 * n)(rng);
  std::uniform_int_distribution<uint32_t> pick(0, n == 0 ? 0 : n - 1);
  for (uint32_t i = 0; i < e; ++i) g.edges.push_back(edge_of(pick(rng), pick(rng)));
  return g;
}

// The builders must reproduce exactly what a file embeds: the same in-edge
// order and the same main component.
TEST_F(GraphTest, BuildersEqualEmbeddedSections) {
  std::minstd_rand rng;
  for (int round = 0; round < 60; ++round) {
    GraphSpec spec = random_graph(rng, 5);
    auto embedded = open_ok(write(spec, "embedded.bin"));
    spec.write_reverse_csr = false;
    auto built = open_ok(write(spec, "built.bin"));
    ASSERT_TRUE(embedded && built);
    ASSERT_TRUE(embedded->reverse_adjacency_in_file() && embedded->main_component_in_file());
    ASSERT_FALSE(built->reverse_adjacency_in_file() || built->main_component_in_file());
    EXPECT_EQ(built->main_component_size(), embedded->main_component_size()) << round;
    uint32_t entries = 0;
    for (NodeIdx n = 0; n < built->node_count(); ++n) {
      const std::vector<InEdge> in = in_edges_of(*built, n);
      ASSERT_EQ(in, in_edges_of(*embedded, n)) << "round " << round << " node " << n;
      ASSERT_EQ(built->in_main_component(n), embedded->in_main_component(n)) << round << " " << n;
      for (InEdge e : in) {
        EXPECT_EQ(built->edge_target(e.edge), n);
        EXPECT_EQ(built->edge_source(e.edge), e.source);
      }
      entries += uint32_t(in.size());
    }
    EXPECT_EQ(entries, built->edge_count());
  }
}

// The builders split over threads give what one thread gives, which is what
// the file embeds: a row filled by several threads comes back in source,
// then edge order, and the reaches run side by side reach the same nodes.
TEST_F(GraphTest, BuildersOnSeveralThreadsEqualEmbeddedSections) {
  std::minstd_rand rng(7);
  for (int round = 0; round < 10; ++round) {
    // Small graphs, then ones large enough for busy threads to hand work to
    // idle ones.
    const GraphSpec spec = round < 8 ? random_graph(rng, 5) : random_graph(rng, 5, 100'000, 250'000);
    auto g = open_ok(write(spec));
    ASSERT_TRUE(g && g->reverse_adjacency_in_file() && g->main_component_in_file());
    const uint32_t n = g->node_count();
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      const ReverseCsr r = graph_detail::build_reverse_adjacency_from_mmap(*g, threads);
      ASSERT_EQ(r.row_offsets.size(), size_t(n) + 1);
      ASSERT_EQ(r.entries.size(), g->edge_count());
      for (NodeIdx v = 0; v < n; ++v) {
        const std::vector<InEdge> row(r.entries.begin() + r.row_offsets[v], r.entries.begin() + r.row_offsets[v + 1]);
        ASSERT_EQ(row, in_edges_of(*g, v)) << "round " << round << ", " << threads << " threads, node " << v;
      }
      const graph_detail::MainComponent mc = graph_detail::compute_main_component_from_mmap(*g, threads);
      EXPECT_EQ(mc.size, g->main_component_size()) << round << ", " << threads << " threads";
      ASSERT_EQ(mc.member.size(), n);
      for (NodeIdx v = 0; v < n; ++v) {
        ASSERT_EQ(mc.member[v] == 1, g->in_main_component(v)) << round << ", " << threads << " threads, " << v;
      }
    }
  }
}

// Two nodes share the largest out-degree: the later one starts the search.
//
//   0 <-> 1, 0 -> 2          (out-degree of 0: 2)
//   3 <-> 4, 3 <-> 5         (out-degree of 3: 2, later: wins)
TEST_F(GraphTest, MainComponentStartsAtLaterOfEqualDegrees) {
  GraphSpec spec;
  spec.version = 3;
  for (int i = 0; i < 6; ++i) spec.nodes.push_back(node_at(1, 1 + 0.001f * i, 10 + i));
  spec.edges = {edge_of(0, 1), edge_of(0, 2), edge_of(1, 0), edge_of(3, 4), edge_of(3, 5), edge_of(4, 3), edge_of(5, 3)};
  auto g = open_ok(write(spec));
  ASSERT_TRUE(g);
  std::vector<bool> member;
  for (NodeIdx n = 0; n < 6; ++n) member.push_back(g->in_main_component(n));
  EXPECT_THAT(member, ElementsAre(false, false, false, true, true, true));
  EXPECT_THAT(lines().back(), ::testing::StartsWith(
                                  "INFO Main SCC: 3 nodes (50.0%), fwd-reach=3, bwd-reach=3, computed in "));
}

TEST_F(GraphTest, RoutableNodes) {
  struct Case {
    std::string name;
    GraphSpec spec;
    std::vector<bool> want;
  };
  GraphSpec lone;  // one node, no edges: the main component, but not routable
  lone.nodes = {node_at(1, 1, 1)};
  GraphSpec chain;  // 0 -> 1 -> 2, no cycle: the main component is node 1 alone
  chain.nodes = {node_at(1, 1, 1), node_at(1, 1.001f, 2), node_at(1, 1.002f, 3)};
  chain.edges = {edge_of(0, 1), edge_of(1, 2)};
  GraphSpec outside = test_support::small_graph(5);  // node 3 has an edge but lies outside
  const Case cases[] = {
      {"lone node", lone, {false}},
      {"chain", chain, {false, true, false}},
      {"outside the component", outside, {true, true, true, false}},
  };
  for (const Case& c : cases) {
    auto g = open_ok(write(c.spec));
    ASSERT_TRUE(g) << c.name;
    std::vector<bool> got;
    for (NodeIdx n = 0; n < g->node_count(); ++n) got.push_back(g->is_routable(n));
    EXPECT_EQ(got, c.want) << c.name;
  }
  GraphSpec empty;  // no nodes: the computed component is empty
  empty.version = 3;
  auto g = open_ok(write(empty));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->main_component_size(), 0u);
  EXPECT_EQ(g->find_routable_node_by_osm_id(0), std::nullopt);
  EXPECT_THAT(lines().back(),
              ::testing::StartsWith("INFO Main SCC: 0 nodes (0.0%), fwd-reach=0, bwd-reach=0, computed in "));
}

// Nodes 0..4 with ids 7, 7, 9, 7, 9; node 0 is outside the main component
// (0 -> 1 only), 1 <-> 2 <-> 3 form it, 4 is isolated.
TEST_F(GraphTest, LookupsByOsmId) {
  GraphSpec spec;
  spec.version = 7;
  const OsmId ids[] = {7, 7, 9, 7, 9};
  for (int i = 0; i < 5; ++i) spec.nodes.push_back(node_at(1, 1 + 0.001f * i, ids[i]));
  spec.edges = {edge_of(0, 1), edge_of(1, 2), edge_of(2, 1), edge_of(2, 3), edge_of(3, 2), edge_of(1, 3)};
  auto g = open_ok(write(spec));
  ASSERT_TRUE(g);
  struct Case {
    OsmId id;
    std::optional<NodeIdx> want;
  };
  for (const Case& c : {Case{7, 1}, Case{9, 2}, Case{8, std::nullopt}, Case{-7, std::nullopt}}) {
    EXPECT_EQ(g->find_routable_node_by_osm_id(c.id), c.want) << c.id;
  }
  // In-edges of 3, in order: (1, edge 2 -> ... ) sorted by source then edge.
  EXPECT_THAT(in_edges_of(*g, 3), ElementsAre(InEdge{1, 2}, InEdge{2, 4}));
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(3, 7), 2u);  // first entry whose source has id 7
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(3, 9), 4u);
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(3, 5), std::nullopt);
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(0, 7), std::nullopt);  // no in-edges at all
}

TEST_F(GraphTest, EdgeSourceSkipsEmptyRanges) {
  GraphSpec spec;
  for (int i = 0; i < 6; ++i) spec.nodes.push_back(node_at(1, 1 + 0.001f * i, i));
  // Nodes 0, 2 and 5 have no out-edges.
  spec.edges = {edge_of(1, 0), edge_of(1, 2), edge_of(3, 4), edge_of(4, 5), edge_of(4, 1)};
  auto g = open_ok(write(spec));
  ASSERT_TRUE(g);
  std::vector<NodeIdx> sources;
  for (EdgeIdx e = 0; e < g->edge_count(); ++e) sources.push_back(g->edge_source(e));
  EXPECT_THAT(sources, ElementsAre(1, 1, 3, 4, 4));
}

// Every node is listed once, in the cell its own position falls in.
TEST_F(GraphTest, GridCells) {
  GraphSpec spec;
  spec.cell_size_deg = 0.5f;
  spec.grid_min_lat_deg = 10.0f;
  spec.grid_min_lon_deg = 20.0f;
  spec.grid_rows = 2;
  spec.grid_cols = 3;
  spec.nodes = {node_at(10.9f, 21.2f, 0), node_at(10.1f, 20.1f, 1), node_at(10.6f, 21.1f, 2), node_at(10.2f, 20.3f, 3)};
  auto g = open_ok(write(spec));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->grid_rows(), 2u);
  ASSERT_EQ(g->grid_cols(), 3u);
  std::vector<NodeIdx> listed;
  for (int32_t r = 0; r < 2; ++r) {
    for (int32_t c = 0; c < 3; ++c) {
      for (NodeIdx n : g->cell_nodes({r, c})) {
        EXPECT_EQ(g->cell_of(g->node_lat_deg(n), g->node_lon_deg(n)), (GridCell{r, c})) << n;
        listed.push_back(n);
      }
    }
  }
  EXPECT_THAT(listed, ElementsAre(1, 3, 0, 2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lat, lon;
    std::optional<GridCell> want;
  };
  const Case cases[] = {
      {10.0, 20.0, GridCell{0, 0}}, {10.99, 21.49, GridCell{1, 2}}, {11.0, 20.0, std::nullopt},
      {9.99, 20.0, std::nullopt},   {10.0, 21.5, std::nullopt},     {nan, 20.0, std::nullopt},
      {10.0, inf, std::nullopt},    {-inf, 20.0, std::nullopt},     {1e300, 20.0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(g->cell_of(c.lat, c.lon), c.want) << c.lat << "," << c.lon;
}

// A graph large enough for the id index's radix sort: a ring of nodes (all
// routable) whose ids repeat and include negative ones.
TEST_F(GraphTest, LookupsByOsmIdOnALargeGraph) {
  const uint32_t n = 70'000;
  auto id_of = [](uint32_t i) { return OsmId(i * 7919u % 50'000u) - 25'000 + (OsmId(i % 3) << 40); };
  testing::GraphStreamSpec spec;
  spec.node_count = n;
  spec.edge_count = n;
  spec.grid_rows = spec.grid_cols = 1;
  auto writer = testing::GraphStreamWriter::create(path("large.bin"), spec);
  ASSERT_TRUE(writer.ok());
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE((*writer)->add_node(node_at(0, 0, id_of(i))).ok());
    ASSERT_TRUE((*writer)->add_edge(edge_of(i, (i + 1) % n)).ok());
  }
  ASSERT_TRUE((*writer)->finish().ok());
  auto g = open_ok(path("large.bin"));
  ASSERT_TRUE(g);
  for (uint32_t probe = 0; probe < n; probe += 331) {
    const OsmId id = id_of(probe);
    std::optional<NodeIdx> want;
    for (NodeIdx i = 0; i < n && !want; ++i) {
      if (id_of(i) == id) want = i;
    }
    ASSERT_EQ(g->find_routable_node_by_osm_id(id), want) << id;
  }
  EXPECT_EQ(g->find_routable_node_by_osm_id(-25'001), std::nullopt);
  EXPECT_EQ(g->find_routable_node_by_osm_id(OsmId(1) << 41), std::nullopt);
}

// Lookups run from many threads at once; the id index is built once.
TEST_F(GraphTest, ConcurrentLookups) {
  std::minstd_rand rng(7);
  GraphSpec spec = random_graph(rng, 7);
  while (spec.nodes.size() < 20) spec = random_graph(rng, 7);
  auto g = open_ok(write(spec));
  ASSERT_TRUE(g);
  std::vector<std::optional<NodeIdx>> want;
  for (OsmId id = 0; id < 13; ++id) {
    std::optional<NodeIdx> first;
    for (NodeIdx n = 0; n < g->node_count() && !first; ++n) {
      if (g->node_osm_id(n) == id && g->is_routable(n)) first = n;
    }
    want.push_back(first);
  }
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Half the threads build the index eagerly while the others look up.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 0) g->build_osm_id_index();
      for (OsmId id = 0; id < 13; ++id) {
        if (g->find_routable_node_by_osm_id(id) != want[size_t(id)]) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The graph manager builds the id index at load, off the request path; a
// lookup without that still builds it on first use.
TEST_F(GraphTest, OsmIdIndexIsBuiltEagerlyOrOnFirstLookup) {
  const std::string p = write(test_support::small_graph(7));
  auto eager = open_ok(p);
  ASSERT_TRUE(eager);
  EXPECT_FALSE(eager->osm_id_index_built());
  eager->build_osm_id_index();
  EXPECT_TRUE(eager->osm_id_index_built());
  eager->build_osm_id_index();
  EXPECT_EQ(eager->find_routable_node_by_osm_id(101), 1u);

  auto lazy = open_ok(p);
  ASSERT_TRUE(lazy);
  EXPECT_FALSE(lazy->osm_id_index_built());
  EXPECT_EQ(lazy->find_routable_node_by_osm_id(101), 1u);
  EXPECT_TRUE(lazy->osm_id_index_built());
}

}  // namespace
}  // namespace velmora_routing
