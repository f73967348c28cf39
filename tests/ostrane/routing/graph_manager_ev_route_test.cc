// GraphManager: EV routes through the graph manager: planning on the
// corridor graph of a merged-corridor route, on the coarse graph, the
// fallback to the loaded graph with its failures, the step budgets, the
// conversions of merged graphs, and the checked reads of a plan's indices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "tests/ostrane/routing/road_fixture.h"
#include "tests/support/graph_shorthand.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_cpu.h"
#include "tests/support/time_scale.h"

namespace ostrane::routing {
namespace {

using test_support::at_km;
using test_support::lon_at;
using test_support::RoadSpec;
using test_support::road_box;
using test_support::starting_with;
using velmora_routing::EvBatteryParams;

EvBatteryParams small_battery(double initial_kwh) {
  EvBatteryParams p;
  p.battery_capacity_kwh = 10;
  p.initial_charge_kwh = initial_kwh;
  p.min_charge_kwh = 1;
  p.charge_target_kwh = 9;
  p.max_charge_stops = 20;
  return p;
}

class EvRouteTest : public test_support::GraphManagerFixture {
 protected:
  void SetUp() override {
    test_support::write_split_road(dir_.path());
  }
  void TearDown() override { ::unsetenv("CHARGER_OVERLAY_MANIFEST"); }

  void stations(std::vector<routing_store::ChargerOverlayRecord> records) {
    test_support::use_overlay(file("records.json"), file("overlay.json"), records);
    auto loaded = run(gm_.load_charging_stations());
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  }

  // A station beside the road every 10 km from km 5 (the trip needs about
  // 6.7 kWh; the battery starts 4 kWh above its reserve).
  static std::vector<routing_store::ChargerOverlayRecord> road_stations() {
    std::vector<routing_store::ChargerOverlayRecord> records;
    for (int km = 5; km <= 35; km += 10) records.push_back(routing_store::testing::make_charger_record(km, 47.0, lon_at(km)));
    return records;
  }

  void load_corridor_manifest() {
    auto loaded = run(gm_.load_mapped_graph_from_manifest(write_manifest(
        "m.json", "coarse.bin",
        test_support::split_road_boxes())));
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  }

