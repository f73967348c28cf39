// Searches on merged corridor graphs: optimal costs against the router on
// one graph, turn bans (also across a waypoint), snapping limits and
// bearings, step budgets, and the partition-level wrapper's outcomes.
#include "ostrane/routing/merged_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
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
using velmora_routing::RoutingProfile;
using velmora_routing::testing::EdgeSpec;
using velmora_routing::testing::GraphSpec;

// Builds small road graphs in temporary files, merges them into one corridor graph and checks the
// routes found on it. The helpers below describe nodes and edges as a GraphSpec; merged_of writes
// each spec to its own file, opens it and merges the results. Searches take coordinates, not node
// numbers, so the tests pass node positions and then compare OpenStreetMap ids, which do not
// depend on how the merged graph numbers its nodes. The last test goes through FastRouteHandler
// and reads its log lines, so the capture there must exist before the calls it observes.
RoutingProfile profile(const char* name) {
  return RoutingProfile::by_name_with_config(name, velmora_routing::EvConfig{});
}

// Files are named p0.bin, p1.bin and so on by position in `specs`. The merge result is checked on
// two levels, since it can fail and can also succeed without holding a graph.
MergedCorridorGraph merged_of(const ostrane_test::TempDir& dir, const std::vector<GraphSpec>& specs) {
  std::vector<std::shared_ptr<const velmora_routing::MappedGraph>> graphs;
  for (size_t i = 0; i < specs.size(); ++i) graphs.push_back(ostrane_test::open_graph(dir, specs[i], "p" + std::to_string(i) + ".bin"));
  auto merged = merge_partition_graphs(graphs);
  if (!merged.ok() || !merged->has_value()) {
    ADD_FAILURE() << "no merged graph";
    // ADD_FAILURE only records the failure and lets execution go on, and there is no graph to
    // return here, so the process has to stop.
    std::abort();
  }
  return std::move(**merged);
}

// Takes positions in spec.nodes, not OpenStreetMap ids: in junction() the edge a - b is 0, 1
// although the ids are 1 and 2.
void both_ways(GraphSpec& spec, uint32_t a, uint32_t b, float length) {
  spec.edges.push_back(edge_of(a, b, length));
  spec.edges.push_back(edge_of(b, a, length));
}

// A 4 x 4 grid, ids 100 + 10 r + c, edges both ways with varied lengths
// and speeds. `columns` limits the nodes and edges to a column range.
GraphSpec grid(int first_col, int last_col) {
  GraphSpec spec;
  // Row-major position within this column range, so the same place has different indices in
  // different partitions: row 1, column 2 is 5 in grid(0, 2) but 2 in grid(2, 3). The shared id
  // 112 is what ties the two together.
  auto index = [&](int r, int c) { return uint32_t(r * (last_col - first_col + 1) + (c - first_col)); };
  for (int r = 0; r < 4; ++r) {
    for (int c = first_col; c <= last_col; ++c) {
      spec.nodes.push_back(node_at(47.0f + 0.001f * float(r), 8.0f + 0.0015f * float(c), 100 + 10 * r + c));
    }
  }
  auto add = [&](int r1, int c1, int r2, int c2) {
    for (auto [s, t] : {std::pair{index(r1, c1), index(r2, c2)}, std::pair{index(r2, c2), index(r1, c1)}}) {
      // Length and speed come from grid-wide row and column numbers, so a shared edge is identical
      // in both partitions: (0, 2) - (1, 2) gives 120 + (27 % 5) * 20 = 160 m and 30 + (4 % 3) *
      // 20 = 50 km/h in each. Lengths start at 120 m, above the 111 to 114 m between neighbouring
      // nodes, so no edge is shorter than the straight line.
      EdgeSpec e = edge_of(s, t, float(120 + ((r1 * 7 + c1 * 13 + r2) % 5) * 20));
      e.maxspeed_kmh = uint8_t(30 + ((r1 + c1 + c2) % 3) * 20);
      spec.edges.push_back(e);
    }
  };
  for (int r = 0; r < 4; ++r) {
    for (int c = first_col; c <= last_col; ++c) {
      // Looking only towards higher columns and rows visits each neighbouring pair once; add()
      // then stores both directions.
      if (c + 1 <= last_col) add(r, c, r, c + 1);
      if (r + 1 < 4) add(r, c, r + 1, c);
    }
  }
  return spec;
}

