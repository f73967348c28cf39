#include "velmora-routing/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "test_graphs.h"
#include "tests/support/log_capture.h"
#include "tests/support/map_data.h"

namespace velmora_routing {
namespace {

using namespace test_graphs;

enum class Variant { bidirectional, pairs, triples };
constexpr Variant all_variants[] = {Variant::bidirectional, Variant::pairs, Variant::triples};

const char* name_of(Variant v) {
  switch (v) {
    case Variant::bidirectional: return "bidirectional";
    case Variant::pairs: return "pairs";
    case Variant::triples: return "triples";
  }
  return "?";
}

// Adds a restriction that no route of these tests can meet, so that the
// router picks the wanted variant: a turn from edge 0 onto itself (edge 0 is
// never a loop here) or a triple of ids that no node carries.
GraphSpec in_variant(GraphSpec spec, Variant v) {
  spec.version = 5;
  if (v == Variant::pairs) spec.restriction_pairs.push_back({0, 0});
  if (v == Variant::triples) spec.osm_triples.push_back({-1, -2, -3});
  return spec;
}

RoutingProfile car_short() { return CarProfile::car_short(); }

RouteSearchResult route(const MappedGraph& g, NodeIdx s, NodeIdx t, uint64_t budget,
                        std::optional<OsmId> approach = std::nullopt,
                        const RoutingProfile& profile = car_short()) {
  return router::find_route_with_approach(g, s, t, profile, budget, approach);
}

std::string describe(const RouteSearchResult& r) {
  if (!r.ok()) return r.error().debug();
  std::string s = "path";
  for (NodeIdx n : r->path) s += " " + std::to_string(n);
  return s + " cost " + std::to_string(r->cost) + " explored " + std::to_string(r->explored);
}

TEST(RouteFindError, TextsAndDebugForms) {
  EXPECT_EQ(RouteFindError::unreachable().text(),
            "No drivable route found between these points on the loaded map (disconnected "
            "network or impassable roads).");
  EXPECT_EQ(RouteFindError::steps_exhausted(48000).text(),
            "Route search hit the step budget (48000). The trip may be too long for this "
            "limit\u2014try increasing MaxSteps or splitting into shorter legs.");
  EXPECT_EQ(RouteFindError::unreachable().debug(), "Unreachable");
  EXPECT_EQ(RouteFindError::steps_exhausted(48000).debug(), "StepsExhausted { max_steps: 48000 }");
}

// 0 <-> 1 <-> 2, 120 m per edge, about 111 m apart.
GraphSpec line3() {
  GraphSpec g;
  g.nodes = {node_at(42.500f, 1.5f, 10), node_at(42.501f, 1.5f, 11), node_at(42.502f, 1.5f, 12)};
  g.edges = {edge_of(0, 1, 120), edge_of(1, 0, 120), edge_of(1, 2, 120), edge_of(2, 1, 120)};
  return g;
}

TEST(Router, StartEqualsEndAndZeroBudget) {
  TempDir dir;
  for (Variant v : all_variants) {
    SCOPED_TRACE(name_of(v));
    auto g = open_graph(dir, in_variant(line3(), v));
    ASSERT_TRUE(g);

    RouteSearchResult same = route(*g, 1, 1, 10);
    ASSERT_TRUE(same.ok()) << describe(same);
    EXPECT_EQ(same->path, std::vector<NodeIdx>{1});
    EXPECT_EQ(same->cost, 0.0);
    EXPECT_EQ(same->explored, 1u);

    EXPECT_EQ(describe(route(*g, 0, 2, 0)), "StepsExhausted { max_steps: 0 }");

    ostrane_test::LogCapture log("velmora_routing::router", "info");
    RouteSearchResult zero = route(*g, 1, 1, 0);
    if (v == Variant::bidirectional) {
      // The forward cost of the end is 0, so the forward-only rule answers.
      ASSERT_TRUE(zero.ok());
      EXPECT_EQ(zero->path, std::vector<NodeIdx>{1});
      EXPECT_EQ(zero->explored, 0u);
      EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                 "Route search hit step limit (0 steps)",
                                 "Forward search DID reach end node with cost=0.0, using "
                                 "forward-only path"}));
    } else {
      EXPECT_EQ(describe(zero), "StepsExhausted { max_steps: 0 }");
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

TEST(Router, SearchesEndWhenTheStopFlagIsSet) {
  TempDir dir;
  std::atomic<bool> stop{false};
  RoutingProfile profile = car_short();
  profile.set_stop_flag(&stop);
  for (Variant v : all_variants) {
    SCOPED_TRACE(name_of(v));
    auto g = open_graph(dir, in_variant(line3(), v), std::string(name_of(v)) + ".bin");
    ASSERT_TRUE(g);
    stop = false;
    EXPECT_EQ(describe(route(*g, 0, 2, 1000, std::nullopt, profile)).substr(0, 10), "path 0 1 2");
    stop = true;  // the caller gave up: the search ends at its next poll
    EXPECT_EQ(describe(route(*g, 0, 2, 1000, std::nullopt, profile)), "Stopped");
    const RoutingProfile copy = profile;  // copies share the flag
    EXPECT_EQ(describe(route(*g, 0, 2, 1000, std::nullopt, copy)), "Stopped");
  }
  EXPECT_EQ(RouteFindError::stopped().text(),
            "Route search stopped: the request was cancelled or its deadline passed.");
}

// S(0) -> 1 -> 2 -> E(3), 100 m each, with the access class of one edge set
// per case; car-short costs metres.
TEST(Router, AccessClassesAndTolls) {
  struct Case {
    const char* name;
    int edge;        // which edge gets the class (0: S->1, 1: 1->2, 2: 2->E)
    uint8_t access;
    bool toll_in_avoided_country;
    double want_cost;  // < 0: Unreachable
  };
  const Case cases[] = {
      {"public", 1, 0, false, 300},
      {"class 2 away from the islands costs ten times", 1, 2, false, 1200},
      {"class 3 into the destination is free", 2, 3, false, 300},
      {"class 1 out of the start is free", 0, 1, false, 300},
      {"class 4 into the destination", 2, 4, false, 300},
      {"class 4 elsewhere is excluded", 1, 4, false, -1},
      {"class 5 even at the destination", 2, 5, false, -1},
      {"class 7", 0, 7, false, -1},
      {"toll-only link in an avoided country", 1, 0, true, -1},
  };
  TempDir dir;
  RoutingProfile avoid_ch = RoutingProfile::with_toll_overrides(car_short(), {{"ch"}}, {}, false);
  for (Variant v : all_variants) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(v)) + ": " + c.name);
      GraphSpec spec;
      for (int i = 0; i < 4; ++i) spec.nodes.push_back(node_at(42.5f + 0.0008f * i, 1.5f, 20 + i));
      spec.edges = {edge_of(0, 1, 100), edge_of(1, 2, 100), edge_of(2, 3, 100)};
      spec.edges[c.edge].access = c.access;
      if (c.toll_in_avoided_country) {
        spec.edges[c.edge].toll = true;
        spec.edges[c.edge].country_code = 3;  // CH
      }
      auto g = open_graph(dir, in_variant(spec, v));
      ASSERT_TRUE(g);
      RouteSearchResult r = route(*g, 0, 3, 1000, std::nullopt, avoid_ch);
      if (c.want_cost < 0) {
        EXPECT_EQ(describe(r), "Unreachable");
      } else {
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_EQ(r->path, (std::vector<NodeIdx>{0, 1, 2, 3}));
        EXPECT_NEAR(r->cost, c.want_cost, 1e-6);
      }
    }
  }
}

