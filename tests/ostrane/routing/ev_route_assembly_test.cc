// Putting an EV route together from planned segments: road-class codes,
// the walk of a plan's node lists on the graph they index (mapped or
// corridor graph, with or without the plan's own geometry), the checks of
// those indices, the merge of segments, the charging stops with their
// percentages, the leg reports and the route's text.
#include "ostrane/routing/ev_route_assembly.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrane/routing/map_queries.h"
#include "tests/support/graph_shorthand.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/corridor_graph.h"

namespace ostrane::routing {
namespace {

using velmora_routing::EvRouteFastResult;
using velmora_routing::LegChargeStop;
using velmora_routing::NodeIdx;
using velmora_routing::RouteGraph;
using velmora_routing::RouteLeg;

// Shorthand for the expected code lists below, where it marks a step without a known road class as
// well as a filler at the end of a list.
constexpr uint32_t u = unknown_highway_code;

TEST(EvRouteAssemblyTest, HighwayCodes) {
  const char* classes[] = {"motorway",       "motorway_link", "trunk",        "trunk_link",  "primary",
                           "primary_link",   "secondary",     "secondary_link", "tertiary",  "tertiary_link",
                           "unclassified",   "residential",   "service",      "living_street"};
  // The position in the list is the expected code, so the order matters: "primary" must give 4 and
  // "residential" 11. Inserting a class in the middle would shift the codes after it.
  for (uint8_t code = 0; code < 14; ++code) EXPECT_EQ(highway_type_str_to_code(classes[code]), code) << classes[code];
  // Matching is exact. A capital letter, a trailing space, an empty string and class names outside
  // the list all give 255, the same as having no class at all.
  for (const char* other : {"Motorway", "motorway ", "", "road", "track"}) {
    EXPECT_EQ(highway_type_str_to_code(other), 255) << other;
  }
  EXPECT_EQ(highway_type_str_to_code(std::nullopt), 255);
}

// Four nodes, OSM ids 500..503:
//
//   0 --100 m, motorway, 100 km/h--> 1 --250 m, living_street, no speed--> 2 --80 m, class 14, 30 km/h--> 3
//   0 --50 m, primary-------------> 1   (a second, later edge: never the one taken)
class EvRouteWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrane_test::GraphSpec spec;
    for (int i = 0; i < 4; ++i) spec.nodes.push_back(ostrane_test::node_at(47.0f + 0.001f * i, 8.0f + 0.002f * i, 500 + i));
    // The two edges from 0 to 1 differ in length, class and speed, so taking the second one would
    // change both the expected code (0) and the expected drive time.
    spec.edges = {edge(0, 1, 100, 0, 100), edge(0, 1, 50, 4, 0), edge(1, 2, 250, 13, 0), edge(2, 3, 80, 14, 30)};
    graph_ = ostrane_test::open_graph(dir_, spec);
    // A fatal failure in SetUp keeps the test body from running, which is why the tests can
    // dereference graph_ without checking it again.
    ASSERT_NE(graph_, nullptr);

    // The same shape as a corridor graph with ids 900..903 and other codes.
    velmora_routing::CorridorGraphArrays arrays;
    // add_edge is given no source node; the edge belongs to the node added just before it, so each
    // node must be followed by its own edge. Node 3 ends the road and has none.
    for (NodeIdx n = 0; n < 4; ++n) {
      arrays.add_node(900 + n, graph_->node_lat_deg(n), graph_->node_lon_deg(n));
      if (n == 3) continue;
      velmora_routing::SearchEdge e;
      e.target = n + 1;
      e.length_m = 200;
      e.highway_code = uint8_t(6 + n);  // secondary, secondary_link, tertiary
      e.maxspeed_kmh = 50;
      arrays.add_edge(e);
    }
    auto built = velmora_routing::CorridorGraph::build(std::move(arrays));
    ASSERT_TRUE(built.ok()) << built.error().debug();
    corridor_ = std::make_shared<const velmora_routing::CorridorGraph>(std::move(built).value());
  }

  // A speed of 0 stands for an edge without a speed limit.
  static ostrane_test::EdgeSpec edge(NodeIdx a, NodeIdx b, float length_m, uint8_t code, uint8_t speed) {
    ostrane_test::EdgeSpec e = ostrane_test::edge_of(a, b, length_m);
    e.highway_code = code;
    e.maxspeed_kmh = speed;
    return e;
  }

  static RouteLeg leg(std::vector<int64_t> ids, double distance_m) {
    RouteLeg l;
    l.osm_node_ids = std::move(ids);
    l.distance_m = distance_m;
    return l;
  }