// Returns the stored float coordinates widened to double, so a waypoint placed there lies exactly
// on the node. If the id is absent the test is marked failed and (0, 0) or whatever LatLon
// defaults to is returned.
LatLon position(const MergedCorridorGraph& g, int64_t osm_id) {
  for (uint32_t k = 0; k < g.node_count(); ++k) {
    const MergedNode n = g.node(k);
    if (n.osm_id == osm_id) return {double(n.lat), double(n.lon)};
  }
  ADD_FAILURE() << "no node " << osm_id;
  return {};
}

TEST(MergedSearch, CostsMatchTheRouterOnOneGraphAcrossPartitions) {
  ostrane_test::TempDir dir;
  const GraphSpec whole = grid(0, 3);
  auto single = ostrane_test::open_graph(dir, whole, "whole.bin");
  ASSERT_NE(single, nullptr);
  // Two partitions sharing column 2 (its edges are stored twice).
  const MergedCorridorGraph split = merged_of(dir, {grid(0, 2), grid(2, 3)});
  ASSERT_EQ(split.node_count(), 16u);
  for (const char* name : {"car-short", "car-fast", "ev-default"}) {
    const RoutingProfile p = profile(name);
    // Steps of 3 and 2 give 6 starts and 8 targets; without the equal pairs 0, 6 and 12 that
    // leaves 45 routes per profile, many of them crossing the shared column.
    for (uint32_t s = 0; s < 16; s += 3) {
      for (uint32_t t = 0; t < 16; t += 2) {
        if (s == t) continue;
        auto expected = velmora_routing::router::find_route_with_approach(*single, s, t, p, 1'000'000, std::nullopt);
        ASSERT_TRUE(expected.ok());
        const LatLon a{double(single->node_lat_deg(s)), double(single->node_lon_deg(s))};
        const LatLon b{double(single->node_lat_deg(t)), double(single->node_lon_deg(t))};
        auto got = calculate_route_on_merged_graph(split, {a, b}, p, 1'000'000);
        ASSERT_TRUE(got.ok()) << got.error().debug();
        // Costs are compared rather than node lists because different paths may tie. The tolerance
        // is a thousandth of the cost, but at least 0.001.
        EXPECT_NEAR(got->cost, expected->cost, 1e-3 * std::max(1.0, expected->cost)) << name << " " << s << "->" << t;
        EXPECT_EQ(got->node_ids.front(), single->node_osm_id(s));
        EXPECT_EQ(got->node_ids.back(), single->node_osm_id(t));
        ASSERT_EQ(got->path.size(), got->node_ids.size());
        // `path` holds indices into the merged graph and node_ids the OpenStreetMap ids of the
        // same nodes, so both must describe the same walk.
        for (size_t k = 0; k < got->path.size(); ++k) EXPECT_EQ(split.osm_id(got->path[k]), got->node_ids[k]);
      }
    }
  }
}

// a(1) - b(2) - c(3) in a row 76 m apart; d(4) north-east of b joins b and
// c by 80 m edges; e(5) south of b joins b by 112 m.
GraphSpec junction(std::vector<velmora_routing::OsmTriple> bans) {
  GraphSpec spec;
  spec.nodes = {node_at(47, 8, 1), node_at(47, 8.001f, 2), node_at(47, 8.002f, 3), node_at(47.0005f, 8.0015f, 4),
                node_at(46.999f, 8.001f, 5)};
  both_ways(spec, 0, 1, 76);
  both_ways(spec, 1, 2, 76);
  both_ways(spec, 1, 3, 80);
  both_ways(spec, 3, 2, 80);
  both_ways(spec, 4, 1, 112);
  spec.osm_triples = std::move(bans);
  return spec;
}