// A chain of access-2 edges, 1 m each, out of the start: its island stops at
// 10,000 nodes, so the two edges after the cut and before the destination's
// island pay the penalty.
TEST(Router, PrivateIslandIsCutAt10000Nodes) {
  constexpr uint32_t n = 10'004;
  GraphSpec spec;
  for (uint32_t i = 0; i < n; ++i) spec.nodes.push_back(node_at(0.000008f * float(i), 0.0f, i + 1));
  for (uint32_t i = 0; i + 1 < n; ++i) spec.edges.push_back(edge_of(i, i + 1, 1.0f, 2));
  TempDir dir;
  for (Variant v : all_variants) {
    SCOPED_TRACE(name_of(v));
    auto g = open_graph(dir, in_variant(spec, v));
    ASSERT_TRUE(g);
    const PrivateIsland island = router::private_island_from(*g, 0);
    EXPECT_EQ(island.size(), 10'000u);
    EXPECT_TRUE(island.count(9'999) && !island.count(10'000));
    // A node index beyond the graph has no island (and reads nothing).
    EXPECT_TRUE(router::private_island_from(*g, 1u << 30).empty());
    // Edges 10000->10001 and 10001->10002 touch neither island.
    RouteSearchResult r = route(*g, 0, n - 1, 1'000'000);
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_NEAR(r->cost, double(n - 1) + 2 * 9.0, 1e-6);
  }
}

//      A(0)
//       |
//       v
//      S(1) ----> X(2)        edges by index: 0 A->S, 1 S->X, 2 S->Y, 3 Y->X
//       |          ^
//       v          |
//      Y(3) -------+
TEST(Router, ApproachRestrictsTheFirstTurn) {
  GraphSpec base;
  base.version = 5;
  base.nodes = {node_at(42.502f, 1.500f, 500), node_at(42.501f, 1.500f, 501),
                node_at(42.501f, 1.502f, 502), node_at(42.500f, 1.501f, 503)};
  base.edges = {edge_of(0, 1, 120), edge_of(1, 2, 200), edge_of(1, 3, 130), edge_of(3, 2, 130)};
  const std::vector<NodeIdx> direct{1, 2}, detour{1, 3, 2};
  struct Case {
    const char* name;
    std::vector<RestrictionPair> pairs;
    std::vector<OsmTriple> triples;
    std::optional<OsmId> approach;
    std::vector<NodeIdx> want;
  };
  const Case cases[] = {
      {"pair, arriving from A", {{0, 1}}, {}, 500, detour},
      {"pair, no approach: first turn free", {{0, 1}}, {}, std::nullopt, direct},
      {"pair, approach from a non-neighbour", {{0, 1}}, {}, 999, direct},
      {"triple, arriving from A", {}, {{500, 501, 502}}, 500, detour},
      {"triple, no approach", {}, {{500, 501, 502}}, std::nullopt, direct},
      {"pairs graph checks the approach triple", {{3, 3}}, {{500, 501, 502}}, 500, detour},
      {"pairs graph, approach triple of another node", {{3, 3}}, {{499, 501, 502}}, 500, direct},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphSpec spec = base;
    spec.restriction_pairs = c.pairs;
    spec.osm_triples = c.triples;
    auto g = open_graph(dir, spec);
    ASSERT_TRUE(g);
    RouteSearchResult r = route(*g, 1, 2, 1000, c.approach);
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r->path, c.want);
  }
}

