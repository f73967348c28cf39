#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "graph_test_support.h"
#include "tests/support/map_data.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_spatial.h"

namespace velmora_routing {
namespace {

using test_support::edge_of;
using test_support::EdgeSpec;
using test_support::GraphSpec;

class SpatialTest : public test_support::GraphTest {
 protected:
  std::shared_ptr<const MappedGraph> open(const GraphSpec& spec) {
    return open_ok(write(spec, "g" + std::to_string(files_++) + ".bin"));
  }

  int files_ = 0;
};

// Independent haversine for the oracle (metres).
double distance_m(double lat1, double lon1, double lat2, double lon2) {
  const double r = M_PI / 180.0;
  const double a = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
                   std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
  return 2 * 6'371'000.0 * std::asin(std::sqrt(a));
}

// Edges both ways, so that both nodes are in one strongly connected component.
void link_both_ways(GraphSpec& spec, NodeIdx a, NodeIdx b) {
  spec.edges.push_back(edge_of(a, b, 1));
  spec.edges.push_back(edge_of(b, a, 1));
}

// Two nodes linked both ways on an explicitly placed grid.
GraphSpec two_nodes_on_grid(float cell_size_deg, double min_lat, double min_lon, uint32_t rows,
                            uint32_t cols, test_support::NodeSpec a, test_support::NodeSpec b) {
  GraphSpec spec;
  spec.cell_size_deg = cell_size_deg;
  spec.grid_min_lat_deg = float(min_lat);
  spec.grid_min_lon_deg = float(min_lon);
  spec.grid_rows = rows;
  spec.grid_cols = cols;
  spec.nodes = {a, b};
  link_both_ways(spec, 0, 1);
  return spec;
}

// Metres per degree of latitude (and of longitude at the equator).
constexpr double m_per_deg = 6'371'000.0 * M_PI / 180.0;

// Checks the three-filter find_nearest and find_within at one position
// against a scan of every node.
void expect_agrees_with_scan(const MappedGraph& graph, double lat, double lon, double radius_m) {
  const bool inside = graph.cell_of(lat, lon).has_value();
  const struct {
    const char* name;
    NodeFilter filter;
  } filters[] = {{"routable", &accept_routable},
                 {"departing", &accept_departing},
                 {"through", &accept_through}};
  for (const auto& f : filters) {
    SCOPED_TRACE(f.name);
    std::vector<NodeDistance> candidates;
    for (NodeIdx node = 0; node < graph.node_count(); ++node) {
      const double d = distance_m(lat, lon, graph.node_lat_deg(node), graph.node_lon_deg(node));
      if (f.filter(graph, node) && d <= radius_m) candidates.push_back({node, d});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.distance_m < b.distance_m; });
    const auto nearest = find_nearest(graph, f.filter, lat, lon, radius_m);
    if (!inside || candidates.empty()) {
      EXPECT_FALSE(nearest.has_value());
      continue;
    }
    ASSERT_TRUE(nearest.has_value());
    EXPECT_NEAR(nearest->distance_m, candidates[0].distance_m, 1e-6);
    if (candidates.size() == 1 || candidates[1].distance_m - candidates[0].distance_m > 1e-6) {
      EXPECT_EQ(nearest->node, candidates[0].node);
    }
    if (f.filter != &accept_departing) continue;
    const std::vector<NodeDistance> within = find_within(graph, lat, lon, radius_m);
    ASSERT_EQ(within.size(), candidates.size());
    for (size_t i = 0; i < within.size(); ++i) {
      EXPECT_NEAR(within[i].distance_m, candidates[i].distance_m, 1e-6);
      if (i > 0) {
        EXPECT_LE(within[i - 1].distance_m, within[i].distance_m);
      }
    }
    auto by_node = [](const auto& a, const auto& b) { return a.node < b.node; };
    std::vector<NodeDistance> got = within, want = candidates;
    std::sort(got.begin(), got.end(), by_node);
    std::sort(want.begin(), want.end(), by_node);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].node, want[i].node);
  }
  if (!inside) {
    EXPECT_TRUE(find_within(graph, lat, lon, radius_m).empty());
  }
}

