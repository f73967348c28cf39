// GraphManager map queries: the drive-time model and the drive statistics
// along OpenStreetMap ids, the nearest routable node, road segments of a box
// and the partition overlays.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/graph_shorthand.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {
namespace {

using ostrane_test::edge_of;
using ostrane_test::node_at;
using routing_store::testing::make_partition;
using velmora_routing::testing::EdgeSpec;
using velmora_routing::testing::GraphSpec;

TEST(DriveTimeModel, ThresholdsTakeTheFirstMatchingRow) {
  struct Case {
    float length_m;
    uint8_t speed;
    double speed_kmh, speed_factor, length_factor, penalty;
  };
  const Case cases[] = {
      {30, 0, 35, 0.52, 0.7, 12},      // unknown speed counts as 35 km/h
      {1000, 100, 100, 0.85, 1.0, 3},  // fastest row
      {10, 20, 20, 0.45, 0.6, 12},     // slowest row
      {200, 99, 99, 0.78, 1.0, 5},    {199.9f, 80, 80, 0.78, 0.9, 5},
      {100, 79, 79, 0.7, 0.9, 5},     {99.9f, 70, 70, 0.7, 0.8, 5},
      {50, 69, 69, 0.7, 0.8, 8},      {49.9f, 60, 60, 0.7, 0.7, 8},
      {25, 59, 59, 0.6, 0.7, 8},      {24.9f, 50, 50, 0.6, 0.6, 8},
      {108.6f, 49, 49, 0.52, 0.9, 12}, {0, 30, 30, 0.52, 0.6, 12},
      {1, 29, 29, 0.45, 0.6, 12},
  };
  for (const Case& c : cases) {
    // The length is the 32-bit value widened (108.6 is 108.59999847...).
    const double expected = double(c.length_m) / (c.speed_kmh * c.speed_factor * c.length_factor / 3.6) + c.penalty;
    EXPECT_DOUBLE_EQ(edge_drive_time_s(c.length_m, c.speed), expected) << c.length_m << " m at " << int(c.speed);
  }
  EXPECT_NEAR(edge_drive_time_s(30, 0), 20.48, 0.005);
  EXPECT_NEAR(edge_drive_time_s(1000, 100), 45.35, 0.005);
  EXPECT_NEAR(edge_drive_time_s(10, 20), 18.67, 0.005);
}

TEST(HighwayRank, TableIsExactAndCaseSensitive) {
  const std::pair<const char*, int> cases[] = {
      {"motorway", 0},    {"motorway_link", 0}, {"trunk", 1},         {"trunk_link", 1},   {"primary", 2},
      {"primary_link", 2}, {"secondary", 3},    {"secondary_link", 3}, {"tertiary", 4},    {"tertiary_link", 4},
      {"residential", 5}, {"unclassified", 5},  {"service", 5},       {"living_street", 6}, {"road", 6},
      {"Motorway", 6},    {"", 6},
  };
  for (const auto& [text, rank] : cases) EXPECT_EQ(highway_rank(text), rank) << text;
}

class GraphManagerQueriesTest : public test_support::GraphManagerFixture {
 protected:
  // a(10) -> c(30) 1000 m at 100 km/h, c -> b(20) 10 m at 20 km/h, b -> a
  // 30 m of unknown speed; no edge a -> b. Node d(40) has no edges.
  void write_triangle(const std::string& name) {
    GraphSpec spec;
    spec.nodes = {node_at(47.0f, 8.0f, 10), node_at(47.001f, 8.0f, 20), node_at(47.0f, 8.001f, 30),
                  node_at(47.002f, 8.002f, 40)};
    EdgeSpec ac = edge_of(0, 2, 1000);
    ac.maxspeed_kmh = 100;
    EdgeSpec cb = edge_of(2, 1, 10);
    cb.maxspeed_kmh = 20;
    spec.edges = {ac, cb, edge_of(1, 0, 30)};
    ASSERT_TRUE(velmora_routing::testing::write_graph_file(file(name), spec).ok());
  }