// Arriving at U heading east, leaving towards a point at compass bearing
// 90 + angle: a turn of `angle` degrees. With three exits at U a turn above
// 150 degrees costs 500; with two even a U-turn is free. Covers short edges,
// edges too long for a planar estimate and a junction near the pole.
TEST(Router, TurnSharpnessAroundTheLimit) {
  struct Case {
    const char* name;
    double lat;
    double step_deg;  // edge span
    double angle;
    int exits;
    double want_turn_cost;
  };
  const Case cases[] = {
      {"140 degrees", 47.0, 0.001, 140, 3, 0},
      {"148 degrees", 47.0, 0.001, 148, 3, 0},
      {"152 degrees", 47.0, 0.001, 152, 3, 500},
      {"179 degrees", 47.0, 0.001, 179, 3, 500},
      {"179 degrees with two exits", 47.0, 0.001, 179, 2, 0},
      {"long edges, 148", 47.0, 0.8, 148, 3, 0},
      {"long edges, 152", 47.0, 0.8, 152, 3, 500},
      {"near the pole, 148", 80.0, 0.001, 148, 3, 0},
      {"near the pole, 152", 80.0, 0.001, 152, 3, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double k = 3.14159265358979323846 / 180.0;
    const double out_bearing = (90.0 + c.angle) * k;
    const float lat = float(c.lat), lon = 10.0f;
    GraphSpec spec;
    spec.version = 5;
    const double lon_scale = 1.0 / std::cos(c.lat * k);
    spec.nodes = {node_at(lat, float(lon - c.step_deg * lon_scale), 1), node_at(lat, lon, 2),
                  node_at(float(lat + c.step_deg * std::cos(out_bearing)),
                          float(lon + c.step_deg * std::sin(out_bearing) * lon_scale), 3),
                  node_at(float(lat + c.step_deg), lon, 4), node_at(float(lat - c.step_deg), lon, 5)};
    // Lengths stay below any lower bound's reach: the route is forced anyway.
    spec.edges = {edge_of(0, 1, 6000), edge_of(1, 2, 6000), edge_of(1, 3, 6000)};
    if (c.exits == 3) spec.edges.push_back(edge_of(1, 4, 6000));
    spec.restriction_pairs = {{3, 3}};
    const double turn = initial_bearing_deg(lat, lon, spec.nodes[2].lat_deg, spec.nodes[2].lon_deg);
    SCOPED_TRACE("exact out bearing " + std::to_string(turn));
    TempDir dir;
    auto g = open_graph(dir, spec);
    ASSERT_TRUE(g);
    RouteSearchResult r = route(*g, 1, 2, 100, OsmId(1));
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r->path, (std::vector<NodeIdx>{1, 2}));
    EXPECT_NEAR(r->cost, 6000 + c.want_turn_cost, 1e-6);
  }
}

