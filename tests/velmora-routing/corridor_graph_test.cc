#include "velmora-routing/corridor_graph.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_graphs.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/route_graph.h"

namespace velmora_routing {
namespace {

using namespace test_graphs;

RoutingProfile car_short() { return CarProfile::car_short(); }

std::string describe(const RouteSearchResult& r) {
  if (!r.ok()) return r.error().debug();
  std::string s = "path";
  for (NodeIdx n : r->path) s += " " + std::to_string(n);
  return s + " cost " + std::to_string(r->cost) + " steps " + std::to_string(r->explored);
}

GraphEdge road(NodeIdx target, float length_m, uint8_t access = 0, uint8_t highway_code = 11) {
  GraphEdge e;
  e.target = target;
  e.length_m = length_m;
  e.access = access;
  e.highway_code = highway_code;
  e.highway = road_class_name(highway_code);
  return e;
}

// A corridor graph from adjacency lists; node i lies at 42.5 + spacing x i
// N, 1.5 E and has id 100 + i.
CorridorGraph corridor(const std::vector<std::vector<GraphEdge>>& adjacency,
                       std::vector<OsmTriple> bans = {}, float spacing_deg = 0.001f) {
  const size_t n = adjacency.size();
  std::vector<OsmId> ids;
  std::vector<float> lats, lons;
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(OsmId(100 + i));
    lats.push_back(42.5f + spacing_deg * float(i));
    lons.push_back(1.5f);
  }
  return corridor_from_lists(ids, lats, lons, adjacency, std::move(bans));
}

// 0 -> 1 -> 2 -> 3, 200 m per edge; the banned variant forbids a turn no
// route here makes, so the turn-aware form is searched.
CorridorGraph chain(bool turn_aware) {
  return corridor({{road(1, 200)}, {road(2, 200)}, {road(3, 200)}, {}},
                  turn_aware ? std::vector<OsmTriple>{{1, 2, 3}} : std::vector<OsmTriple>{});
}

TEST(CorridorGraph, BudgetsAndTrivialRoutes) {
  for (const bool turn_aware : {false, true}) {
    SCOPED_TRACE(turn_aware ? "turn-aware" : "node");
    const CorridorGraph g = chain(turn_aware);
    EXPECT_EQ(describe(g.find_route(2, 2, car_short(), 10)), "path 2 cost 0.000000 steps 1");
    // A budget of 0 behaves as 1: the start's neighbour is never reached.
    EXPECT_EQ(describe(g.find_route(0, 3, car_short(), 0)), "StepsExhausted { max_steps: 1 }");
    EXPECT_EQ(describe(g.find_route(0, 3, car_short(), 50'000'000)),
              "path 0 1 2 3 cost 600.000000 steps 4");
    EXPECT_EQ(describe(g.find_route(3, 0, car_short(), 100)), "Unreachable");
  }
  const CorridorGraph empty = corridor({});
  EXPECT_EQ(describe(empty.find_route(0, 0, car_short(), 10)), "Unreachable");
}

// The node form counts every entry taken, closed ones included; the
// turn-aware form counts expansions. All nodes at one point (lower bound 0):
// 0 -> 1 costs 200 but 0 -> 2 -> 1 only 100, so node 1 is pushed twice.
TEST(CorridorGraph, StepCountsOfTheTwoForms) {
  const std::vector<std::vector<GraphEdge>> adjacency = {
      {road(1, 200), road(2, 50)}, {road(3, 200)}, {road(1, 50)}, {}};
  const CorridorGraph by_node = corridor(adjacency, {}, 0.0f);
  const CorridorGraph by_turn = corridor(adjacency, {{-1, -2, -3}}, 0.0f);
  // Node form: 0, 2, 1 (cost 100), 1 again (closed), 3.
  EXPECT_EQ(describe(by_node.find_route(0, 3, car_short(), 100)), "path 0 2 1 3 cost 300.000000 steps 5");
  // Turn form: expands (-, 0), (0, 2), (2, 1) and (0, 1), a state of its own.
  EXPECT_EQ(describe(by_turn.find_route(0, 3, car_short(), 100)), "path 0 2 1 3 cost 300.000000 steps 5");
  EXPECT_EQ(describe(by_node.find_route(0, 3, car_short(), 4)), "StepsExhausted { max_steps: 4 }");
  EXPECT_EQ(describe(by_turn.find_route(0, 3, car_short(), 4)), "StepsExhausted { max_steps: 4 }");
}

//  S(0) -> 1 -> 2 -> 3 -> E(4), a parking area 3 <-> E reached only by
//  restricted roads, one more restricted road between 1 and 2.
TEST(CorridorGraph, AccessClassesAndIslands) {
  struct Case {
    const char* name;
    uint8_t middle_access;   // edge 1 -> 2
    uint8_t parking_access;  // edges 3 <-> 4
    double want_cost;        // < 0: Unreachable
  };
  const Case cases[] = {
      {"parking roads at the destination are free", 0, 2, 400},
      {"the same class in the middle costs ten times", 2, 0, 400 + 9 * 100},
      {"class 4 into the destination's island", 0, 4, 400},
      {"class 4 in the middle", 4, 0, -1},
      {"class 6 anywhere", 0, 6, -1},
  };
  for (const bool turn_aware : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(turn_aware ? "turn-aware: " : "node: ") + c.name);
      const CorridorGraph g = corridor(
          {{road(1, 100)}, {road(2, 100, c.middle_access)}, {road(3, 100)},
           {road(4, 100, c.parking_access)}, {road(3, 100, c.parking_access)}},
          turn_aware ? std::vector<OsmTriple>{{-1, -2, -3}} : std::vector<OsmTriple>{});
      RouteSearchResult r = g.find_route(0, 4, car_short(), 1000);
      if (c.want_cost < 0) {
        EXPECT_EQ(describe(r), "Unreachable");
      } else {
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_NEAR(r->cost, c.want_cost, 1e-6);
      }
      // Without the access rules every class is priced by the profile alone.
      CorridorSearchOptions plain;
      plain.access_rules = false;
      plain.bidirectional = true;
      RouteSearchResult priced = g.find_route(0, 4, car_short(), 1000, plain);
      ASSERT_TRUE(priced.ok()) << describe(priced);
      EXPECT_EQ(priced->path, (std::vector<NodeIdx>{0, 1, 2, 3, 4}));
      EXPECT_NEAR(priced->cost, 400, 1e-6);
    }
  }
}

