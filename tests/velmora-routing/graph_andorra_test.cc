// The real Andorra graphs: the version 5 file with embedded sections and
// restrictions, and the version 2 file from which the reader builds both.
#include <gmock/gmock.h>

#include "graph_test_support.h"
#include "tests/support/map_data.h"

namespace velmora_routing {
namespace {

using test_support::GraphTest;

TEST_F(GraphTest, AndorraVersionsAgree) {
  const std::string missing = ostrane_test::missing_map_data({"andorra-v5.bin", "andorra-v2.bin"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string v5_path = ostrane_test::map_data_file("andorra-v5.bin");
  const std::string v2_path = ostrane_test::map_data_file("andorra-v2.bin");
  auto v5 = open_ok(v5_path);
  ASSERT_TRUE(v5);
  EXPECT_EQ(lines().front(),
            "INFO Opened graph: 33854 nodes, 61609 edges, 20x32 grid, 52 restriction pairs, 52 OSM "
            "triples, 2.2 MB");
  auto v2 = open_ok(v2_path);
  ASSERT_TRUE(v2);

  for (const MappedGraph* g : {v5.get(), v2.get()}) {
    EXPECT_EQ(g->node_count(), 33854u);
    EXPECT_EQ(g->edge_count(), 61609u);
  }
  EXPECT_EQ(v5->restriction_pairs().size(), 52u);
  EXPECT_EQ(v5->osm_triples().size(), 52u);
  EXPECT_TRUE(v5->reverse_adjacency_in_file() && v5->main_component_in_file());
  EXPECT_FALSE(v2->reverse_adjacency_in_file() || v2->main_component_in_file());
  EXPECT_TRUE(v2->restriction_pairs().empty());

  EXPECT_EQ(v5->main_component_size(), v2->main_component_size());
  for (NodeIdx n = 0; n < v5->node_count(); ++n) {
    ASSERT_EQ(v5->node_osm_id(n), v2->node_osm_id(n)) << n;
    ASSERT_EQ(v5->in_main_component(n), v2->in_main_component(n)) << n;
    const auto a = v5->in_edges(n);
    const auto b = v2->in_edges(n);
    ASSERT_EQ(a.size(), b.size()) << n;
    for (uint32_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << n;
  }
  for (EdgeIdx e = 0; e < v5->edge_count(); ++e) ASSERT_EQ(v5->edge(e), v2->edge(e)) << e;
  // Every restriction pair names two edges of the graph.
  for (const RestrictionPair& p : v5->restriction_pairs()) {
    EXPECT_LT(p.from_edge, v5->edge_count());
    EXPECT_LT(p.to_edge, v5->edge_count());
  }
  // Looking a node up by its own id finds it (or an earlier routable twin).
  for (NodeIdx n = 0; n < v5->node_count(); n += 97) {
    if (!v5->is_routable(n)) continue;
    auto found = v5->find_routable_node_by_osm_id(v5->node_osm_id(n));
    ASSERT_TRUE(found.has_value());
    EXPECT_LE(*found, n);
    EXPECT_EQ(v5->node_osm_id(*found), v5->node_osm_id(n));
  }
}

}  // namespace
}  // namespace velmora_routing