// Outdated heap entries count as steps in the one-directional variants.
// S(0), U(1) and E(4) at one point, W(2) 200 m and V(3) 1 km away, with
// edge lengths below those distances: S -> U (100) is settled before the
// cheaper S -> W -> U (10 + 10) is found, so V is pushed twice and its
// first, outdated entry (key 110 + 1000) comes out before E (key 2030).
TEST(Router, OutdatedEntriesCountAsSteps) {
  GraphSpec spec;
  spec.nodes = {node_at(42.5f, 1.5f, 100), node_at(42.5f, 1.5f, 101),
                node_at(42.5018f, 1.5f, 102), node_at(42.509f, 1.5f, 103),
                node_at(42.5f, 1.5f, 104)};
  spec.edges = {edge_of(0, 1, 100), edge_of(0, 2, 10), edge_of(2, 1, 10), edge_of(1, 3, 10),
                edge_of(3, 4, 2000)};
  TempDir dir;
  for (Variant v : {Variant::pairs, Variant::triples}) {
    SCOPED_TRACE(name_of(v));
    auto g = open_graph(dir, in_variant(spec, v));
    ASSERT_TRUE(g);
    EXPECT_EQ(describe(route(*g, 0, 4, 100)), "path 0 2 1 3 4 cost 2030.000000 explored 7");
    EXPECT_EQ(describe(route(*g, 0, 4, 6)), "StepsExhausted { max_steps: 6 }");
  }
}

// Four nodes at one point (lower bound 0): 0 -> 1 and 0 -> 2 cost 100
// each, 1 -> 3 and 2 -> 3 another 100. Among equal keys the triple variant
// takes the higher node first, then the higher previous id: node 2 comes
// out before node 1, and state (3, after 2) before (3, after 1).
TEST(Router, TripleVariantTieOrder) {
  GraphSpec spec;
  for (uint32_t i = 0; i < 4; ++i) spec.nodes.push_back(node_at(42.5f, 1.5f, 100 + i));
  spec.edges = {edge_of(0, 1, 100), edge_of(0, 2, 100), edge_of(1, 3, 100), edge_of(2, 3, 100)};
  TempDir dir;
  auto g = open_graph(dir, in_variant(spec, Variant::triples));
  ASSERT_TRUE(g);
  EXPECT_EQ(describe(route(*g, 0, 1, 100)), "path 0 1 cost 100.000000 explored 3");
  EXPECT_EQ(describe(route(*g, 0, 3, 100)), "path 0 2 3 cost 200.000000 explored 4");
}