TEST(MergedSearch, TurnBansActOnTheArrivalAndAcrossWaypoints) {
  ostrane_test::TempDir dir;
  const MergedCorridorGraph banned = merged_of(dir, {junction({{1, 2, 3}})});
  const RoutingProfile p = profile("car-short");
  const LatLon a = position(banned, 1), b = position(banned, 2), c = position(banned, 3), e = position(banned, 5);

  auto around = calculate_route_on_merged_graph(banned, {a, c}, p, 1000);
  ASSERT_TRUE(around.ok()) << around.error().debug();
  EXPECT_EQ(around->node_ids, (std::vector<int64_t>{1, 2, 4, 3}));
  // The ban on 1, 2, 3 rules out the direct 76 + 76 = 152 m, leaving 76 + 80 + 80 = 236 m through
  // d. Going to e and back to shed the banned arrival would take 76 + 112 + 112 + 76 = 376 m.
  EXPECT_DOUBLE_EQ(around->cost, 236);
  EXPECT_DOUBLE_EQ(around->distance_m, 236);
  // Arriving at b from e, b -> c stays allowed.
  auto from_e = calculate_route_on_merged_graph(banned, {e, c}, p, 1000);
  ASSERT_TRUE(from_e.ok());
  EXPECT_EQ(from_e->node_ids, (std::vector<int64_t>{5, 2, 3}));
  // The first leg ends a -> b, so the second may not start b -> c.
  auto via_b = calculate_route_on_merged_graph(banned, {a, b, c}, p, 1000);
  ASSERT_TRUE(via_b.ok());
  EXPECT_EQ(via_b->node_ids, (std::vector<int64_t>{1, 2, 4, 3}));
  // The legs 1, 2 and 2, 4, 3 have five entries between them; the waypoint where they join is kept
  // once.
  EXPECT_EQ(via_b->path.size(), 4u);

  // Without bans the direct way is taken.
  const MergedCorridorGraph open = merged_of(dir, {junction({})});
  auto direct = calculate_route_on_merged_graph(open, {a, b, c}, p, 1000);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->node_ids, (std::vector<int64_t>{1, 2, 3}));
}

TEST(MergedSearch, StepBudgetsAndLegsToTheSameNode) {
  ostrane_test::TempDir dir;
  const MergedCorridorGraph open = merged_of(dir, {junction({})});
  // This ban touches none of the routes asked for below. It is there because a graph with any ban
  // needs one step even when start and goal coincide, as the explored counts show.
  const MergedCorridorGraph banned = merged_of(dir, {junction({{5, 2, 1}})});
  const RoutingProfile p = profile("car-short");
  const LatLon a = position(open, 1), c = position(open, 3);

  // Start equal to goal: one node, cost 0; no steps without bans, one with.
  for (uint64_t steps : {0u, 1u}) {
    auto same = calculate_route_on_merged_graph(open, {a, a}, p, steps);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->node_ids, std::vector<int64_t>{1});
    EXPECT_EQ(same->explored, 0u);
    EXPECT_EQ(same->cost, 0);
  }
  auto same_banned = calculate_route_on_merged_graph(banned, {a, a}, p, 1);
  ASSERT_TRUE(same_banned.ok());
  EXPECT_EQ(same_banned->node_ids, std::vector<int64_t>{1});
  EXPECT_EQ(same_banned->explored, 1u);
  EXPECT_EQ(calculate_route_on_merged_graph(banned, {a, a}, p, 0).error().what(),
            "No merged route found between waypoints 0 and 1");

  // Budgets too small for a real leg.
  for (const MergedCorridorGraph* g : {&open, &banned}) {
    for (uint64_t steps : {0u, 1u}) {
      // c and a are two edges apart, so neither budget can finish the first leg, and the error
      // names that leg rather than the later one.
      auto failed = calculate_route_on_merged_graph(*g, {c, a, c}, p, steps);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().what(), "No merged route found between waypoints 0 and 1");
    }
  }
  // One or no waypoint gives the empty route.
  EXPECT_EQ(*calculate_route_on_merged_graph(open, {a}, p, 10), MergedGraphRoute{});
  EXPECT_EQ(*calculate_route_on_merged_graph(open, {}, p, 10), MergedGraphRoute{});
}