  common::Result<EvRoutePlan> ev_route(LatLon from, LatLon to, std::optional<EvBatteryParams> params = {},
                                       std::string profile = "ev-default", uint64_t max_steps = 1'000'000) {
    return run(gm_.calculate_ev_route(from, to, std::move(profile), params, std::nullopt, max_steps, 0));
  }
};

TEST_F(EvRouteTest, MergedCorridorRoutePlansStopsOnItsCorridorGraph) {
  load_corridor_manifest();
  stations(road_stations());
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto planned = ev_route(at_km(0), at_km(35), small_battery(5));
  ASSERT_TRUE(planned.ok()) << planned.error().debug();
  EXPECT_EQ(planned->plan_graph_label, "merged-corridor");
  ASSERT_TRUE(planned->plan.corridor);
  EXPECT_EQ(planned->plan.corridor->node_count(), 36u);
  EXPECT_FALSE(planned->graph);
  EXPECT_EQ(planned->previous_label, "coarse");
  ASSERT_GE(planned->plan.route.charge_stop_count, 1u);
  ASSERT_TRUE(planned->check_node_paths().ok());
  // Every planned node read through the plan's own graph is a road node.
  for (size_t leg = 0; leg < planned->plan.leg_node_paths.size(); ++leg) {
    auto nodes = planned->leg_nodes(leg);
    ASSERT_TRUE(nodes.ok()) << nodes.error().debug();
    for (const PlanNode& n : *nodes) {
      EXPECT_GE(n.osm_id, 1000);
      EXPECT_LE(n.osm_id, 1035);
      EXPECT_EQ(n.lat, double(float(47.0)));
    }
  }
  const std::vector<std::string> lines = logs.lines();
  EXPECT_EQ(starting_with(lines, "INFO EV "),
            (std::vector<std::string>{
                "INFO EV spine objective 0: time_weight 4.50 -> 14.00",
                "INFO EV fine corridor: 36 nodes — using for charger A* (detour terminates locally, not full-graph)",
                "INFO EV unified plan: reference 36 nodes, fine_corridor_charger_detour=true"}));

  // An index that does not belong to the plan's graph is refused, not read.
  EvRoutePlan doctored = *planned;
  doctored.plan.leg_node_paths.push_back({36});
  const size_t last = doctored.plan.leg_node_paths.size() - 1;
  EXPECT_EQ(doctored.check_node_paths().error().what(),
            "EV plan leg " + std::to_string(last) + " node index 36 outside its graph (36 nodes)");
  EXPECT_FALSE(doctored.leg_nodes(last).ok());
  EXPECT_EQ(doctored.leg_nodes(last + 1).error().what(), "EV plan has no node path for leg " + std::to_string(last + 1));
  doctored.plan.corridor.reset();
  EXPECT_EQ(doctored.check_node_paths().error().what(), "EV plan carries no graph for its node paths");
}

TEST_F(EvRouteTest, ColdRouteMapsEachPartitionOnceAndAWarmRouteMapsNothing) {
  load_corridor_manifest();
  stations(road_stations());
  const uint64_t after_load = gm_.slot().graph_files_mapped();  // the coarse graph
  const size_t partitions = test_support::split_road_boxes().size();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const uint64_t before = gm_.slot().graph_files_mapped();
    auto planned = ev_route(at_km(0), at_km(35), small_battery(5));
    ASSERT_TRUE(planned.ok()) << planned.error().debug();
    ASSERT_EQ(planned->plan_graph_label, "merged-corridor");
    if (round == 0) {
      EXPECT_GT(gm_.slot().graph_files_mapped(), after_load);
      EXPECT_LE(gm_.slot().graph_files_mapped() - after_load, partitions);
    } else {
      EXPECT_EQ(gm_.slot().graph_files_mapped(), before);
    }
    std::vector<LatLon> ends{at_km(0), at_km(35)};
    run(gm_.restore_graph_label_after_ev_route(planned->previous_label, std::move(ends)));
  }
}

TEST_F(EvRouteTest, SingleGraphPlansAlongThePolylineOnThatGraph) {
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("coarse.bin"))).ok());
  stations(road_stations());
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto planned = ev_route(at_km(0), at_km(35), small_battery(5));
  ASSERT_TRUE(planned.ok()) << planned.error().debug();
  EXPECT_EQ(planned->plan_graph_label, "coarse");
  EXPECT_FALSE(planned->plan.corridor);
  EXPECT_EQ(planned->graph, run(gm_.active_graph()));
  EXPECT_FALSE(planned->previous_label);
  EXPECT_TRUE(planned->check_node_paths().ok());
  EXPECT_GE(planned->plan.route.charge_stop_count, 1u);
  EXPECT_EQ(starting_with(logs.lines(), "INFO EV unified plan: "),
            (std::vector<std::string>{"INFO EV unified plan: reference 36 nodes, fine_corridor_charger_detour=false"}));

  // A car profile still computes the route, then is refused.
  logs.clear();
  auto car = ev_route(at_km(0), at_km(35), {}, "car-fast");
  EXPECT_EQ(car.error().what(), "Car profiles are disabled for EV routing. Use ev-default or ev-efficient.");
  EXPECT_FALSE(starting_with(logs.lines(), "INFO Route calculation using profile 'car-fast'").empty());

  // Start and end on one node: a one-node route gives no reference path.
  EXPECT_EQ(ev_route(at_km(3), at_km(3)).error().what(),
            "EV routing: non-EV route produced insufficient geometry for a reference path");
}