  // Widens the stored 32-bit position. The tests compare coordinates exactly, and a literal such
  // as 47.001 would not equal the float the graph holds.
  double lon(NodeIdx n) const { return double(graph_->node_lon_deg(n)); }
  double lat(NodeIdx n) const { return double(graph_->node_lat_deg(n)); }

  ostrane_test::TempDir dir_{"ev_route_walk"};
  // Members are destroyed in reverse order, so both graphs are released before dir_, the directory
  // the graph was opened from.
  std::shared_ptr<const velmora_routing::MappedGraph> graph_;
  std::shared_ptr<const velmora_routing::CorridorGraph> corridor_;
};

TEST_F(EvRouteWalkTest, WithoutGeometryTheNodesGiveIdsPointsCodesAndTimes) {
  EvRouteFastResult plan;
  // The legs carry no OSM ids, so the ids expected below can come only from the graph's nodes.
  // route_coordinates stays unset, which differs from being set but empty.
  plan.route.legs = {leg({}, 350), leg({}, 80), leg({}, 0)};
  // The second list repeats its last node: a step without an edge. The
  // third is empty and adds nothing.
  plan.leg_node_paths = {{0, 1, 2}, {2, 3, 3}, {}};
  auto walk = walk_segment(plan, RouteGraph(*graph_));
  ASSERT_TRUE(walk.ok());
  // Lists are joined as they stand: node 502 ends the first and starts the second, and it appears
  // twice, as does its point. Removing such repeats is not part of the walk.
  EXPECT_EQ(walk->node_ids, (std::vector<int64_t>{500, 501, 502, 502, 503, 503}));
  EXPECT_EQ(walk->coordinates, (std::vector<double>{lon(0), lat(0), lon(1), lat(1), lon(2), lat(2), lon(2), lat(2),
                                                    lon(3), lat(3), lon(3), lat(3)}));
  // Four steps for six points: the last code is filled in.
  EXPECT_EQ(walk->highway_codes, (std::vector<uint32_t>{0, 13, u, u, u}));
  // The expected times use the same helper as the code, so this checks which edges are counted and
  // how they are summed, not the speed formula. The helper sees only length and speed, never the
  // road class.
  const double leg0 = edge_drive_time_s(100, 100) + edge_drive_time_s(250, 0);
  const double leg1 = edge_drive_time_s(80, 30);  // an unknown class still takes its time
  EXPECT_EQ(walk->leg_drive_time_s, (std::vector<double>{leg0, leg1, 0.0}));
  EXPECT_DOUBLE_EQ(walk->drive_time_s, leg0 + leg1);
}

TEST_F(EvRouteWalkTest, WithGeometryThePlanGivesPointsAndIds) {
  struct Case {
    std::string name;
    bool on_corridor;
    std::vector<std::vector<NodeIdx>> lists;
    std::vector<double> geometry;
    std::vector<uint32_t> codes;
    std::vector<double> leg_times;
  };
  // With geometry, the number of codes follows the points, not the steps walked: five points need
  // four codes. One step gives one code and three fillers, while three steps on a two-point line
  // are cut to one code.
  const std::vector<double> five_points = {8.0, 47.0, 8.1, 47.1, 8.2, 47.2, 8.3, 47.3, 8.4, 47.4};
  // The two graphs give different times and codes for the same indices, so a walk on the wrong
  // graph would show.
  const double t_mapped = edge_drive_time_s(100, 100);
  const double t_corridor = edge_drive_time_s(200, 50);
  // An empty list marks a reference leg, timed from its planned distance: 390 m / 19.5 m/s = 20 s.
  // A list with a single node is not one: it has no steps and takes 0 s, although its leg also has
  // 390 m. There is one time per list, even when the plan has more legs.
  const Case cases[] = {
      // Reference legs drive at 19.5 m/s; a list past the last leg still counts for the route.
      {"mapped graph, reference leg", false, {{0, 1}, {}}, five_points, {0, u, u, u}, {t_mapped, 390 / 19.5}},
      {"two points keep the first code", false, {{0, 1, 2, 3}}, {8.0, 47.0, 8.1, 47.1}, {0}, {t_mapped + edge_drive_time_s(250, 0) + edge_drive_time_s(80, 30)}},
      {"corridor graph", true, {{0, 1, 2}, {2}}, five_points, {6, 7, u, u}, {2 * t_corridor, 0}},
      {"empty geometry has no codes", true, {{0, 1}}, {}, {}, {t_corridor}},
  };
  for (const Case& c : cases) {
    EvRouteFastResult plan;
    plan.route.legs = {leg({500, 501}, 100), leg({501, 502}, 390)};
    plan.leg_node_paths = c.lists;
    // Assigning the vector sets the geometry even when it is empty, so the last case still takes
    // the path that uses the plan's own points and ids.
    plan.route_coordinates = c.geometry;
    if (c.on_corridor) plan.corridor = corridor_;
    const RouteGraph g = c.on_corridor ? RouteGraph(*corridor_) : RouteGraph(*graph_);
    auto walk = walk_segment(plan, g);
    ASSERT_TRUE(walk.ok()) << c.name;
    EXPECT_EQ(walk->coordinates, c.geometry) << c.name;
    // The ids come from the legs and not from the graph, whose corridor nodes are numbered from
    // 900. The shared id 501 is kept twice here too.
    EXPECT_EQ(walk->node_ids, (std::vector<int64_t>{500, 501, 501, 502})) << c.name;
    EXPECT_EQ(walk->highway_codes, c.codes) << c.name;
    ASSERT_EQ(walk->leg_drive_time_s.size(), c.leg_times.size()) << c.name;
    double total = 0;
    for (size_t k = 0; k < c.leg_times.size(); ++k) {
      EXPECT_DOUBLE_EQ(walk->leg_drive_time_s[k], c.leg_times[k]) << c.name << " leg " << k;
      total += c.leg_times[k];
    }
    EXPECT_DOUBLE_EQ(walk->drive_time_s, total) << c.name;
  }
}

