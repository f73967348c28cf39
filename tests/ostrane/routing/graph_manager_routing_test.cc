// GraphManager: routing through waypoints on the active graph (snapping,
// stitching a leg onto the end of the previous one, joining legs, length,
// climb and descent, and the error texts).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/graph_shorthand.h"
#include "tests/support/log_capture.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/router.h"

namespace ostrane::routing {
namespace {

using ostrane_test::edge_of;
using ostrane_test::node_at;
using velmora_routing::testing::EdgeSpec;
using velmora_routing::testing::GraphSpec;

EdgeSpec with_elevation(EdgeSpec e, float start, float end) {
  e.has_elevation = true;
  e.elevation_start_m = start;
  e.elevation_end_m = end;
  return e;
}

// n0..n3 going north along 8.0 degrees, 0.001 degrees apart, ids 100..103,
// joined both ways. n0->n1 climbs 10 m, the first n1->n2 edge (200 m) is
// level at 5 m and a parallel one is 111 m, n2->n3 falls 6 m.
class RouteOnActiveGraphTest : public test_support::GraphManagerFixture {
 protected:
  void SetUp() override {
    GraphSpec spec;
    for (int i = 0; i < 4; ++i) spec.nodes.push_back(node_at(47.0f + 0.001f * float(i), 8.0f, 100 + i));
    spec.edges = {with_elevation(edge_of(0, 1, 111), 0, 10), with_elevation(edge_of(1, 2, 200), 5, 5),
                  edge_of(1, 2, 111), with_elevation(edge_of(2, 3, 111), 10, 4),
                  edge_of(1, 0, 111), edge_of(2, 1, 111), edge_of(3, 2, 111)};
    ASSERT_TRUE(velmora_routing::testing::write_graph_file(file("g.bin"), spec).ok());
  }

  common::Result<GraphRoute> route(std::vector<LatLon> waypoints, std::optional<PartitionStitch> stitch = {},
                                   uint64_t max_steps = 100000) {
    return run(FastRouteHandler(gm_.slot(), gm_.settings()).calculate_route_on_active_graph(std::move(waypoints), profile_, max_steps, stitch));
  }

  velmora_routing::RoutingProfile profile_ =
      velmora_routing::RoutingProfile::by_name_with_config("car-short", velmora_routing::EvConfig{});
};

TEST_F(RouteOnActiveGraphTest, LegsJoinIntoOneRouteWithLengthClimbAndDescent) {
  EXPECT_EQ(route({{47, 8}, {47.003, 8}}).error().what(), "No binary graph loaded. Call LoadGraphFile first.");
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("g.bin"))).ok());

  ostrane_test::LogCapture logs("ostrane::routing::graph");
  auto three = route({{47, 8}, {47.002, 8}, {47.003, 8}});
  ASSERT_TRUE(three.ok()) << three.error().debug();
  // The middle waypoint's node occurs once; the length takes the first of
  // the parallel edges although the search travelled the shorter one.
  EXPECT_EQ(three->node_ids, (std::vector<int64_t>{100, 101, 102, 103}));
  EXPECT_DOUBLE_EQ(three->distance_m, 111 + 200 + 111);
  EXPECT_DOUBLE_EQ(three->ascent_m, 10);
  EXPECT_DOUBLE_EQ(three->descent_m, 6);
  EXPECT_DOUBLE_EQ(three->cost, 111 * 3);
  EXPECT_GT(three->explored, 0u);
  ASSERT_EQ(three->coords.size(), 4u);
  EXPECT_EQ(three->coords[1], std::make_pair(double(47.001f), 8.0));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO   Waypoint 0 (47, 8) -> node 100 (snap 0m)",
                              "INFO   Waypoint 1 (47.002, 8) -> node 102 (snap 0m) (corridor-aligned)",
                              "INFO   Waypoint 2 (47.003, 8) -> node 103 (snap 0m) (corridor-aligned)"}));

  // A leg from a node to itself contributes its one node.
  auto same = route({{47, 8}, {47.0000001, 8}});
  ASSERT_TRUE(same.ok()) << same.error().debug();
  EXPECT_EQ(same->node_ids, std::vector<int64_t>{100});
  EXPECT_EQ(same->distance_m, 0);
  auto repeated = route({{47, 8}, {47, 8}, {47.001, 8}});
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->node_ids, (std::vector<int64_t>{100, 101}));

  // One waypoint (snapped) and none give the empty route.
  EXPECT_EQ(*route({{47, 8}}), GraphRoute{});
  EXPECT_EQ(*route({}), GraphRoute{});
}

TEST_F(RouteOnActiveGraphTest, StitchStartsAtTheEntryNodeWhereverItLies) {
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("g.bin"))).ok());
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  // The entry lies about 110 km from the waypoint and is taken anyway.
  auto far = route({{48, 8}, {47, 8}}, PartitionStitch{104, 103});
  ASSERT_TRUE(far.ok()) << far.error().debug();
  EXPECT_EQ(far->node_ids, (std::vector<int64_t>{103, 102, 101, 100}));
  const double d = velmora_routing::HaversineFrom(48, 8).distance_m(double(47.003f), 8.0);
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines()[0], fmt::format("INFO   Waypoint 0 (48, 8) -> node 103 (snap {:.0f}m) (partition stitch)", d));

  // An entry missing here falls back to the nearest node; still tagged.
  auto fallback = route({{47.0031, 8}, {47, 8}}, PartitionStitch{5, 999});
  ASSERT_TRUE(fallback.ok()) << fallback.error().debug();
  EXPECT_EQ(fallback->node_ids.front(), 103);
  EXPECT_EQ(logs.lines()[2], "INFO   Waypoint 0 (47.0031, 8) -> node 103 (snap 11m) (partition stitch)");
}

TEST_F(RouteOnActiveGraphTest, ErrorTextsNameTheWaypointOrLeg) {
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("g.bin"))).ok());
  const std::pair<common::Result<GraphRoute>, std::string> cases[] = {
      {route({{10.5, 3}, {47, 8}}), "No routable node found within 5km of waypoint 0 (10.5, 3)"},
      {route({{47, 8}, {47.5, 8.25}}), "No routable node found within 5km of waypoint 1 (47.5, 8.25)"},
      {route({{48, 8}, {47, 8}}, PartitionStitch{1, 999}),
       "No routable node within 5km of waypoint 0 (48, 8) (stitch entry osm 999 missing in this partition)"},
      {route({{47, 8}, {47, 8}, {47.003, 8}}, {}, 1),
       "Between waypoints 1 and 2: " + velmora_routing::RouteFindError::steps_exhausted(1).text()},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result.ok()) << message;
    EXPECT_EQ(result.error().what(), message);
  }
}

}  // namespace
}  // namespace ostrane::routing
