// Merged corridor graphs: nodes joined by OpenStreetMap id, boundary edges
// entered once, reverse edges and in-degrees, turn bans, and the partition
// files the graph manager skips or fails on, and the caller's stop.
#include "ostrane/routing/merged_corridor_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/graph_shorthand.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"

namespace ostrane::routing {
namespace {

// The out-edges of merged node `u` as values.
std::vector<MergedEdge> out_of(const MergedCorridorGraph& g, uint32_t u) {
  std::vector<MergedEdge> edges;
  for (const velmora_routing::EdgeIdx e : g.out_edges(u)) edges.push_back(g.edge(e));
  return edges;
}

using ostrane_test::edge_of;
using ostrane_test::node_at;
using velmora_routing::OsmTriple;
using velmora_routing::testing::EdgeSpec;
using velmora_routing::testing::GraphSpec;

class MergedCorridorGraphTest : public test_support::GraphManagerFixture {
 protected:
  CorridorPartition entry(const std::string& name) { return CorridorPartition{name, file(name), 0, 0, 0, 0}; }

  void write(const std::string& name, const GraphSpec& spec) {
    auto written = velmora_routing::testing::write_graph_file(file(name), spec);
    ASSERT_TRUE(written.ok()) << written.error().debug();
  }

  common::Result<std::optional<MergedCorridorGraph>> merge(std::vector<CorridorPartition> parts,
                                                            const velmora_routing::RoutingProfile* stopping = nullptr) {
    return run(FastRouteHandler(gm_.slot(), gm_.settings()).build_merged_corridor_graph(std::move(parts), stopping));
  }
};

TEST_F(MergedCorridorGraphTest, BoundaryNodesAndEdgesEnterOnce) {
  // West: 1 - 2 - 3, east: 3 - 4 with node 3 on the boundary (its stored
  // position differs slightly). The edge 2 -> 3 is stored by both; the
  // copy in the east has other access and elevation flag (not part of the
  // identity) and 3 -> 2 differs by a decimetre. Node 9 has no edges.
  GraphSpec west;
  west.nodes = {node_at(47, 8, 1), node_at(47, 8.001f, 2), node_at(47, 8.002f, 3)};
  west.edges = {edge_of(0, 1, 76), edge_of(1, 0, 76), edge_of(1, 2, 76), edge_of(2, 1, 76)};
  west.osm_triples = {{1, 2, 3}, {3, 2, 1}};
  GraphSpec east;
  east.nodes = {node_at(47.00001f, 8.00201f, 3), node_at(47, 8.003f, 4), node_at(47, 8.001f, 2), node_at(48, 9, 9)};
  EdgeSpec boundary = edge_of(2, 0, 76, 2);
  boundary.has_elevation = true;
  EdgeSpec back = edge_of(0, 2, 76.1f);
  back.maxspeed_kmh = 0;
  east.edges = {boundary, back, edge_of(0, 1, 76), edge_of(1, 0, 76)};
  east.osm_triples = {{4, 3, 2}, {1, 2, 3}};
  write("west.bin", west);
  write("east.bin", east);

  auto merged = merge({entry("west.bin"), entry("missing.bin"), entry("east.bin")});
  ASSERT_TRUE(merged.ok()) << merged.error().debug();
  ASSERT_TRUE(merged->has_value());
  const MergedCorridorGraph& g = **merged;
  ASSERT_EQ(g.node_count(), 5u);
  std::vector<int64_t> ids;
  for (uint32_t n = 0; n < g.node_count(); ++n) ids.push_back(g.osm_id(n));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 9}));
  EXPECT_EQ(g.node(2), (MergedNode{3, 47.0f, 8.002f}));  // first partition's position

  auto targets = [&g](uint32_t u) {
    std::vector<uint32_t> t;
    for (const MergedEdge& e : out_of(g, u)) t.push_back(e.target);
    return t;
  };
  EXPECT_EQ(targets(0), std::vector<uint32_t>{1});
  EXPECT_EQ(targets(1), (std::vector<uint32_t>{0, 2}));  // 2 -> 3 once, public access from the west
  EXPECT_EQ(out_of(g, 1)[1].access, 0);
  EXPECT_EQ(targets(2), (std::vector<uint32_t>{1, 1, 3}));  // 76.0 m and 76.1 m both stay
  EXPECT_FLOAT_EQ(out_of(g, 2)[1].length_m, 76.1f);
  EXPECT_EQ(targets(3), std::vector<uint32_t>{2});
  EXPECT_TRUE(out_of(g, 4).empty());
  EXPECT_EQ(out_of(g, 0)[0].highway, "residential");

  size_t edges = 0;
  for (uint32_t v = 0; v < g.node_count(); ++v) {
    EXPECT_EQ(g.in_degree(v), g.in_edges(v).size());
    edges += out_of(g, v).size();
    for (const MergedEdge& back_edge : g.in_edges(v)) {
      MergedEdge forward = back_edge;
      forward.target = v;
      const std::vector<MergedEdge> out = out_of(g, back_edge.target);
      EXPECT_NE(std::find(out.begin(), out.end(), forward), out.end());
    }
  }
  EXPECT_EQ(edges, 7u);
  EXPECT_EQ(g.in_degree(4), 0u);
  EXPECT_EQ(std::vector<OsmTriple>(g.turn_bans().begin(), g.turn_bans().end()),
            (std::vector<OsmTriple>{{1, 2, 3}, {3, 2, 1}, {4, 3, 2}}));
  EXPECT_TRUE(g.is_turn_banned(4, 3, 2));
  EXPECT_FALSE(g.is_turn_banned(2, 3, 4));
}