TEST_F(EvRouteWalkTest, IndicesOutsideTheGraphAndMissingGraphsAreFailures) {
  struct Case {
    std::string name;
    bool geometry;
    std::vector<std::vector<NodeIdx>> lists;
    bool with_graph;
    std::optional<WalkFailure> want;
  };
  // Without geometry a graph is always required, even with nothing to walk. With geometry it is
  // needed only once a list has nodes to price. Index 4 is the first one outside a graph of four
  // nodes; in the last case node 3 is still valid, and only the huge second index fails.
  const Case cases[] = {
      {"no graph for the nodes", false, {{0, 1}}, false, WalkFailure::no_graph},
      {"no graph even for no lists", false, {}, false, WalkFailure::no_graph},
      {"no graph for a list to price", true, {{0, 1}}, false, WalkFailure::no_graph},
      {"reference legs need no graph", true, {{}, {}}, false, std::nullopt},
      {"index past the nodes", false, {{0, 4}}, true, WalkFailure::graph_mismatch},
      {"index past the nodes, with geometry", true, {{}, {3, 4000000000u}}, true, WalkFailure::graph_mismatch},
  };
  for (const Case& c : cases) {
    EvRouteFastResult plan;
    plan.route.legs = {leg({500, 501}, 100), leg({501}, 0)};
    plan.leg_node_paths = c.lists;
    if (c.geometry) plan.route_coordinates = std::vector<double>{8.0, 47.0, 8.1, 47.1};
    // Left unset, this is how a caller says it has no graph for the plan.
    std::optional<RouteGraph> g;
    if (c.with_graph) g = RouteGraph(*graph_);
    auto walk = walk_segment(plan, g);
    if (c.want) {
      ASSERT_FALSE(walk.ok()) << c.name;
      EXPECT_EQ(walk.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(walk.ok()) << c.name;
    }
  }
}

// Leaves the OSM ids empty, because add_segment gets the ids through the walk it is passed.
RouteLeg planned_leg(double distance_m, double soc_start, double soc_end, std::optional<LegChargeStop> stop = {}) {
  RouteLeg l;
  l.distance_m = distance_m;
  l.soc_start_kwh = soc_start;
  l.soc_end_kwh = soc_end;
  l.charge_stop = std::move(stop);
  return l;
}

// The parameter order differs from the struct's: here the charge after the stop comes before the
// minutes, there it follows them. Both are doubles, so a swap would compile unnoticed.
LegChargeStop stop_at(int64_t station, double added_kwh, double after_kwh, double minutes, float power_kw) {
  return LegChargeStop{"Station #" + std::to_string(station), station, added_kwh, minutes, after_kwh, power_kw};
}

SegmentWalk walk_of(std::vector<int64_t> ids, std::vector<double> geometry, std::vector<uint32_t> codes,
                    std::vector<double> leg_times) {
  SegmentWalk w;
  w.node_ids = std::move(ids);
  w.coordinates = std::move(geometry);
  w.highway_codes = std::move(codes);
  // The sum must be taken before leg_times is moved from on the next line.
  for (double t : leg_times) w.drive_time_s += t;
  w.leg_drive_time_s = std::move(leg_times);
  return w;
}

TEST(EvRouteAssemblyTest, SegmentsMergeWithStopsAndLegReports) {
  velmora_routing::ChargingStation station7;
  station7.id = 7;
  station7.lat = 47.5;
  station7.lon = 8.5;
  const double capacity_kwh = 50;

  // Segment A: a stop at station 7, then on to the waypoint.
  EvRouteFastResult a;
  // The segment's energy of 2,500 Wh is unrelated to the charge these legs use (30 + 5 kWh), so
  // the merged energy can come only from the plan's total.
  a.route.legs = {planned_leg(1000, 40, 10, stop_at(7, 20, 30, 25, 50)), planned_leg(500, 30, 25)};
  a.route.total_distance_m = 1500;
  a.route.total_energy_wh = 2500;
  a.route.total_charge_time_min = 25;
  a.route.charge_stop_count = 1;
  // Segment B starts with 25 kWh: a stop at an unknown station, one at
  // station 7 again, then the destination.
  EvRouteFastResult b;
  // The 35 kWh after the first stop is not 5 + 10, so the report must copy the stop's own figure
  // and not work it out from the leg's end charge.
  b.route.legs = {planned_leg(300, 25, 5, stop_at(8, 10, 35, 10, 22)), planned_leg(200, 35, 30, stop_at(7, 1, 31, 2, 0)),
                  planned_leg(100, 31, 30)};
  b.route.total_distance_m = 600;
  b.route.total_energy_wh = 700;
  b.route.total_charge_time_min = 12;
  b.route.charge_stop_count = 2;

  EvRouteAssembly route;
  // The list has one entry per charging stop, in order, not one per leg: A has two legs but one
  // entry. A missing entry leaves the stop at position 0, 0 with the label as its name.
  const std::optional<velmora_routing::ChargingStation> stations_a[] = {station7};
  add_segment(route, a, stations_a, walk_of({1, 2, 3, 4}, {1, 10, 2, 20, 3, 30, 4, 40}, {11, 11, 4}, {60, 30}),
              capacity_kwh);
  const std::optional<velmora_routing::ChargingStation> stations_b[] = {std::nullopt, station7};
  // The codes are appended whole while the repeated id and point are dropped, so 3 + 2 codes fit
  // the five steps between six points. Only two leg times are given for three legs.
  add_segment(route, b, stations_b, walk_of({4, 5, 6}, {4, 40, 5, 50, 6, 60}, {4, u}, {20, 10}), capacity_kwh);

  // B's first id and point are A's last.
  EXPECT_EQ(route.node_ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(route.coordinates, (std::vector<double>{1, 10, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60}));
  EXPECT_EQ(route.highway_codes, (std::vector<uint32_t>{11, 11, 4, 4, u}));
  EXPECT_EQ(route.distance_m, 2100);
  // (2,500 + 700) Wh / 1,000 = 3.2 kWh.
  EXPECT_DOUBLE_EQ(route.energy_kwh, 3.2);
  EXPECT_EQ(route.charge_minutes, 37);
  EXPECT_EQ(route.stop_count, 3u);
  EXPECT_EQ(route.drive_time_s, 120);

  // Percentages of the charge each segment started with (40, then 25 kWh).
  const RouteChargeStop want_stops[] = {
      {7, "Station #7", 47.5, 8.5, 50, 20, 25, 30, 25, 75},
      {8, "Station #8", 0, 0, 22, 10, 10, 35, 100, 100},  // 140 % cut to 100
      {7, "Station #7", 47.5, 8.5, 0, 1, 2, 31, 120, 124},
  };
  ASSERT_EQ(route.charge_stops.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The arrival charge is the charge after the stop less what was added: (30 - 20) / 40 = 25 %
    // for the first stop and (35 - 10) / 25 = 100 % for the second. The third row holds the uncut
    // 120 and 124 %, which the next lines cap at 100.
    RouteChargeStop want = want_stops[i];
    want.arrival_soc_pct = std::min(want.arrival_soc_pct, 100.0);
    want.departure_soc_pct = std::min(want.departure_soc_pct, 100.0);
    EXPECT_EQ(route.charge_stops[i], want) << "stop " << i;
  }
  // Leg percentages of the capacity; each stop leg carries its own stop.
  const RouteLegReport want_legs[] = {
      {0, 1000, 60, 80, 20, route.charge_stops[0]}, {1, 500, 30, 60, 50, std::nullopt},
      {2, 300, 20, 50, 10, route.charge_stops[1]},  {3, 200, 10, 70, 60, route.charge_stops[2]},
      {4, 100, 0, 62, 60, std::nullopt},  // the walk had no list for it
  };
  // Leg numbers run on across segments, so B's first leg is 2. The percentages are of the 50 kWh
  // capacity: 40 / 50 = 80 % at the start of leg 0 and 10 / 50 = 20 % at its end.
  ASSERT_EQ(route.legs.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(route.legs[i], want_legs[i]) << "leg " << i;
}

TEST(EvRouteAssemblyTest, ShortSegmentsAndSmallCharges) {
  EvRouteAssembly route;
  EvRouteFastResult first;
  // With the 0.1 kWh floor, arrival is (0.2 - 0.05) / 0.1 = 150 % and departure 200 %, both cut to
  // 100. Without it these would be divisions by zero.
  first.route.legs = {planned_leg(10, 0, 0, stop_at(1, 0.05, 0.2, 1, 11))};
  const std::optional<velmora_routing::ChargingStation> none[] = {std::nullopt};
  add_segment(route, first, none, walk_of({1, 2}, {1, 10, 2, 20}, {3}, {}), /*capacity_kwh=*/0);
  // A start charge of 0 counts as 0.1 kWh for the stop; a capacity of 0 as 0.1 kWh.
  EXPECT_EQ(route.charge_stops[0].arrival_soc_pct, 100);
  EXPECT_EQ(route.charge_stops[0].departure_soc_pct, 100);
  EXPECT_EQ(route.legs[0].drive_time_s, 0) << "no time for a leg the walk has no list for";

  // A later segment with one id and one point adds neither, but its codes.
  EvRouteFastResult second;
  second.route.legs = {planned_leg(0, 0.2, 0.2)};
  // The station list may be empty because this segment's only leg has no stop.
  add_segment(route, second, {}, walk_of({2}, {2, 20}, {u}, {0}), 0);
  EXPECT_EQ(route.node_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(route.coordinates, (std::vector<double>{1, 10, 2, 20}));
  EXPECT_EQ(route.highway_codes, (std::vector<uint32_t>{3, u}));
  EXPECT_EQ(route.legs[1].leg_index, 1);
}

TEST(EvRouteAssemblyTest, StopNamesOperatorThenNetworkThenLabel) {
  velmora_routing::ChargingStation both;
  both.operator_name = "Op";
  both.network = "Net";
  velmora_routing::ChargingStation network_only;
  network_only.network = "Net";
  const velmora_routing::ChargingStation neither;
  // The label is used only when the station has neither name; an operator wins even if a network
  // is also known.
  EXPECT_EQ(charging_stop_name(both, "Station #1"), "Op");
  EXPECT_EQ(charging_stop_name(network_only, "Station #1"), "Net");
  EXPECT_EQ(charging_stop_name(neither, "Station #1"), "Station #1");
  EXPECT_EQ(charging_stop_name(std::nullopt, "Station #1"), "Station #1") << "a station no longer in the list";
}

TEST(EvRouteAssemblyTest, RouteTextAndCachedPairs) {
  struct Case {
    double distance_m, energy_kwh, drive_s, charge_min;
    uint64_t stops;
    std::string want;
  };
  // Distance and energy are printed with one decimal, minutes with none: 1,234 s is 20.57 min and
  // gives 21. Exact ties go to the even digit, so 60.25 gives 60.2 and 95.5 gives 96, whereas 0.05
  // is stored slightly above its decimal and gives 0.1.
  const Case cases[] = {
      {12345, 2.46, 1234, 0, 0, "EV route ready: 12.3km, stops=0, energy=2.5kWh, drive=21min, charge=0min"},
      // 0.35 lies just below its decimal, 0.5 min rounds to even.
      {350, 0.05, 30, 0.5, 1, "EV route ready: 0.3km, stops=1, energy=0.1kWh, drive=0min, charge=0min"},
      {301000, 60.25, 12600, 95.5, 3, "EV route ready: 301.0km, stops=3, energy=60.2kWh, drive=210min, charge=96min"},
  };
  for (const Case& c : cases) {
    EvRouteAssembly route;
    route.distance_m = c.distance_m;
    route.energy_kwh = c.energy_kwh;
    route.drive_time_s = c.drive_s;
    route.charge_minutes = c.charge_min;
    route.stop_count = c.stops;
    EXPECT_EQ(route_ready_text(route), c.want);
  }
  // The input is longitude first and the pairs are latitude first. The fifth number is a longitude
  // without a latitude, so it forms no pair and is dropped.
  const std::vector<double> odd = {8.0, 47.0, 8.1, 47.1, 8.2};
  EXPECT_EQ(lat_lon_pairs(odd), (std::vector<std::pair<double, double>>{{47.0, 8.0}, {47.1, 8.1}}));
}

}  // namespace
}  // namespace ostrane::routing