TEST(MergedSearch, SnappingLimitsEdgelessNodesAndBearings) {
  ostrane_test::TempDir dir;
  // p(1) and q(2) joined; r(3) has no edges and lies on the waypoint.
  // Waypoint 0 is at (47, 8); east(4) lies 250 m east of waypoint 1
  // (1 km east of waypoint 0), north(5) 200 m north of it.
  GraphSpec spec;
  // Degrees of longitude covering 1000 m at latitude 47, about 0.0132; a degree of latitude is
  // taken as 111194.93 m, shrunk by the cosine of the latitude.
  const double east_deg = 1000 / (111194.93 * std::cos(47 * M_PI / 180));
  const float w1_lon = float(8 + east_deg);
  spec.nodes = {node_at(47, 8, 1), node_at(47.0001f, 8, 2), node_at(47.05f, 8.0f, 3),
                node_at(47, float(8 + 1.25 * east_deg), 4), node_at(float(47 + 200 / 111194.93), w1_lon, 5)};
  both_ways(spec, 0, 1, 12);
  both_ways(spec, 0, 3, 1300);
  both_ways(spec, 0, 4, 1300);
  const MergedCorridorGraph g = merged_of(dir, {spec});
  const RoutingProfile p = profile("car-short");

  ostrane_test::LogCapture logs("ostrane::routing::graph");
  auto route = calculate_route_on_merged_graph(g, {{47, 8}, {47, double(w1_lon)}}, p, 1000);
  ASSERT_TRUE(route.ok()) << route.error().debug();
  // north(5) is nearer to waypoint 1, 200 m against 250 m, but the trip runs east, so the node
  // lying along that direction wins.
  EXPECT_EQ(route->node_ids.back(), 4);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0], "INFO   [merged] Waypoint 0 (47, 8) -> node 1 (snap 0m)");
  EXPECT_EQ(logs.lines()[1].substr(0, 5), "INFO ");
  EXPECT_NE(logs.lines()[1].find("-> node 4 (snap 250m) (corridor-aligned)"), std::string::npos) << logs.lines()[1];

  // The edgeless node 3 sits on the waypoint but is no candidate: the
  // nearest connected node is north(5), 5.4 km away.
  auto off = calculate_route_on_merged_graph(g, {{47.05, 8}, {47, 8}}, p, 1000);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->node_ids.front(), 5);

  // 11.9 km north of the northernmost node still snaps; 12.1 km fails.
  const double km = 1000 / 111194.93;
  const double north_lat = double(spec.nodes[4].lat_deg);
  EXPECT_TRUE(calculate_route_on_merged_graph(g, {{north_lat + 11.9 * km, double(w1_lon)}}, p, 10).ok());
  const LatLon too_far{north_lat + 12.1 * km, double(w1_lon)};
  // Waypoint 0 lies on a node, so only the second can fail, and the message must carry its index.
  auto failed = calculate_route_on_merged_graph(g, {{47, 8}, too_far}, p, 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().what(), "No merged routable node within 12km of waypoint 1 " + position_text(too_far));
}