// The fast route runs on partition p (latitude 47); the coarse road lies
// 0.0477 degrees north (5.3 km from p's nodes, 4.8 km from the waypoints at
// latitude 47.0045). Planning along the reference on the coarse graph
// cannot snap its ends, so the plan falls back to the coarse graph with the
// waypoints snapped within 5 km.
TEST_F(EvRouteTest, ReferencePlannerFailureFallsBackToTheLoadedGraph) {
  test_support::write_road(file("p.bin"), RoadSpec{0, 10, 47.0, 2000});
  {
    velmora_routing::testing::GraphSpec spec;
    for (int km = 0; km <= 10; ++km) spec.nodes.push_back(ostrane_test::node_at(47.0477f, float(8.0 + km * 0.0132), 3000 + km));
    spec.nodes.push_back(ostrane_test::node_at(46.9f, 8.0f, 3999));  // widens the grid to the waypoints
    for (uint32_t i = 0; i + 1 < 11; ++i) {
      spec.edges.push_back(ostrane_test::edge_of(i, i + 1, 1000.0f));
      spec.edges.push_back(ostrane_test::edge_of(i + 1, i, 1000.0f));
    }
    ASSERT_TRUE(velmora_routing::testing::write_graph_file(file("north.bin"), spec).ok());
  }
  auto loaded = run(gm_.load_mapped_graph_from_manifest(
      write_manifest("p.json", "north.bin", {routing_store::testing::make_partition("p", "p.bin", 46.99, 7.99, 47.01, 8.2)})));
  ASSERT_TRUE(loaded.ok());
  stations({routing_store::testing::make_charger_record(5, 47.0477, lon_at(5))});
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  const LatLon from{47.0045, lon_at(0)};
  const LatLon to{47.0045, lon_at(10)};
  auto planned = ev_route(from, to);
  ASSERT_TRUE(planned.ok()) << planned.error().debug() << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(planned->plan_graph_label, "coarse");
  EXPECT_EQ(planned->previous_label, "coarse");
  ASSERT_TRUE(planned->graph);
  EXPECT_EQ(planned->graph->node_count(), 12u);  // the coarse graph the fallback planned on
  ASSERT_TRUE(planned->check_node_paths().ok());
  ASSERT_FALSE(planned->plan.route.legs.empty());
  EXPECT_EQ(planned->plan.route.legs.front().osm_node_ids.front(), 3000);
  const std::vector<std::string> lines = logs.lines();
  EXPECT_FALSE(starting_with(lines, "INFO Route on single local partition 'p' (11 pts)").empty());
  EXPECT_EQ(starting_with(lines, "WARN Reference-aligned EV plan failed ("),
            (std::vector<std::string>{"WARN Reference-aligned EV plan failed (No drivable route found between these "
                                      "points on the loaded map (disconnected network or impassable roads).); falling "
                                      "back to coarse graph-only EV"}));
  EXPECT_EQ(starting_with(lines, "INFO Start (47.0045, 8) -> node 3000 (snap ").size(), 1u);
  EXPECT_EQ(starting_with(lines, "INFO End (47.0045, " + test_support::printed(lon_at(10)) + ") -> node 3010 (snap ").size(),
            1u);
  EXPECT_EQ(starting_with(lines, "INFO EV planning station pool: "),
            (std::vector<std::string>{"INFO EV planning station pool: loaded=1, compatible=1"}));
}

TEST_F(EvRouteTest, FallbackFailuresAreTheErrorsOfTheWholeRoute) {
  EXPECT_EQ(run(EvRouteHandler(gm_.slot(), gm_.settings(), gm_.stations()).try_plan_ev_route_loaded_graph(at_km(0), at_km(5), "ev-default", {}, {}, 1000)).error().what(),
            "No binary graph loaded. Call LoadGraphFile first.");
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("coarse.bin"))).ok());
  velmora_routing::EvConfig ccs_only;
  ccs_only.plug_types = {"CCS"};
  run(gm_.set_ev_config(ccs_only));
  auto type2 = routing_store::testing::make_charger_record(5, 47.0, lon_at(10));
  type2.plug_types = "Type2";
  stations({type2});
  struct Case {
    LatLon from, to;
    std::string profile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{50, 8}, at_km(5), "ev-default", "No routable node within 5km of start (50, 8)"},
      {at_km(0), {47.5, 8.25}, "ev-default", "No routable node within 5km of end (47.5, 8.25)"},
      {at_km(0), at_km(5), "car-short", "Car profiles are disabled for EV routing. Use ev-default or ev-efficient."},
      {at_km(0), at_km(5), "ev-default",
       "No charging stations available for the configured plug types (loaded 1 stations, 0 compatible). Load charger "
       "data or adjust EV plug filter."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto planned = run(EvRouteHandler(gm_.slot(), gm_.settings(), gm_.stations()).try_plan_ev_route_loaded_graph(c.from, c.to, c.profile, {}, {}, 100000));
    ASSERT_FALSE(planned.ok());
    EXPECT_EQ(planned.error().what(), c.error);
  }

  // The trip needs a stop and no station fits the plug: the reference
  // planner fails, and the fallback's error is the route's.
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info");
  auto planned = ev_route(at_km(0), at_km(35), small_battery(2));
  ASSERT_FALSE(planned.ok());
  EXPECT_EQ(planned.error().what(), cases.back().error);
  EXPECT_EQ(starting_with(logs.lines(), "WARN Reference-aligned EV plan failed (").size(), 1u);
  EXPECT_EQ(starting_with(logs.lines(), "INFO EV planning station pool: "),
            (std::vector<std::string>{"INFO EV planning station pool: loaded=1, compatible=0"}));
}

