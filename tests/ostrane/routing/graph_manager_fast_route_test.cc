// GraphManager: the route through waypoints, stage by stage (local
// partition, coarse only, tight, expanded and wide corridors, leg by leg
// with stitches and sub-legs), a caller's stop in the wide buffers and
// between legs, the refinement rules at their boundaries, and the profile
// adjustments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/route_refinement.h"
#include "tests/ostrane/routing/road_fixture.h"
#include "tests/support/log_capture.h"
#include "velmora-routing/router.h"

namespace ostrane::routing {
namespace {

using routing_store::PartitionMeta;
using test_support::at_km;
using test_support::FreeNode;
using test_support::km_ids;
using test_support::lon_at;
using test_support::RoadSpec;
using test_support::road_box;
using test_support::starting_with;

// A 35 km road as the coarse graph; its partitions: r1 (km 0..9), m (km
// 9..22) and r2 (km 22..35) sharing their end nodes; full halves f1 (0..17)
// and f2 (17..35); halves b1 and b2 closed to every vehicle; a two-node
// island beside km 0.
class FastRouteTest : public test_support::GraphManagerFixture {
 protected:
  void SetUp() override {
    test_support::write_split_road(dir_.path());
    test_support::write_road(file("f1.bin"), RoadSpec{0, 17});
    test_support::write_road(file("f2.bin"), RoadSpec{17, 35});
    test_support::write_road(file("b1.bin"), RoadSpec{0, 17, test_support::road_lat, 1000, 5});
    test_support::write_road(file("b2.bin"), RoadSpec{17, 35, test_support::road_lat, 1000, 5});
    test_support::write_chain(file("island.bin"), {{9001, 47.0001, 8.0005}, {9002, 47.0002, 8.0005}});
  }

  // A 110 km road in two halves. Three decoys hold nodes 9001/9002 or
  // 9101/9102 just beside the start: "i" (box 0.42 degrees north: inside the
  // tight 52.8 km buffer, outside the 40 km one) leaves the start snapped
  // onto an island; "c" (0.60 degrees: inside 80 km), listed first, gives
  // 9001/9002 far-away positions, which takes "i" out of play; "i2" (0.74
  // degrees: inside the expanded 90 km buffer and 140 km) strands the start
  // again. So a route from the start to km 110 fails on the tight, expanded
  // and 140 km corridors and succeeds on the 40 and 80 km ones.
  void load_wide_buffer_roads() {
    test_support::write_road(file("c110.bin"), RoadSpec{0, 110});
    test_support::write_road(file("h1.bin"), RoadSpec{0, 55});
    test_support::write_road(file("h2.bin"), RoadSpec{55, 110});
    test_support::write_chain(file("i.bin"), {{9001, 47.0006, 8.0}, {9002, 47.0007, 8.0}});
    test_support::write_chain(file("c.bin"), {{9001, 48.5, 8.0}, {9002, 48.5, 8.001}});
    test_support::write_chain(file("i2.bin"), {{9101, 47.0005, 8.0001}, {9102, 47.0005, 8.0002}});
    auto box = [](const std::string& id, const std::string& f, double north) {
      return routing_store::testing::make_partition(id, f, 47.0 + north, 8.0, 47.0 + north + 0.03, 8.1);
    };
    auto loaded = run(gm_.load_mapped_graph_from_manifest(
        write_manifest("wide.json", "c110.bin",
                       {box("c", "c.bin", 0.60), road_box("h1", "h1.bin", 0, 55), road_box("h2", "h2.bin", 55, 110),
                        box("i", "i.bin", 0.42), box("i2", "i2.bin", 0.74)})));
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  }

  void load(std::vector<PartitionMeta> partitions) {
    auto loaded = run(gm_.load_mapped_graph_from_manifest(write_manifest("m.json", "coarse.bin", std::move(partitions))));
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  }