TEST_F(MergedCorridorGraphTest, EmptyMissingAndBrokenPartitions) {
  auto none = merge({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto missing = merge({entry("a.bin"), entry("b.bin")});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // A graph without nodes merges to nothing; one without restriction data
  // adds no bans.
  write("empty.bin", GraphSpec{});
  auto empty = merge({entry("empty.bin")});
  ASSERT_TRUE(empty.ok()) << empty.error().debug();
  EXPECT_FALSE(empty->has_value());
  test_support::write_chain_graph(file("chain.bin"), 3);
  auto chain = merge({entry("chain.bin")});
  ASSERT_TRUE(chain.ok());
  ASSERT_TRUE(chain->has_value());
  EXPECT_TRUE((*chain)->turn_bans().empty());

  // A file that exists but is no graph ends the merge with the cache's error.
  ASSERT_TRUE(routing_store::testing::write_text_file(file("bad.bin"), "not a graph").ok());
  auto bad = merge({entry("chain.bin"), entry("bad.bin")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what(), "Failed to open partition graph bad.bin");  // by its name, not the server's path
}

// A caller who left (its stop flag set) ends a merge with the searches'
// stopped error before the next partition is read; a route's wide buffers
// merge through here.
TEST_F(MergedCorridorGraphTest, AStopEndsTheMergeBeforeTheNextPartition) {
  test_support::write_chain_graph(file("chain.bin"), 3);
  auto profile = velmora_routing::RoutingProfile::by_name_with_config("car-fast", velmora_routing::EvConfig{});
  std::atomic<bool> stop{true};
  profile.set_stop_flag(&stop);
  auto stopped = merge({entry("chain.bin")}, &profile);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().what(), velmora_routing::RouteFindError::stopped().text());
  EXPECT_FALSE(gm_.slot().partition_cache_contains(file("chain.bin")));
  stop = false;
  auto merged = merge({entry("chain.bin")}, &profile);
  ASSERT_TRUE(merged.ok()) << merged.error().debug();
  EXPECT_TRUE(merged->has_value());
}

TEST(MergedEdgeIdentity, LengthsRoundHalfAwayFromZeroToDecimetres) {
  ostrane_test::TempDir dir;
  // 10.04 and 10.049 both round to 100 dm: one edge. 10.05 rounds to 101.
  GraphSpec a;
  a.version = 7;
  a.nodes = {node_at(47, 8, 1), node_at(47, 8.001f, 2)};
  a.long_lengths_m = {10.04f, 10.049f, 10.05f};
  for (uint16_t i = 0; i < 3; ++i) {
    EdgeSpec e = edge_of(0, 1, 0);
    e.long_length_index = i;
    a.edges.push_back(e);
  }
  a.edges.push_back(edge_of(1, 0, 10));
  auto graph = ostrane_test::open_graph(dir, a);
  ASSERT_NE(graph, nullptr);
  std::vector<std::shared_ptr<const velmora_routing::MappedGraph>> graphs = {graph};
  auto merged = merge_partition_graphs(graphs);
  ASSERT_TRUE(merged.ok() && merged->has_value());
  const std::vector<MergedEdge> out = out_of(**merged, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].length_m, 10.04f);
  EXPECT_FLOAT_EQ(out[1].length_m, 10.05f);
}

}  // namespace
}  // namespace ostrane::routing