  common::Result<DriveStats> stats(std::vector<int64_t> ids) {
    return run(gm_.estimate_drive_stats_along_osm_route(std::move(ids)));
  }
};

TEST_F(GraphManagerQueriesTest, DriveStatsWalkDirectedEdges) {
  // Without a graph the id count is checked first.
  EXPECT_EQ(stats({10}).error().what(), "At least 2 OSM node IDs required");
  EXPECT_EQ(stats({10, 30}).error().what(), "No binary graph loaded. Call LoadGraphFile first.");

  write_triangle("t.bin");
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("t.bin"))).ok());
  const double ac = edge_drive_time_s(1000, 100), cb = edge_drive_time_s(10, 20), ba = edge_drive_time_s(30, 0);

  auto whole = stats({10, 30, 20, 10});
  ASSERT_TRUE(whole.ok()) << whole.error().debug();
  EXPECT_DOUBLE_EQ(whole->distance_m, 1040);
  EXPECT_DOUBLE_EQ(whole->time_s, ac + cb + ba);
  // Consecutive repeats add nothing; a later return to a node is walked.
  EXPECT_EQ(*stats({10, 10, 30, 30, 20}), *stats({10, 30, 20}));
  auto loop = stats({10, 30, 20, 10, 30});
  ASSERT_TRUE(loop.ok());
  EXPECT_DOUBLE_EQ(loop->distance_m, 2040);

  const std::pair<std::vector<int64_t>, std::string> errors[] = {
      {{10}, "At least 2 OSM node IDs required"},
      {{}, "At least 2 OSM node IDs required"},
      {{10, 99}, "OSM node 99 not found on active routable graph"},
      {{-7, 10}, "OSM node -7 not found on active routable graph"},
      // A node without edges is not routable.
      {{10, 40}, "OSM node 40 not found on active routable graph"},
      // Only b -> a exists: the error names a, then b.
      {{10, 20}, "No directed edge from OSM 10 to 20 on active graph"},
      {{30, 20, 30}, "No directed edge from OSM 20 to 30 on active graph"},
  };
  for (const auto& [ids, message] : errors) {
    auto failed = stats(ids);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().what(), message);
  }
}

TEST_F(GraphManagerQueriesTest, NearestRoutableNodeSwitchesToThePointsPartition) {
  auto none = run(gm_.find_nearest_routable_by_coordinates(47.0, 8.0, 100));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().what(), "No binary graph loaded. Call LoadGraphFile first.");

  write_triangle("t.bin");
  test_support::write_chain_graph(file("coarse.bin"), 2, 40.0f, 3.0f);
  const std::string manifest =
      write_manifest("m.json", "coarse.bin", {make_partition("T", "t.bin", 46.9, 7.9, 47.1, 8.1)});
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest)).ok());

  auto found = run(gm_.find_nearest_routable_by_coordinates(47.0009, 8.0, 500));
  ASSERT_TRUE(found.ok()) << found.error().debug();
  EXPECT_EQ(run(gm_.active_label()), "T");
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].osm_id, 20);
  EXPECT_EQ((*found)[0].lat, double(47.001f));
  EXPECT_EQ((*found)[0].lon, 8.0);
  EXPECT_NEAR((*found)[0].distance_m, 11.1, 0.1);
  EXPECT_EQ((*found)[0].name, "");

  // The unroutable node d is skipped; a radius below 1 m counts as 1 m.
  auto near_d = run(gm_.find_nearest_routable_by_coordinates(47.002, 8.002, 50));
  ASSERT_TRUE(near_d.ok());
  EXPECT_TRUE(near_d->empty());
  auto tiny = run(gm_.find_nearest_routable_by_coordinates(47.0, 8.00001, -5));
  ASSERT_TRUE(tiny.ok());
  ASSERT_EQ(tiny->size(), 1u);  // 0.76 m away
  EXPECT_EQ((*tiny)[0].osm_id, 10);
  EXPECT_TRUE(run(gm_.find_nearest_routable_by_coordinates(47.0, 8.0001, 0)).value().empty());  // 7.6 m

  // A point outside every partition falls back to the coarse graph.
  auto coarse = run(gm_.find_nearest_routable_by_coordinates(40.0, 3.0, 10));
  ASSERT_TRUE(coarse.ok());
  EXPECT_EQ(run(gm_.active_label()), "coarse");
  ASSERT_EQ(coarse->size(), 1u);
  EXPECT_EQ((*coarse)[0].osm_id, 1000);
}