// A fallback plan whose caller gives up (cancel or deadline) ends at once
// with the stopped error, rather than running on with the graph read held.
// The plan crosses a large grid and needs charging stops (over a second of
// CPU), so it is still searching when the flag is set, 20 ms of CPU into
// its searches. What it does after the flag is measured in the planning
// thread's CPU time: a busy machine stretches the wall time of a search
// that ends at once, not its work.
TEST_F(EvRouteTest, StoppedFallbackEndsAtOnceWithTheStoppedError) {
  using namespace std::chrono_literals;
  using ostrane_test::ThreadCpuClock;
  const std::string grid = file("grid.bin");
  auto written = velmora_routing::testing::write_graph_file(grid, ostrane_test::street_grid(600));
  ASSERT_TRUE(written.ok()) << written.error().debug();
  ASSERT_TRUE(run(gm_.load_mapped_graph(grid)).ok());
  std::vector<routing_store::ChargerOverlayRecord> records;
  for (int k = 1; k < 8; ++k) records.push_back(routing_store::testing::make_charger_record(k, 47.0 + 0.05 * k, 8.0 + 0.05 * k));
  stations(records);

  // The planning thread logs the station pool, then searches on that thread.
  struct Planner {
    ThreadCpuClock clock;
    std::chrono::nanoseconds began;
  };
  std::promise<Planner> planner_known;
  std::future<Planner> planner = planner_known.get_future();
  ostrane_test::LogCapture logs("ostrane::routing::graph", "info", [&](const ostrane_test::LogCapture::Event& e) {
    if (!e.message.starts_with("EV planning station pool")) return;
    const ThreadCpuClock clock = ThreadCpuClock::of_this_thread();
    planner_known.set_value({clock, clock.now()});
  });

  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::optional<Planner> seen;
  std::chrono::nanoseconds at_stop{};
  std::chrono::steady_clock::time_point stop_set;
  std::thread canceller([&] {
    if (planner.wait_for(ostrane_test::scaled(10s)) == std::future_status::ready) {
      seen = planner.get();
      // 20 ms of the planner's CPU into its searches (or its end).
      while (!ended && seen->clock.now() - seen->began < 20ms) std::this_thread::sleep_for(1ms);
    }
    stop.store(true);
    // Read after the flag is set: the planner's work while this thread is
    // held off the CPU before the store must not count as work after it.
    stop_set = std::chrono::steady_clock::now();
    if (seen) at_stop = seen->clock.now();
  });
  auto planned = run(EvRouteHandler(gm_.slot(), gm_.settings(), gm_.stations())
                         .try_plan_ev_route_loaded_graph({47.0, 8.0}, {47.599, 8.599}, "ev-default", small_battery(3),
                                                         {}, 50'000'000, &stop));
  const auto wall_ended = std::chrono::steady_clock::now();
  ended = true;
  canceller.join();
  ASSERT_TRUE(seen.has_value()) << "the plan never logged its station pool: " << ::testing::PrintToString(logs.lines());
  const std::chrono::nanoseconds work_after_stop = seen->clock.now() - at_stop;
  ASSERT_FALSE(planned.ok()) << "the plan ended before the stop: " << planned->plan.route.legs.size() << " legs";
  EXPECT_EQ(planned.error().what(), velmora_routing::RouteFindError::stopped().text());
  EXPECT_LT(work_after_stop, ostrane_test::scaled(100ms))
      << std::chrono::duration_cast<std::chrono::microseconds>(work_after_stop).count() << " us of planner CPU after the stop";
  EXPECT_LT(wall_ended - stop_set, ostrane_test::scaled(10s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(wall_ended - stop_set).count() << " ms after the stop";
}

TEST(EvRouteRules, StepBudgetsAreClampedAtBothEnds) {
  struct Case {
    uint64_t max_steps, corridor, coarse;
  };
  for (const Case& c : std::vector<Case>{{0, 20'000, 200'000},
                                         {19'999, 20'000, 200'000},
                                         {300'000, 300'000, 300'000},
                                         {600'001, 600'000, 600'001},
                                         {10'000'000, 600'000, 4'000'000}}) {
    SCOPED_TRACE(c.max_steps);
    EXPECT_EQ(corridor_planner_steps(c.max_steps), c.corridor);
    EXPECT_EQ(coarse_reference_planner_steps(c.max_steps), c.coarse);
  }
}

TEST(EvRouteRules, MergedGraphsBecomeCorridorsAndReferencePaths) {
  MergedGraphArrays arrays;
  MergedEdge e;
  e.length_m = 760;
  e.highway = "primary";
  e.highway_code = 4;
  e.maxspeed_kmh = 80;
  e.toll = true;
  e.flag_bit1 = true;
  arrays.add_node(10, 47.0f, 8.0f);
  e.target = 1;
  arrays.add_edge(e);
  arrays.add_node(11, 47.0f, 8.01f);
  e.target = 2;
  arrays.add_edge(e);
  e.target = 0;
  e.length_m = 500;
  arrays.add_edge(e);
  arrays.add_node(12, 47.0f, 8.02f);
  auto built = MergedCorridorGraph::build(std::move(arrays));
  ASSERT_TRUE(built.ok()) << built.error().debug();
  const MergedCorridorGraph& merged = *built;

  std::shared_ptr<const velmora_routing::CorridorGraph> corridor = corridor_from_merged(merged);
  ASSERT_EQ(corridor.get(), &merged.corridor());  // shared, not copied
  ASSERT_EQ(corridor->node_count(), 3u);
  EXPECT_EQ(corridor->osm_id(2), 12);
  EXPECT_EQ(corridor->edge_count(), 3u);
  EXPECT_EQ(corridor->edge_target(corridor->out_edges(1).first), 2u);  // targets kept
  EXPECT_EQ(corridor->edge_target(corridor->out_edges(1).first + 1), 0u);

  const std::vector<uint32_t> path = {0, 1, 2};
  velmora_routing::EvReferencePath ref = ev_reference_from_merged(merged, path);
  EXPECT_EQ(ref.osm_node_ids, (std::vector<int64_t>{10, 11, 12}));
  ASSERT_EQ(ref.edges.size(), 2u);
  EXPECT_EQ(ref.edges[1].target, 0u);  // target dropped, attributes kept
  EXPECT_EQ(ref.edges[1].length_m, 760.0f);
  EXPECT_EQ(ref.edges[1].highway, "primary");
  EXPECT_TRUE(ref.edges[1].toll);
  EXPECT_TRUE(ref.edges[1].flag_bit1);
  EXPECT_EQ(ref.edges[1].edge_extra_b, 0u);
  EXPECT_EQ(ref.coords[1].lon_deg, double(8.01f));

  const std::vector<uint32_t> one = {2};
  ref = ev_reference_from_merged(merged, one);
  EXPECT_EQ(ref.osm_node_ids.size(), 1u);
  EXPECT_TRUE(ref.edges.empty());
  EXPECT_TRUE(ev_reference_from_merged(merged, {}).osm_node_ids.empty());
  const std::vector<uint32_t> outside = {0, 3};
  EXPECT_TRUE(ev_reference_from_merged(merged, outside).osm_node_ids.empty());
}

}  // namespace
}  // namespace ostrane::routing