TEST(Spatial, DistanceToOwnCellBoundary) {
  // The nearest of the four sides, measured along the clamped coordinate;
  // ranges given in either order.
  const CellBox box{10.0, 11.0, 20.0, 21.0};
  const CellBox reversed{11.0, 10.0, 21.0, 20.0};
  const struct {
    double lat, lon, want;
  } cases[] = {
      {10.1, 20.5, distance_m(10.1, 20.5, 10.0, 20.5)},  // south side
      {10.95, 20.5, distance_m(10.95, 20.5, 11.0, 20.5)},  // north side
      {10.5, 20.02, distance_m(10.5, 20.02, 10.5, 20.0)},  // west side
      {10.5, 20.97, distance_m(10.5, 20.97, 10.5, 21.0)},  // east side
      {10.0, 20.5, 0.0},                                    // on the boundary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lat) + ", " + std::to_string(c.lon));
    EXPECT_NEAR(dist_query_inside_cell_to_boundary_m(c.lat, c.lon, box), c.want, 1e-6);
    EXPECT_EQ(dist_query_inside_cell_to_boundary_m(c.lat, c.lon, reversed),
              dist_query_inside_cell_to_boundary_m(c.lat, c.lon, box));
  }
}

TEST_F(SpatialTest, AgreesWithScanOnRandomGraphs) {
  std::minstd_rand rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 12; ++round) {
    GraphSpec spec;
    const int n = 50 + int(rng() % 400);
    const double lat0 = -60 + 120 * unit(rng);
    const double lon0 = -170 + 340 * unit(rng);
    const double extent = 0.02 + 0.2 * unit(rng);
    spec.cell_size_deg = float(extent / (1 + rng() % 12));
    for (int i = 0; i < n; ++i) {
      spec.nodes.push_back({float(lat0 + extent * unit(rng)), float(lon0 + extent * unit(rng)), i});
    }
    // A random mixture of one-way edges: some nodes end up outside the
    // main component, some only depart or only arrive.
    for (int e = 0; e < n * 2; ++e) {
      spec.edges.push_back(edge_of(NodeIdx(rng() % n), NodeIdx(rng() % n), 10));
    }
    auto graph = open(spec);
    ASSERT_TRUE(graph);
    for (int q = 0; q < 150; ++q) {
      SCOPED_TRACE("round " + std::to_string(round) + " query " + std::to_string(q));
      const double lat = lat0 - 0.1 * extent + 1.2 * extent * unit(rng);
      const double lon = lon0 - 0.1 * extent + 1.2 * extent * unit(rng);
      expect_agrees_with_scan(*graph, lat, lon, extent * m_per_deg * std::pow(unit(rng), 2));
    }
  }
}

TEST_F(SpatialTest, AgreesWithScanOnAndorra) {
  const std::string missing = ostrane_test::missing_map_data({"andorra-v5.bin"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  auto graph = open_ok(ostrane_test::map_data_file("andorra-v5.bin"));
  ASSERT_TRUE(graph);
  std::minstd_rand rng(11);
  std::uniform_real_distribution<double> lat(42.42, 42.66), lon(1.40, 1.80), unit(0.0, 1.0);
  for (int q = 0; q < 100; ++q) {
    SCOPED_TRACE("query " + std::to_string(q));
    expect_agrees_with_scan(*graph, lat(rng), lon(rng), 3000 * unit(rng));
  }
}

TEST_F(SpatialTest, TiesRadiusAndGridEdge) {
  // One 1 x 1 degree cell at (0.25, 0.5); nodes 0 and 1 lie 0.25 degrees
  // north and south of the query (0.5, 0.5), exactly as far.
  GraphSpec spec;
  spec.cell_size_deg = 1.0f;
  spec.nodes = {{0.75f, 0.5f, 10}, {0.25f, 0.5f, 11}};
  link_both_ways(spec, 0, 1);
  auto graph = open(spec);
  ASSERT_TRUE(graph);
  const auto tie = find_nearest(*graph, &accept_routable, 0.5, 0.5, 1e6);
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->node, 0u);  // first in the cell list

  const double d = tie->distance_m;
  EXPECT_TRUE(find_nearest(*graph, &accept_routable, 0.5, 0.5, d).has_value());
  EXPECT_FALSE(find_nearest(*graph, &accept_routable, 0.5, 0.5, d - 0.001).has_value());
  EXPECT_EQ(find_within(*graph, 0.5, 0.5, d).size(), 2u);
  EXPECT_TRUE(find_within(*graph, 0.5, 0.5, d - 0.001).empty());

  // 1 m south of node 1 lies outside the grid (its southern edge is 0.25).
  const double south = 0.25 - 1.0 / m_per_deg;
  EXPECT_FALSE(find_nearest(*graph, &accept_routable, south, 0.5, 1000).has_value());
  EXPECT_TRUE(find_within(*graph, south, 0.5, 1000).empty());
  EXPECT_FALSE(find_nearest_corridor_aligned(*graph, south, 0.5, 1000, -1, 0.5, 6).has_value());
  EXPECT_FALSE(find_nearest(*graph, &accept_routable, NAN, 0.5, 1000).has_value());
}

TEST_F(SpatialTest, NeighbourCellBeatsDistantNodeOfOwnCell) {
  // Cells of 0.01 degrees from (0, 0). The query sits near the east edge of
  // cell (0, 0); node 0 is in its own cell 700 m west, node 1 just across
  // the edge in cell (0, 1), 200 m east.
  const double q_lat = 0.005, q_lon = 0.0095;
  auto graph = open(two_nodes_on_grid(0.01f, 0, 0, 1, 2,
                                      {float(q_lat), float(q_lon - 700 / m_per_deg), 1},
                                      {float(q_lat), float(q_lon + 200 / m_per_deg), 2}));
  ASSERT_TRUE(graph);
  const auto nearest = find_nearest(*graph, &accept_routable, q_lat, q_lon, 5000);
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->node, 1u);
  EXPECT_NEAR(nearest->distance_m, 200, 0.1);
}