// s(0) <-> m(1) <-> t(2), all at one position (lower bound 0), 1000 m per
// edge. Steps: forward s, backward t, forward m (meeting, total 2000), then
// the meeting total is at most a top key (the budget is checked first).
TEST(Router, BidirectionalReturnsTheMetRouteWhenTheBudgetRunsOut) {
  GraphSpec spec;
  spec.version = 2;
  spec.nodes = {node_at(42.5f, 1.5f, 1), node_at(42.5f, 1.5f, 2), node_at(42.5f, 1.5f, 3)};
  spec.edges = {edge_of(0, 1, 1000), edge_of(1, 0, 1000), edge_of(1, 2, 1000), edge_of(2, 1, 1000)};
  TempDir dir;
  auto g = open_graph(dir, spec);
  ASSERT_TRUE(g);
  struct Case {
    uint64_t budget;
    std::string want;
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {100, "path 0 1 2 cost 2000.000000 explored 3", {}},
      {3, "path 0 1 2 cost 2000.000000 explored 3", {"Route search hit step limit (3 steps)"}},
      {2, "StepsExhausted { max_steps: 2 }", {"Route search hit step limit (2 steps)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    ostrane_test::LogCapture log("velmora_routing::router", "info");
    EXPECT_EQ(describe(route(*g, 0, 2, c.budget)), c.want);
    EXPECT_EQ(log.messages(), c.want_log);
  }
}

// Checks that consecutive path nodes are joined by an edge.
void expect_connected_path(const MappedGraph& g, const FoundRoute& r, NodeIdx s, NodeIdx t) {
  ASSERT_FALSE(r.path.empty());
  EXPECT_EQ(r.path.front(), s);
  EXPECT_EQ(r.path.back(), t);
  for (size_t i = 0; i + 1 < r.path.size(); ++i) {
    bool joined = false;
    for (EdgeIdx e : g.out_edges(r.path[i])) joined |= g.edge_target(e) == r.path[i + 1];
    EXPECT_TRUE(joined) << "no edge " << r.path[i] << " -> " << r.path[i + 1];
  }
}

void expect_same_cost(const RouteSearchResult& got, const std::optional<double>& want,
                      const std::string& what) {
  if (!want) {
    EXPECT_EQ(describe(got), "Unreachable") << what;
    return;
  }
  ASSERT_TRUE(got.ok()) << what << ": " << describe(got) << ", oracle " << *want;
  EXPECT_NEAR(got->cost, *want, 1e-9 * std::max(1.0, *want)) << what;
}

TEST(Router, RandomGraphsMatchDijkstraOracles) {
  std::mt19937 rng(20240611);
  TempDir dir;
  const RoutingProfile profiles[] = {
      car_short(), CarProfile::car_fast(), EvProfile::from_config(EvConfig{}),
      RoutingProfile::with_toll_overrides(CarProfile::car_fast(), {{"CH"}}, {}, false)};
  int routes_found = 0;
  for (int round = 0; round < 24; ++round) {
    const Variant v = all_variants[round % 3];
    RandomGraphOptions o;
    o.nodes = 40 + round * 3;
    o.edges = o.nodes * 3;
    o.restriction_pairs = v == Variant::pairs ? o.nodes / 2 : 0;
    o.restriction_triples = v != Variant::bidirectional ? o.nodes / 2 : 0;
    auto g = open_graph(dir, random_graph(rng, o), "r" + std::to_string(round) + ".bin");
    ASSERT_TRUE(g);
    std::uniform_int_distribution<NodeIdx> pick(0, g->node_count() - 1);
    for (int q = 0; q < 12; ++q) {
      const NodeIdx s = pick(rng), t = pick(rng);
      const RoutingProfile& p = profiles[q % 4];
      std::optional<OsmId> approach;
      if (q % 2 == 1 && !g->in_edges(s).empty()) approach = g->node_osm_id(g->in_edges(s)[0].source);
      const std::string what = std::string(name_of(v)) + " round " + std::to_string(round) +
                               " " + std::to_string(s) + "->" + std::to_string(t) + " " + p.name();
      RouteSearchResult r = router::find_route_with_approach(*g, s, t, p, 10'000'000, approach);
      if (v == Variant::bidirectional) {
        expect_same_cost(r, dijkstra_cost(*g, p, s, t), what);
      } else {
        expect_same_cost(r, state_dijkstra_cost(*g, p, s, t, approach), what);
        // The bidirectional search on the same graph ignores restrictions.
        expect_same_cost(router::find_route_bidirectional(*g, s, t, p, 10'000'000),
                         dijkstra_cost(*g, p, s, t), what + " (bidirectional)");
      }
      if (r.ok()) {
        ++routes_found;
        expect_connected_path(*g, *r, s, t);
        // Pooled workspaces leave nothing behind: the same query again gives
        // the same path, cost and step count.
        RouteSearchResult again = router::find_route_with_approach(*g, s, t, p, 10'000'000, approach);
        EXPECT_EQ(describe(again), describe(r)) << what;
      }
    }
  }
  EXPECT_GT(routes_found, 100);
}

// A route that must loop back through its start keeps the cost it was found
// with: the path walk ends at the start state, not at the first state of
// the start node met on the way back.
//
//   A(0) -> S(1) -> B(2) -> C(3) -> S(1) -> T(4)
//   the turn A->S->T is forbidden, so the route from S arriving from A goes
//   round the loop S B C S before leaving to T.
TEST(Router, LoopThroughTheStartKeepsItsCost) {
  GraphSpec spec;
  spec.version = 5;
  spec.nodes = {node_at(42.500f, 1.498f, 70), node_at(42.500f, 1.500f, 71),
                node_at(42.501f, 1.501f, 72), node_at(42.499f, 1.501f, 73),
                node_at(42.500f, 1.503f, 74)};
  // Edge indices: 0 A->S, 1 S->B, 2 S->T, 3 B->C, 4 C->S.
  spec.edges = {edge_of(0, 1, 200), edge_of(1, 2, 150), edge_of(1, 4, 300), edge_of(2, 3, 250),
                edge_of(3, 1, 150)};
  TempDir dir;
  for (const bool as_pair : {true, false}) {
    SCOPED_TRACE(as_pair ? "pair" : "triple");
    GraphSpec s = spec;
    if (as_pair) s.restriction_pairs = {{0, 2}};
    else s.osm_triples = {{70, 71, 74}};
    auto g = open_graph(dir, s);
    ASSERT_TRUE(g);
    RouteSearchResult r = route(*g, 1, 4, 1000, OsmId(70));
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r->path, (std::vector<NodeIdx>{1, 2, 3, 1, 4}));
    EXPECT_NEAR(r->cost, 150 + 250 + 150 + 300, 1e-9);
  }
}

// ---- Real data ------------------------------------------------------------

// True when some choice of edges x->u and u->v avoids every restriction.
bool turn_allowed(const MappedGraph& g, NodeIdx x, NodeIdx u, NodeIdx v) {
  if (g.is_restricted_triple(g.node_osm_id(x), g.node_osm_id(u), g.node_osm_id(v))) return false;
  for (const InEdge in : g.in_edges(u)) {
    if (in.source != x) continue;
    for (EdgeIdx e : g.out_edges(u)) {
      if (g.edge_target(e) == v && !g.is_restricted_pair(in.edge, e)) return true;
    }
  }
  return false;
}

TEST(Router, AndorraRoutesExistAndObeyTurnRestrictions) {
  const std::string missing = ostrane_test::missing_map_data({"andorra-v2.bin", "andorra-v5.bin"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  for (const char* file : {"andorra-v2.bin", "andorra-v5.bin"}) {
    SCOPED_TRACE(file);
    auto opened = MappedGraph::open(ostrane_test::map_data_file(file));
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    const MappedGraph& g = **opened;
    const bool restricted = !g.restriction_pairs().empty();
    std::vector<NodeIdx> main_nodes;
    for (NodeIdx n = 0; n < g.node_count(); ++n) {
      if (g.is_routable(n)) main_nodes.push_back(n);
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, main_nodes.size() - 1);
    const RoutingProfile profiles[] = {CarProfile::car_fast(), car_short(),
                                       EvProfile::from_config(EvConfig{})};
    int unreachable = 0;
    for (int q = 0; q < 150; ++q) {
      const NodeIdx s = main_nodes[pick(rng)], t = main_nodes[pick(rng)];
      const RoutingProfile& p = profiles[q % 3];
      std::optional<OsmId> approach;
      const NodeIdx approach_node = g.in_edges(s)[0].source;
      if (q % 2 == 0) approach = g.node_osm_id(approach_node);
      RouteSearchResult r = router::find_route_with_approach(g, s, t, p, 30'000'000, approach);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), RouteFindError::Kind::unreachable);
        ++unreachable;
        continue;
      }
      expect_connected_path(g, *r, s, t);
      if (restricted) {
        if (approach && r->path.size() >= 2) {
          EXPECT_TRUE(turn_allowed(g, approach_node, s, r->path[1])) << "forbidden first turn";
        }
        for (size_t i = 0; i + 2 < r->path.size(); ++i) {
          EXPECT_TRUE(turn_allowed(g, r->path[i], r->path[i + 1], r->path[i + 2]))
              << "forbidden turn at path index " << i + 1;
        }
      }
      if (q < 24) {
        const std::optional<double> want =
            restricted ? state_dijkstra_cost(g, p, s, t, approach) : dijkstra_cost(g, p, s, t);
        expect_same_cost(r, want, std::to_string(s) + "->" + std::to_string(t));
      }
    }
    std::printf("%s: %d of 150 unreachable\n", file, unreachable);
    // The main component is strongly connected; without restrictions every
    // pair must route, and turn restrictions may cut off very few.
    if (restricted) {
      EXPECT_LE(unreachable, 2);
    } else {
      EXPECT_EQ(unreachable, 0);
    }
  }
}

}  // namespace
}  // namespace velmora_routing