// Lengths from a damaged file: an edge whose cost is not finite (minus
// infinity included) is never used, in either form.
TEST(CorridorGraph, EdgesWithNonFiniteCostsAreLeftOut) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {-inf, std::numeric_limits<float>::quiet_NaN(), inf}) {
    for (const bool turn_aware : {false, true}) {
      SCOPED_TRACE(std::to_string(bad) + (turn_aware ? " turn-aware" : " node"));
      // 0 -> 1 -> 2 over the damaged edge, or 0 -> 2 directly.
      const CorridorGraph g =
          corridor({{road(1, 100), road(2, 500)}, {road(2, bad)}, {}},
                   turn_aware ? std::vector<OsmTriple>{{-1, -2, -3}} : std::vector<OsmTriple>{});
      const RouteSearchResult r = g.find_route(0, 2, car_short(), 100);
      ASSERT_TRUE(r.ok()) << describe(r);
      EXPECT_EQ(r->path, (std::vector<NodeIdx>{0, 2}));
      EXPECT_EQ(r->cost, 500.0);
    }
  }
}

TEST(CorridorGraph, PrivateIslandIsCutAt10000Nodes) {
  std::vector<std::vector<GraphEdge>> adjacency(10'050);
  for (NodeIdx i = 0; i + 1 < adjacency.size(); ++i) adjacency[i].push_back(road(i + 1, 1, 1));
  const CorridorGraph g = corridor(adjacency, {}, 0.0f);
  EXPECT_EQ(g.private_island_from(0).size(), 10'000u);
  EXPECT_EQ(g.private_island_from(10'040).size(), 10u);
  EXPECT_TRUE(g.private_island_from(20'000).empty());
}

// Arrays that break an invariant are refused with the invariant named,
// never truncated or read past.
TEST(CorridorGraph, BuildNamesTheBrokenInvariant) {
  // Two nodes, 0 -> 1 and 1 -> 0.
  const auto valid = [] {
    CorridorGraphArrays a;
    a.add_node(7, 42.5f, 1.5f);
    a.add_edge(road(1, 10));
    a.add_node(8, 42.501f, 1.5f);
    a.add_edge(road(0, 10));
    return a;
  };
  struct Case {
    const char* name;
    void (*breakage)(CorridorGraphArrays&);
    const char* want;  // "" when the arrays are valid
  };
  const Case cases[] = {
      {"valid", [](CorridorGraphArrays&) {}, ""},
      {"no nodes at all", [](CorridorGraphArrays& a) { a = {}; }, ""},
      {"latitudes missing", [](CorridorGraphArrays& a) { a.lats.pop_back(); },
       "Corridor graph malformed: lats has 1 entries for 2 nodes"},
      {"first_out one short", [](CorridorGraphArrays& a) { a.first_out.pop_back(); },
       "Corridor graph malformed: first_out has 2 entries for 2 nodes (needs node count + 1)"},
      {"first_out not from 0", [](CorridorGraphArrays& a) { a.first_out[0] = 1; },
       "Corridor graph malformed: first_out starts at 1, not 0"},
      {"first_out decreasing", [](CorridorGraphArrays& a) { a.first_out = {0, 2, 1}; },
       "Corridor graph malformed: first_out decreases at node 1 (1 after 2)"},
      {"first_out short of the edges", [](CorridorGraphArrays& a) { a.first_out[2] = 1; },
       "Corridor graph malformed: first_out ends at 1, but head has 2 edges"},
      {"lengths missing", [](CorridorGraphArrays& a) { a.length_m.pop_back(); },
       "Corridor graph malformed: length_m has 1 entries for 2 edges"},
      {"edge to a missing node", [](CorridorGraphArrays& a) { a.head[1] = 70'000; },
       "Corridor graph malformed: edge 1 leads to node 70000 of 2"},
      {"unknown road class", [](CorridorGraphArrays& a) { a.highway_code[0] = 15; },
       "Corridor graph malformed: edge 0 has road class code 15"},
      {"unknown country", [](CorridorGraphArrays& a) { a.country_code[0] = 47; },
       "Corridor graph malformed: edge 0 has country code 47"},
      {"access class beyond 7", [](CorridorGraphArrays& a) { a.access[1] = 8; },
       "Corridor graph malformed: edge 1 has access class 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorridorGraphArrays arrays = valid();
    c.breakage(arrays);
    const common::Result<CorridorGraph> g = CorridorGraph::build(std::move(arrays));
    EXPECT_EQ(g.ok() ? "" : g.error().what(), std::string(c.want));
  }
}

//  A(0) -> B(1) -> C(2), and D(3) -> B; the ban (A, B, C) by ids 100, 101,
//  102. From A the route to C must use the detour B -> E(4) -> C.
TEST(CorridorGraph, TurnBansFollowTheArrivingNode) {
  const CorridorGraph g = corridor({{road(1, 100)},
                                    {road(2, 100), road(4, 300)},
                                    {},
                                    {road(1, 100)},
                                    {road(2, 300)}},
                                   {{100, 101, 102}});
  EXPECT_EQ(describe(g.find_route(0, 2, car_short(), 100)), "path 0 1 4 2 cost 700.000000 steps 4");
  EXPECT_EQ(describe(g.find_route(3, 2, car_short(), 100)), "path 3 1 2 cost 200.000000 steps 3");
}

// All nodes at one point (lower bound 0): 0 -> 1 and 0 -> 2 cost 100 each,
// 1 -> 3 and 2 -> 3 another 100. Among equal estimates the turn-aware queue
// gives the larger node first, then the larger previous id.
TEST(CorridorGraph, TurnAwareTieOrder) {
  const CorridorGraph g = corridor(
      {{road(1, 100), road(2, 100)}, {road(3, 100)}, {road(3, 100)}, {}}, {{-1, -2, -3}}, 0.0f);
  // Expands 0 and 2 before node 1 comes out.
  EXPECT_EQ(describe(g.find_route(0, 1, car_short(), 100)), "path 0 1 cost 100.000000 steps 3");
  // (3, after 2) comes out before (3, after 1).
  EXPECT_EQ(describe(g.find_route(0, 3, car_short(), 100)), "path 0 2 3 cost 200.000000 steps 4");
}

TEST(CorridorGraph, RandomGraphsMatchDijkstraOracles) {
  std::mt19937 rng(424242);
  TempDir dir;
  const RoutingProfile profiles[] = {car_short(), CarProfile::car_fast(),
                                     EvProfile::from_config(EvConfig{})};
  int found = 0;
  for (int round = 0; round < 16; ++round) {
    RandomGraphOptions o;
    o.nodes = 50 + 4 * round;
    o.edges = o.nodes * 3;
    o.restriction_triples = round % 2 == 1 ? o.nodes : 0;
    auto g = open_graph(dir, random_graph(rng, o), "c" + std::to_string(round) + ".bin");
    ASSERT_TRUE(g);
    const CorridorGraph c = corridor_of(*g);
    std::uniform_int_distribution<NodeIdx> pick(0, g->node_count() - 1);
    for (int q = 0; q < 12; ++q) {
      const NodeIdx s = pick(rng), t = pick(rng);
      const RoutingProfile& p = profiles[q % 3];
      // The search as the EV planners run it, then from both ends (graphs
      // without bans) or arriving at the start from a node (graphs with bans).
      CorridorSearchOptions other;
      other.bidirectional = o.restriction_triples == 0;
      if (o.restriction_triples != 0) other.approach = g->node_osm_id((s + t) % g->node_count());
      const std::optional<CorridorSearchOptions> forms[] = {std::nullopt, other};
      for (const std::optional<CorridorSearchOptions>& options : forms) {
        const std::optional<OsmId> approach = options ? options->approach : std::nullopt;
        const std::optional<double> want = o.restriction_triples == 0
                                               ? dijkstra_cost(*g, p, s, t)
                                               : state_dijkstra_cost(*g, p, s, t, approach);
        RouteSearchResult r =
            options ? c.find_route(s, t, p, 1'000'000, *options) : c.find_route(s, t, p, 1'000'000);
        const std::string what = "round " + std::to_string(round) + " " + std::to_string(s) + "->" +
                                 std::to_string(t) + " " + p.name() + (options ? " (options)" : "");
        if (!want) {
          EXPECT_EQ(describe(r), "Unreachable") << what;
          continue;
        }
        ASSERT_TRUE(r.ok()) << what << ": " << describe(r) << ", oracle " << *want;
        EXPECT_NEAR(r->cost, *want, 1e-9 * std::max(1.0, *want)) << what;
        EXPECT_EQ(r->path.front(), s);
        EXPECT_EQ(r->path.back(), t);
        for (size_t i = 0; i + 1 < r->path.size(); ++i) {
          EXPECT_TRUE(c.find_out_edge(r->path[i], r->path[i + 1])) << what;
        }
        ++found;
      }
    }
  }
  EXPECT_GT(found, 120);
}

ChargingStation station_at(double lat, double lon) {
  ChargingStation s;
  s.id = 1;
  s.source = "test";
  s.lat = lat;
  s.lon = lon;
  return s;
}

// Nodes 0..3 north of the station at 42.5 N 1.5 E, 111 m apart; which of
// them touch only motorway-class roads varies per case.
TEST(CorridorGraph, SnappingPrefersLocalRoadsAndLowerIndices) {
  constexpr uint8_t motorway = 0, trunk_link = 3, service = 12;
  auto graph = [&](uint8_t class_01, uint8_t class_23) {
    return corridor({{road(1, 100, 0, class_01)},
                     {road(0, 100, 0, class_01)},
                     {road(3, 100, 0, class_23)},
                     {road(2, 100, 0, class_23)}});
  };
  const ChargingStation at_node0 = station_at(42.5, 1.5);
  struct Case {
    const char* name;
    uint8_t class_01, class_23;
    double radius_m;
    std::optional<NodeIdx> want;
  };
  const Case cases[] = {
      {"all local: the nearest", service, service, 5000, 0},
      {"motorway nodes passed over for a farther service road", motorway, service, 5000, 2},
      {"trunk link counts as motorway class", trunk_link, service, 5000, 2},
      {"only motorway nodes: the nearest of them", motorway, motorway, 5000, 0},
      {"local road beyond the radius", motorway, service, 150, 0},
      {"nothing within 1 m of a point 50 m away", service, service, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CorridorGraph g = graph(c.class_01, c.class_23);
    const ChargingStation s = c.radius_m == 1 ? station_at(42.50045, 1.5) : at_node0;
    const std::optional<NodeSnap> snap = g.snap_station(s, c.radius_m);
    ASSERT_EQ(snap.has_value(), c.want.has_value());
    if (snap) EXPECT_EQ(snap->node, *c.want);
  }

  // Two routable nodes at one position: the lower index wins, in both snaps;
  // a node without in-edges is not routable.
  const CorridorGraph twins = corridor_from_lists({7, 8, 9}, {42.5f, 42.5f, 42.5f}, {1.5f, 1.5f, 1.5f},
                                                  {{road(1, 1)}, {road(0, 1)}, {road(0, 1)}}, {});
  EXPECT_EQ(twins.snap_coord_routable(42.5, 1.5, 10), 0u);
  EXPECT_EQ(twins.snap_station(station_at(42.5, 1.5), 10)->node, 0u);
  // Node 0 has no in-edge; node 1, 111 m north, is the nearest routable one.
  const CorridorGraph lonely =
      corridor_from_lists({7, 8, 9}, {42.5f, 42.501f, 43.0f}, {1.5f, 1.5f, 1.5f},
                          {{road(1, 1)}, {road(2, 1)}, {road(1, 1)}}, {});
  EXPECT_EQ(lonely.snap_coord_routable(42.5, 1.5, 1000), 1u);
  EXPECT_EQ(lonely.snap_coord_routable(42.5, 1.5, 100), std::optional<NodeIdx>{});

  // A position that is not a number is at no distance from any node, however
  // large the radius.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(lonely.snap_coord_routable(nan, 1.5, 1e30), std::optional<NodeIdx>{});
  EXPECT_FALSE(lonely.snap_station(station_at(42.5, nan), 1e30));
}

TEST(CorridorGraph, EdgeLookupAndPathViews) {
  const CorridorGraph g = corridor({{road(1, 100), road(1, 50), road(2, 10)}, {road(2, 5)}, {}});
  EXPECT_EQ(g.find_out_edge(0, 1)->length_m, 100.0f);
  EXPECT_FALSE(g.find_out_edge(1, 0));
  const std::vector<NodeIdx> path{0, 1, 2};
  EXPECT_EQ(path_osm_ids(RouteGraph(g), path), (std::vector<OsmId>{100, 101, 102}));
  EXPECT_EQ(path_node_positions(RouteGraph(g), path),
            (std::vector<double>{1.5f, g.lat_deg(0), 1.5f, g.lat_deg(1), 1.5f, g.lat_deg(2)}));

  // The same operations on a mapped graph.
  GraphSpec spec;
  spec.nodes = {node_at(42.5f, 1.5f, 100), node_at(42.501f, 1.5f, 101)};
  spec.edges = {edge_of(0, 1, 70), edge_of(0, 1, 80)};
  TempDir dir;
  auto mapped = open_graph(dir, spec);
  ASSERT_TRUE(mapped);
  const RouteGraph view(*mapped);
  EXPECT_EQ(view.find_out_edge(0, 1)->length_m, 70.0f);
  // A `from` beyond the graph finds nothing on either kind, and is never read.
  EXPECT_FALSE(view.find_out_edge(2, 1));
  EXPECT_FALSE(view.find_out_edge(0xFFFFFFF0u, 1));
  EXPECT_FALSE(RouteGraph(g).find_out_edge(0xFFFFFFF0u, 1));
  EXPECT_EQ(view.node_osm_id(1), 101);
  EXPECT_EQ(path_node_positions(view, std::vector<NodeIdx>{1}),
            (std::vector<double>{1.5f, 42.501f}));
}

}  // namespace
}  // namespace velmora_routing