class RoadSegmentsTest : public GraphManagerQueriesTest {
 protected:
  // Box 47.0..47.01 x 8.0..8.01 with the centre on node 0. Edge indices by
  // source: e0 0->1 residential, e1 0->1 motorway, e2 0->2 residential
  // 0.5 m, e3 0->3 residential rising 100 -> 110 m over 100 m, e4 1->0,
  // e5 2->0, e6 3->0, e7 3->4 without class, e8 4->3; node 4 lies outside.
  void SetUp() override {
    GraphSpec spec;
    spec.nodes = {node_at(47.005f, 8.005f, 1), node_at(47.006f, 8.005f, 2), node_at(47.003f, 8.005f, 3),
                  node_at(47.005f, 8.006f, 4), node_at(47.02f, 8.006f, 5)};
    EdgeSpec motorway = edge_of(0, 1, 100);
    motorway.highway_code = 0;
    motorway.maxspeed_kmh = 120;
    EdgeSpec climb = edge_of(0, 3, 100);
    climb.has_elevation = true;
    climb.elevation_start_m = 100;
    climb.elevation_end_m = 110;
    EdgeSpec unclassed = edge_of(3, 4, 1700);
    unclassed.highway_code = 200;
    spec.edges = {edge_of(0, 1, 100), motorway,         edge_of(0, 2, 0.5f), climb,
                  edge_of(1, 0, 100), edge_of(2, 0, 0.5f), edge_of(3, 0, 100), unclassed,
                  edge_of(4, 3, 1700)};
    ASSERT_TRUE(velmora_routing::testing::write_graph_file(file("p.bin"), spec).ok());
    test_support::write_chain_graph(file("coarse.bin"), 2, 40.0f, 3.0f);
    manifest_ = write_manifest("m.json", "coarse.bin", {make_partition("P", "p.bin", 46.9, 7.9, 47.1, 8.1)});
  }

  std::vector<ArtifactRoadSegment> segments(size_t max, double capacity, double soc) {
    auto got = run(gm_.get_artifact_road_segments(8.0, 47.0, 8.01, 47.01, max, capacity, soc));
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().debug());
    return got.ok() ? *got : std::vector<ArtifactRoadSegment>{};
  }

  std::string manifest_;
};