TEST_F(SpatialTest, WithinKeepsVisitingOrderForEqualDistances) {
  // Query at (0.5, 0.5) in the upper of two 0.5-degree cells; node 0 lies
  // in the lower cell and node 1 in the query's cell, equally far.
  auto graph = open(two_nodes_on_grid(0.5f, 0, 0.25, 2, 1, {0.375f, 0.5f, 1}, {0.625f, 0.5f, 2}));
  ASSERT_TRUE(graph);
  const std::vector<NodeDistance> within = find_within(*graph, 0.5, 0.5, 1e6);
  ASSERT_EQ(within.size(), 2u);
  EXPECT_EQ(within[0].node, 1u);  // own cell first
  EXPECT_EQ(within[1].node, 0u);
  EXPECT_EQ(within[0].distance_m, within[1].distance_m);
}

TEST_F(SpatialTest, FiltersOnAnAcyclicGraph) {
  // 0 -> 1, 0 -> 2: node 0 has the largest out-degree, so the main
  // component is {0}; it departs but nothing arrives at it.
  GraphSpec spec;
  spec.nodes = {{45.0f, 7.0f, 1}, {45.001f, 7.0f, 2}, {45.0f, 7.001f, 3}};
  spec.edges = {edge_of(0, 1, 100), edge_of(0, 2, 100)};
  auto graph = open(spec);
  ASSERT_TRUE(graph);
  const double lat = 45.0008, lon = 7.0;  // nearest to node 1
  const auto routable = find_nearest(*graph, &accept_routable, lat, lon, 1000);
  ASSERT_TRUE(routable.has_value());
  EXPECT_EQ(routable->node, 0u);
  const auto within = find_within(*graph, lat, lon, 1000);
  ASSERT_EQ(within.size(), 1u);
  EXPECT_EQ(within[0].node, 0u);
  EXPECT_FALSE(find_nearest(*graph, &accept_through, lat, lon, 1000).has_value());
}

TEST_F(SpatialTest, CorridorAlignedScoring) {
  // Travel runs north from P to the query Q, 60 m. Node A lies 80 m east of
  // P: 100 m from Q and 90 degrees off the direction (score 640 at weight
  // 6). Node B lies 500 m north of Q, on the direction (score 500).
  const double p_lat = 0.0, p_lon = 0.0;
  const double q_lat = 60 / m_per_deg, q_lon = 0.0;
  const struct {
    const char* name;
    float cell_size_deg;
    double min_lat, min_lon;
    uint32_t rows, cols;
    NodeIdx want;
  } cases[] = {
      // Cells of 0.0005 degrees (56 m) with Q in the middle of one: A lies
      // beyond the own cell's boundary, so B wins on score.
      {"small cells: B wins on score", 0.0005f, q_lat - 0.00075, -0.00025, 14, 3, 1},
      // Q in the middle of a 0.008-degree cell (445 m to each edge) that
      // holds A; B lies in the next cell. A is closer than the boundary and
      // returns at once.
      {"A closer than the boundary", 0.008f, q_lat - 0.004, -0.004, 2, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = open(two_nodes_on_grid(c.cell_size_deg, c.min_lat, c.min_lon, c.rows, c.cols,
                                        {float(p_lat), float(p_lon + 80 / m_per_deg), 1},
                                        {float(q_lat + 500 / m_per_deg), float(q_lon), 2}));
    ASSERT_TRUE(graph);
    const auto found = find_nearest_corridor_aligned(*graph, q_lat, q_lon, 1000, p_lat, p_lon, 6);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->node, c.want);
    EXPECT_NEAR(found->distance_m, c.want == 0 ? 100 : 500, 0.5);
  }
}

}  // namespace
}  // namespace velmora_routing