  common::Result<RouteFastOutcome> route(std::vector<LatLon> waypoints, uint64_t max_steps = 100000,
                                         const std::atomic<bool>* stop = nullptr) {
    return run(
        gm_.calculate_route_fast_outcome(std::move(waypoints), "car-fast", std::nullopt, max_steps, std::nullopt, stop));
  }
};

// The caller leaving in the middle of a route: sets `flag` when a graph log
// message starts with `trigger`, once one has started with `armed_by`. Added
// after the test's LogCapture (which clears the sinks at both ends).
void stop_on_log(std::atomic<bool>& flag, std::string armed_by, std::string trigger) {
  auto armed = std::make_shared<std::atomic<bool>>(false);
  common::log::add_sink([&flag, armed, armed_by = std::move(armed_by), trigger = std::move(trigger)](
                            const common::log::Event& e) {
    if (e.message.starts_with(armed_by)) armed->store(true);
    if (armed->load() && e.message.starts_with(trigger)) flag.store(true);
  });
}

TEST_F(FastRouteTest, WaypointsInsideOnePartitionRouteOnTheFirstThatHoldsThem) {
  load({road_box("a", "r1.bin", 0, 35), road_box("r1", "r1.bin", 0, 9)});
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto out = route({at_km(1), at_km(7)});
  ASSERT_TRUE(out.ok()) << out.error().debug();
  EXPECT_EQ(out->node_ids, km_ids(1, 7));
  EXPECT_FALSE(out->merged_corridor);
  ASSERT_TRUE(out->graph);
  EXPECT_EQ(out->graph->node_count(), 10u);  // the partition's graph, not the coarse one
  EXPECT_EQ(run(gm_.active_label()), "a");
  EXPECT_EQ(starting_with(logs.lines(), "INFO Route "),
            (std::vector<std::string>{"INFO Route calculation using profile 'car-fast' (time (seconds))",
                                      "INFO Route on single local partition 'a' (7 pts) — skipping coarse pipeline"}));
}

TEST_F(FastRouteTest, NoPartitionNearTheRouteKeepsTheCoarseRoute) {
  // 100 km exactly: the short list of wide buffers is empty.
  test_support::write_road(file("coarse100.bin"), RoadSpec{0, 100});
  auto loaded = run(gm_.load_mapped_graph_from_manifest(
      write_manifest("far.json", "coarse100.bin", {road_box("far", "r1.bin", 0, 9, 3.0)})));
  ASSERT_TRUE(loaded.ok());
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto out = route({at_km(0), at_km(100)});
  ASSERT_TRUE(out.ok()) << out.error().debug();
  EXPECT_EQ(out->distance_m, 100000.0);
  EXPECT_EQ(out->node_ids, km_ids(0, 100));
  EXPECT_FALSE(out->merged_corridor);
  ASSERT_TRUE(out->graph);
  EXPECT_EQ(out->graph->node_count(), 101u);
  const std::vector<std::string> lines = logs.lines();
  EXPECT_EQ(starting_with(lines, "INFO Route 1"),
            (std::vector<std::string>{"INFO Route 100.0 km: skipping wide merged-corridor buffers (<= 100 km); "
                                      "per-leg refinement if merged fails; buffer hint 50.0 km"}));
  EXPECT_EQ(starting_with(lines, "INFO Per-leg"),
            (std::vector<std::string>{"INFO Per-leg refinement: partition_candidates=0 (tight/expanded selection)"}));
  EXPECT_EQ(lines.back(), "INFO No corridor partitions; using coarse geometry");
  EXPECT_TRUE(starting_with(lines, "INFO Tight").empty());
}

TEST_F(FastRouteTest, TightCorridorJoinsThePartitionsAlongTheRoute) {
  load(test_support::split_road_boxes());
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto out = route({at_km(0), at_km(35)});
  ASSERT_TRUE(out.ok()) << out.error().debug();
  ASSERT_TRUE(out->merged_corridor);
  EXPECT_EQ(out->merged_corridor->graph->node_count(), 36u);
  EXPECT_EQ(out->merged_corridor->path.size(), 36u);
  EXPECT_EQ(out->node_ids, km_ids(0, 35));
  EXPECT_EQ(out->distance_m, 35000.0);
  EXPECT_FALSE(out->graph);
  ASSERT_EQ(starting_with(logs.lines(), "INFO Tight merged corridor: ").size(), 1u);
  EXPECT_EQ(starting_with(logs.lines(), "INFO Tight merged corridor: ")[0].rfind(
                "INFO Tight merged corridor: parts=3, nodes=36, edges=70, merge_ms=", 0),
            0u);
  EXPECT_EQ(run(gm_.active_label()), "coarse");
}

TEST_F(FastRouteTest, ExpandedCorridorReachesAPartitionBeyondTheTightBuffer) {
  // 35 km: tight 31.8 km (0.29 degrees), expanded 75.6 km (0.68 degrees);
  // the joining partition's box lies 0.4 degrees north.
  load({road_box("r1", "r1.bin", 0, 9), road_box("r2", "r2.bin", 22, 35), road_box("m", "m.bin", 9, 22, 0.4)});
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto out = route({at_km(0), at_km(35)});
  ASSERT_TRUE(out.ok()) << out.error().debug();
  ASSERT_TRUE(out->merged_corridor);
  EXPECT_EQ(out->node_ids, km_ids(0, 35));
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(starting_with(lines, "WARN Tight merged corridor: no route on merged graph (parts=2 nodes=24 ").size(), 1u);
  ASSERT_EQ(starting_with(lines, "INFO Expanded merged corridor: parts=3, nodes=36, edges=70, ").size(), 1u);
  EXPECT_TRUE(starting_with(lines, "INFO Route 35.0 km").empty());
}

TEST_F(FastRouteTest, PerLegRefinementStitchesLegsAcrossPartitions) {
  // The island lies nearer the start than the road, so the merged corridor
  // snaps the start onto it and fails; its box lies 0.1 degrees north,
  // inside the tight buffer but beside every leg.
  load({road_box("f1", "f1.bin", 0, 17), road_box("f2", "f2.bin", 17, 35),
        road_box("island", "island.bin", 0, 1, 0.1)});
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  const LatLon start{47.0, 8.0005};
  auto out = route({start, at_km(35)});
  ASSERT_TRUE(out.ok()) << out.error().debug() << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(out->merged_corridor);
  EXPECT_FALSE(out->graph);
  EXPECT_EQ(out->node_ids, km_ids(0, 35));
  EXPECT_EQ(out->coords.size(), 36u);
  EXPECT_EQ(out->distance_m, 35000.0);
  const std::vector<std::string> lines = logs.lines();
  EXPECT_EQ(starting_with(lines, "INFO Per-leg"),
            (std::vector<std::string>{"INFO Per-leg refinement: partition_candidates=3 (tight/expanded selection)"}));
  EXPECT_EQ(starting_with(lines, "INFO Route 35.0 km: skipping wide merged-corridor buffers (<= 100 km); per-leg "
                                 "refinement if merged fails; buffer hint 31.8 km")
                .size(),
            1u);
  // Seven legs of 5 km; every leg after the first continues at the end node
  // of the one before.
  size_t stitched = 0;
  for (const std::string& l : lines) stitched += l.find(" (partition stitch)") != std::string::npos ? 1 : 0;
  EXPECT_GE(stitched, 6u);
  EXPECT_EQ(starting_with(lines, "INFO   Waypoint 0 (47, " + test_support::printed(lon_at(5)) +
                                     ") -> node 1005 (snap 0m) (partition stitch)")
                .size(),
            1u)
      << ::testing::PrintToString(lines);
}

// A stop during the first leg ends the refinement with the stopped error
// once that leg is done: no later leg (nor a coarse stand-in for this one)
// is routed.
TEST_F(FastRouteTest, AStopDuringPerLegRefinementEndsItAfterTheLeg) {
  load({road_box("f1", "f1.bin", 0, 17), road_box("f2", "f2.bin", 17, 35),
        road_box("island", "island.bin", 0, 1, 0.1)});
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  std::atomic<bool> stop{false};
  stop_on_log(stop, "Per-leg refinement", "  Waypoint 1 ");
  auto out = route({LatLon{47.0, 8.0005}, at_km(35)}, 100000, &stop);
  ASSERT_FALSE(out.ok()) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(out.error().what(), velmora_routing::RouteFindError::stopped().text());
  const std::vector<std::string> lines = logs.lines();
  const auto refining = std::find(lines.begin(), lines.end(),
                                  "INFO Per-leg refinement: partition_candidates=3 (tight/expanded selection)");
  ASSERT_NE(refining, lines.end()) << ::testing::PrintToString(lines);
  // The first leg's two waypoints, snapped before the stop came.
  EXPECT_EQ(starting_with(std::vector<std::string>(refining, lines.end()), "INFO   Waypoint ").size(), 2u)
      << ::testing::PrintToString(lines);
}

TEST_F(FastRouteTest, LegsNoPartitionCanDriveAreRefinedInSubLegsOnTheCoarseGraph) {
  // Merged corridors ignore access classes; the island beside the start
  // makes them fail (as in the stitch test).
  load({road_box("b1", "b1.bin", 0, 17), road_box("b2", "b2.bin", 17, 35), road_box("island", "island.bin", 0, 1, 0.1)});
  {
    // Inside b1, which no vehicle may drive: the local route fails and the
    // coarse pipeline takes over.
    ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
    auto out = route({at_km(1), at_km(7)});
    ASSERT_TRUE(out.ok()) << out.error().debug();
    EXPECT_EQ(out->node_ids, km_ids(1, 7));
    ASSERT_EQ(starting_with(logs.lines(), "WARN Local partition 'b1' route failed (").size(), 1u);
    EXPECT_EQ(starting_with(logs.lines(), "WARN Local partition 'b1' route failed (")[0],
              "WARN Local partition 'b1' route failed (Between waypoints 0 and 1: No drivable route found between these "
              "points on the loaded map (disconnected network or impassable roads).); using coarse");
  }
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto out = route({LatLon{47.0, 8.0005}, at_km(35)});
  ASSERT_TRUE(out.ok()) << out.error().debug();
  EXPECT_EQ(out->node_ids, km_ids(0, 35));
  EXPECT_FALSE(out->merged_corridor);
  const std::vector<std::string> lines = logs.lines();
  EXPECT_EQ(starting_with(lines, "INFO Per-leg"),
            (std::vector<std::string>{"INFO Per-leg refinement: partition_candidates=3 (tight/expanded selection)"}));
  // Sub-anchors every 1.5 km along the first coarse leg: km 2 and km 4 end
  // sub-legs, which 5 km legs never do.
  const std::string km2 = "INFO   Waypoint 1 (47, " + test_support::printed(lon_at(2)) + ") -> node 1002";
  EXPECT_FALSE(starting_with(lines, km2).empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(run(gm_.active_label()), "coarse");
}

TEST_F(FastRouteTest, SingleGraphFileRoutesOnItWithoutCorridorLines) {
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("coarse.bin"))).ok());
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto out = route({at_km(3), at_km(30)});
  ASSERT_TRUE(out.ok()) << out.error().debug();
  EXPECT_EQ(out->node_ids, km_ids(3, 30));
  EXPECT_FALSE(out->merged_corridor);
  EXPECT_EQ(out->graph, run(gm_.active_graph()));
  for (const std::string& l : logs.lines()) {
    EXPECT_EQ(l.find("merged"), std::string::npos) << l;
    EXPECT_EQ(l.find("Merged"), std::string::npos) << l;
    EXPECT_EQ(l.find("Per-leg"), std::string::npos) << l;
  }
  EXPECT_EQ(route({at_km(3)}).error().what(), "At least 2 waypoints required for route calculation");
}