TEST(MergedSearch, HeuristicPerProfile) {
  const std::vector<MergedNode> nodes = {{1, 47, 8}, {2, 47.01f, 8}};
  // The latitude is written as a float and widened, as the node stores it; a plain 47.01 would
  // give a slightly different distance.
  const double d = velmora_routing::HaversineFrom(double(47.01f), 8).distance_m(47, 8);
  EXPECT_DOUBLE_EQ(merged_heuristic(nodes, 0, 1, profile("car-short")), d);
  const RoutingProfile fast = profile("car-fast");
  EXPECT_DOUBLE_EQ(merged_heuristic(nodes, 0, 1, fast), d / fast.car()->max_speed_ms());
  const RoutingProfile ev = profile("ev-default");
  const auto& e = *ev.ev();
  // The EV estimate adds energy and weighted time. Consumption is per kilometre, hence the
  // division by 1000 for metres, and dividing km/h by 3.6 gives m/s, so distance over speed is in
  // seconds.
  EXPECT_DOUBLE_EQ(merged_heuristic(nodes, 0, 1, ev),
                   d * (double(e.base_consumption_wh_per_km()) * 0.08) / 1000 +
                       d * double(e.time_weight_wh_per_s()) / (double(e.max_speed_kmh()) / 3.6));
}

class MergedPartitionsTest : public test_support::GraphManagerFixture {};

TEST_F(MergedPartitionsTest, OutcomesAreLoggedUnderTheLabel) {
  auto w = velmora_routing::testing::write_graph_file(file("w.bin"), grid(0, 2));
  auto e = velmora_routing::testing::write_graph_file(file("e.bin"), grid(2, 3));
  ASSERT_TRUE(w.ok() && e.ok());
  // missing.bin is never written. The parts count in the log still includes it, while the 16 nodes
  // come from the two readable files.
  const std::vector<CorridorPartition> parts = {{"W", file("w.bin"), 0, 0, 0, 0},
                                                {"X", file("missing.bin"), 0, 0, 0, 0},
                                                {"E", file("e.bin"), 0, 0, 0, 0}};
  const RoutingProfile p = profile("car-short");
  ostrane_test::LogCapture logs("ostrane::routing::graph");

  EXPECT_FALSE(run(FastRouteHandler(gm_.slot(), gm_.settings()).try_route_on_merged_partitions({}, {{47, 8}, {47, 8.0045}}, p, "tight", 1000)).value());
  EXPECT_TRUE(logs.lines().empty());

  auto found = run(FastRouteHandler(gm_.slot(), gm_.settings()).try_route_on_merged_partitions(parts, {{47, 8}, {47.003, 8.0045}}, p, "tight", 100000));
  ASSERT_TRUE(found.ok()) << found.error().debug();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->graph.node_count(), 16u);
  EXPECT_EQ((*found)->route.node_ids.back(), 133);
  const std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "WARN tight: merged corridor has 0 OSM triple turn bans — illegal maneuvers the graph would forbid "
            "cannot be blocked on this union (check shard v3 payloads / importer restrictions)");
  // Only the text before the merge time is compared, since that time varies. The files hold 34 and
  // 20 directed edges; the 6 in the shared column count once, giving 48.
  EXPECT_EQ(lines[3].rfind("INFO tight: parts=3, nodes=16, edges=48, merge_ms=", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find(fmt::format(", cost={:.1f}", (*found)->route.cost)), std::string::npos);

  // Having no route is an ordinary outcome: the call succeeds with an empty optional and the
  // reason goes to the log, so a caller must check both levels.
  auto none = run(FastRouteHandler(gm_.slot(), gm_.settings()).try_route_on_merged_partitions(parts, {{47, 8}, {10, 3}}, p, "wide 40 km", 1000));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(logs.lines().back().rfind("WARN wide 40 km: no route on merged graph (parts=3 nodes=16 merge_ms=", 0), 0u);
  EXPECT_NE(logs.lines().back().find("): No merged routable node within 12km of waypoint 1 (10, 3)"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrane::routing