TEST_F(RoadSegmentsTest, OneSegmentPerRoadAndClassInRankAndDistanceOrder) {
  auto no_manifest = run(gm_.get_artifact_road_segments(8.0, 47.0, 8.01, 47.01, 10, 0, 0));
  ASSERT_FALSE(no_manifest.ok());
  EXPECT_EQ(no_manifest.error().what(), "No routing manifest loaded");
  // A single graph file is not enough: the query reads partitioned data.
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("p.bin"))).ok());
  EXPECT_EQ(run(gm_.get_artifact_road_segments(8.0, 47.0, 8.01, 47.01, 10, 0, 0)).error().what(),
            "No routing manifest loaded");

  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  const std::vector<ArtifactRoadSegment> all = segments(100, 50, 50);
  std::vector<int64_t> ids;
  std::vector<std::string> classes;
  for (const ArtifactRoadSegment& s : all) {
    ids.push_back(s.id);
    classes.push_back(s.highway);
    EXPECT_TRUE(s.marker);
  }
  // Motorway first; residential by midpoint distance (38 m, 56 m, 111 m);
  // the reverse directions are dropped; the class-less edge last.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 0, 2, (int64_t(3) << 32) + 7}));
  EXPECT_EQ(classes, (std::vector<std::string>{"motorway", "residential", "residential", "residential", "road"}));
  // The active graph and label were not touched; the partition is cached.
  EXPECT_EQ(run(gm_.active_label()), "coarse");
  EXPECT_TRUE(gm_.slot().partition_cache_contains(file("p.bin")));

  // The limit cuts after sorting.
  std::vector<int64_t> first_two;
  for (const ArtifactRoadSegment& s : segments(2, 50, 50)) first_two.push_back(s.id);
  EXPECT_EQ(first_two, (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(segments(0, 50, 50).empty());
}

TEST_F(RoadSegmentsTest, EnergyChargeAndGradeOfEachSegment) {
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  const velmora_routing::EvProfile ev = velmora_routing::EvProfile::from_config(velmora_routing::EvConfig{});
  const std::vector<ArtifactRoadSegment> all = segments(100, 50, 50);
  ASSERT_EQ(all.size(), 5u);

  const ArtifactRoadSegment& climb = all[1];
  EXPECT_EQ(climb.start_lat, double(47.005f));
  EXPECT_EQ(climb.start_lon, double(8.005f));
  EXPECT_EQ(climb.end_lon, double(8.006f));
  EXPECT_EQ(climb.elevation_start_m, 100);
  EXPECT_EQ(climb.elevation_end_m, 110);
  EXPECT_NEAR(climb.grade_percent, 10 / std::sqrt(9900.0) * 100, 1e-9);
  const double energy = double(ev.compute_energy_inline("residential", 0, true, 100, 100, 110));
  EXPECT_EQ(climb.energy_wh, energy);
  EXPECT_DOUBLE_EQ(climb.wh_per_km, energy / 0.1);
  EXPECT_DOUBLE_EQ(climb.soc_delta_percent, energy / 50000 * -100);
  EXPECT_DOUBLE_EQ(climb.soc_after_percent, 50 + energy / 50000 * -100);

  const ArtifactRoadSegment& flat = all[2];
  EXPECT_EQ(flat.elevation_start_m, -1);
  EXPECT_EQ(flat.elevation_end_m, -1);
  EXPECT_EQ(flat.grade_percent, 0);
  const ArtifactRoadSegment& tiny = all[3];  // 0.5 m
  EXPECT_GT(tiny.energy_wh, 0);
  EXPECT_EQ(tiny.wh_per_km, 0);

  // Capacity <= 0 takes the vehicle's 75 kWh; a reference outside (0, 100]
  // gives no charge after the segment.
  for (double soc : {0.0, 101.0, -3.0}) {
    for (const ArtifactRoadSegment& s : segments(100, 0, soc)) {
      EXPECT_EQ(s.soc_after_percent, 0);
      EXPECT_DOUBLE_EQ(s.soc_delta_percent, s.energy_wh / 75000 * -100);
    }
  }
  // The charge after stays within 0..100.
  for (const ArtifactRoadSegment& s : segments(100, 0.0001, 100)) EXPECT_EQ(s.soc_after_percent, 0);
  for (const ArtifactRoadSegment& s : segments(100, 1e9, 100)) EXPECT_LE(s.soc_after_percent, 100);
}

TEST_F(GraphManagerQueriesTest, OverlaysListPartitionsWithCacheAndActiveState) {
  EXPECT_TRUE(run(gm_.slot().fine_partition_overlays()).empty());
  test_support::write_chain_graph(file("coarse.bin"), 2);
  test_support::write_chain_graph(file("a.bin"), 3);
  test_support::write_chain_graph(file("b.bin"), 4);
  const std::string manifest = write_manifest(
      "m.json", "coarse.bin",
      {make_partition("B", "b.bin", 47, 8, 47.5, 9), make_partition("A", "a.bin", 47.5, 8, 48, 9)});
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest)).ok());
  ASSERT_TRUE(run(gm_.slot().switch_active_graph_label("A")).ok());
  ASSERT_TRUE(run(gm_.slot().get_partition_graph_cached(file("b.bin"))).ok());

  const std::vector<FinePartitionOverlay> expected = {{"B", 8, 47, 9, 47.5, true, false},
                                                      {"A", 8, 47.5, 9, 48, false, true}};
  EXPECT_EQ(run(gm_.slot().fine_partition_overlays()), expected);
  // A graph file loaded on top keeps the label, so A stays flagged.
  test_support::write_chain_graph(file("single.bin"), 5);
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("single.bin"))).ok());
  EXPECT_EQ(run(gm_.slot().fine_partition_overlays()), expected);
}

}  // namespace
}  // namespace ostrane::routing