// The roads of load_wide_buffer_roads: tight, expanded and 140 km fail, 40
// and 80 km find the same road at equal cost, and the smaller buffer wins.
TEST_F(FastRouteTest, WideBuffersKeepTheCheapestAndTheSmallerBufferOnATie) {
  ASSERT_NO_FATAL_FAILURE(load_wide_buffer_roads());
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto out = route({LatLon{47.0005, 8.0}, at_km(110)});
  ASSERT_TRUE(out.ok()) << out.error().debug();
  ASSERT_TRUE(out->merged_corridor);
  EXPECT_EQ(out->merged_corridor->graph->node_count(), 111u);  // the 40 km graph: no decoy nodes
  EXPECT_EQ(out->node_ids, km_ids(0, 110));
  const std::vector<std::string> lines = logs.lines();
  EXPECT_EQ(starting_with(lines, "WARN Tight merged corridor: no route on merged graph (parts=3 nodes=113").size(), 1u);
  EXPECT_EQ(starting_with(lines, "WARN Expanded merged corridor: no route on merged graph (parts=5 nodes=115").size(), 1u);
  const std::vector<std::string> wins = starting_with(lines, "INFO Merged corridor route succeeded: ");
  ASSERT_EQ(wins.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(wins[0].rfind("INFO Merged corridor route succeeded: buffer_km=40, parts=2, nodes=111, edges=220, ", 0), 0u);
  EXPECT_EQ(wins[1].rfind("INFO Merged corridor route succeeded: buffer_km=80, parts=4, nodes=113, edges=222, ", 0), 0u);
  const std::string cost = wins[0].substr(wins[0].rfind("cost="));
  EXPECT_EQ(cost, wins[1].substr(wins[1].rfind("cost=")));
  EXPECT_EQ(starting_with(lines, "INFO Using best merged corridor route across buffers ("),
            (std::vector<std::string>{"INFO Using best merged corridor route across buffers (" + cost + ")"}));
  EXPECT_TRUE(starting_with(lines, "INFO Per-leg").empty());
}

// The caller leaving once the 40 km buffer has its route:
// no further buffer is merged, and the route ends with the stopped error
// rather than the route found so far.
TEST_F(FastRouteTest, AStopBetweenWideBuffersEndsTheRoute) {
  ASSERT_NO_FATAL_FAILURE(load_wide_buffer_roads());
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  std::atomic<bool> stop{false};
  stop_on_log(stop, "", "Merged corridor route succeeded: buffer_km=40,");
  auto out = route({LatLon{47.0005, 8.0}, at_km(110)}, 100000, &stop);
  ASSERT_FALSE(out.ok()) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(out.error().what(), velmora_routing::RouteFindError::stopped().text());
  const std::vector<std::string> lines = logs.lines();
  EXPECT_EQ(starting_with(lines, "INFO Merged corridor route succeeded: ").size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(starting_with(lines, "INFO Using best merged corridor route").empty());
  EXPECT_TRUE(starting_with(lines, "INFO Per-leg").empty());
}

TEST(RouteRefinementRules, BuffersAtTheirBoundaries) {
  struct Case {
    double length_m, tight_km, expanded_km;
    std::vector<double> wide;
  };
  const std::vector<Case> cases = {
      {0, 3.5, 19, {}},
      {10'000, 9.0, 30, {}},
      {30'000, 14, 40, {}},  // 3.5 + 16.5 = 20, cut to 14
      {30'001, 22 + 0.28 * 30.001, 2 * (22 + 0.28 * 30.001) + 12, {}},
      {100'000, 50, 90, {}},
      {100'001, 22 + 0.28 * 100.001, 90, {40, 80, 140}},
      {250'000, 55, 90, {40, 80, 140}},
      {250'001, 55, 90, {40, 80, 140, 220}},
      {1'000'000, 55, 90, {40, 80, 140, 220}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length_m);
    EXPECT_DOUBLE_EQ(tight_corridor_buffer_km(c.length_m), c.tight_km);
    EXPECT_DOUBLE_EQ(expanded_corridor_buffer_km(c.tight_km), c.expanded_km);
    EXPECT_TRUE(expanded_buffer_worth_trying(c.tight_km, c.expanded_km));
    EXPECT_EQ(wide_corridor_buffers_km(c.length_m), c.wide);
  }
  EXPECT_NEAR(tight_corridor_buffer_km(30'001), 30.4, 0.001);
  EXPECT_FALSE(expanded_buffer_worth_trying(10, 14));
}

TEST(RouteRefinementRules, AnchorsCandidatesAndJoins) {
  // Points 1001 m apart: an anchor at every fifth, the sum restarting there.
  std::vector<std::pair<double, double>> line;
  for (int km = 0; km <= 12; ++km) line.emplace_back(at_km(km).lat, at_km(km).lon);
  std::vector<LatLon> anchors = route_anchors(at_km(0), line, at_km(12), 5000);
  EXPECT_EQ(anchors, (std::vector<LatLon>{at_km(0), at_km(5), at_km(10), at_km(12)}));
  // The last waypoint equal to the last sampled anchor is not repeated.
  anchors = route_anchors(at_km(0), std::span(line).first(11), at_km(10), 5000);
  EXPECT_EQ(anchors, (std::vector<LatLon>{at_km(0), at_km(5), at_km(10)}));
  // Shorter than 5 km: the two waypoints alone.
  EXPECT_EQ(route_anchors(at_km(0), std::span(line).first(4), at_km(3), 5000).size(), 2u);

  auto part = [](const std::string& id, double min_lat, double min_lon, double max_lat, double max_lon) {
    return CorridorPartition{id, id + ".bin", min_lat, min_lon, max_lat, max_lon};
  };
  const LatLon a{47.0, 8.0};
  const LatLon b{47.0, 8.1};
  const std::vector<CorridorPartition> boxes = {
      part("near", 47.02, 8.0, 47.1, 8.1),     // meets the leg box grown by 0.03
      part("holds-b", 46.9, 8.05, 47.1, 8.2),  // holds b only
      part("far", 47.04, 8.0, 47.1, 8.1),      // 0.04 north: misses
      part("holds-a", 46.9, 7.9, 47.1, 8.05),  // holds a only
      part("both", 46.9, 7.9, 47.1, 8.2),
  };
  EXPECT_EQ(leg_candidate_ids(boxes, a, b), (std::vector<std::string>{"both", "holds-a", "holds-b", "near"}));
  const LatLon nan{std::nan(""), 8.0};
  EXPECT_FALSE(box_contains(boxes[4], nan));
  EXPECT_EQ(sub_leg_candidate_ids(boxes, a, b), (std::vector<std::string>{"both", "holds-b", "holds-a", "coarse"}));

  GraphRoute joined;
  append_route_piece(joined, GraphRoute{{1, 2}, 10, 1, 3, {{0, 0}, {0, 1}}, 1, 2});
  append_route_piece(joined, GraphRoute{{2}, 0, 0, 1, {{0, 1}}, 0, 0});
  append_route_piece(joined, GraphRoute{{2, 3, 4}, 5, 2, 4, {{0, 1}, {0, 2}, {0, 3}}, 0, 1});
  EXPECT_EQ(joined.node_ids, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(joined.coords.size(), 4u);
  EXPECT_EQ(joined.distance_m, 15);
  EXPECT_EQ(joined.explored, 8u);
  EXPECT_EQ(joined.descent_m, 3);
  EXPECT_EQ(stitch_after(joined), (PartitionStitch{3, 4}));
  EXPECT_FALSE(stitch_after(GraphRoute{{7}}));
  EXPECT_EQ(debug_position_text({47, 8.5}), "(47.0, 8.5)");
}

TEST_F(FastRouteTest, ProfileAdjustmentsOfObjectiveAndTolls) {
  const velmora_routing::EvConfig config;
  auto ev = [&] { return velmora_routing::RoutingProfile::by_name_with_config("ev-default", config); };
  ASSERT_FLOAT_EQ(ev().ev()->time_weight_wh_per_s(), 4.5f);
  {
    ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
    EXPECT_FLOAT_EQ(apply_ev_spine_objective(ev(), 1).ev()->time_weight_wh_per_s(), 1.8f);
    EXPECT_FLOAT_EQ(apply_ev_spine_objective(ev(), 0).ev()->time_weight_wh_per_s(), 14.0f);
    EXPECT_FLOAT_EQ(apply_ev_spine_objective(ev(), 2).ev()->time_weight_wh_per_s(), 14.0f);
    EXPECT_FLOAT_EQ(apply_ev_spine_objective(ev(), 7).ev()->time_weight_wh_per_s(), 4.5f);
    EXPECT_FLOAT_EQ(apply_ev_spine_objective(ev(), std::nullopt).ev()->time_weight_wh_per_s(), 4.5f);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO EV spine objective 1: time_weight 4.50 -> 1.80",
                                                      "INFO EV spine objective 0: time_weight 4.50 -> 14.00",
                                                      "INFO EV spine objective 2: time_weight 4.50 -> 14.00"}));
    const auto car = velmora_routing::RoutingProfile::by_name_with_config("car-fast", config);
    EXPECT_EQ(apply_ev_spine_objective(car, 1).name(), "car-fast");
  }
  const velmora_routing::FlagByName request = {{" ch ", true}};
  auto avoided = apply_request_toll_overrides(ev(), request);
  EXPECT_EQ(avoided.avoid_tolls().map(), (velmora_routing::FlagByName{{"CH", true}}));
  EXPECT_EQ(apply_request_toll_overrides(ev(), velmora_routing::FlagByName{}).avoid_tolls().map(),
            ev().avoid_tolls().map());

  run(gm_.set_toll_avoidance_overrides({{"CH", true}, {"AT", true}}));
  auto configured = run(gm_.settings().apply_default_toll_overrides(ev()));
  EXPECT_EQ(configured.avoid_tolls().map().at("CH"), true);
  auto both = apply_request_toll_overrides(configured, velmora_routing::FlagByName{{"ch", false}});
  EXPECT_EQ(both.avoid_tolls().map().at("CH"), false);
  EXPECT_EQ(both.avoid_tolls().map().at("AT"), true);
}

}  // namespace
}  // namespace ostrane::routing
