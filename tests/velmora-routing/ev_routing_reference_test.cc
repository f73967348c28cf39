// EV charge planning along a reference path: reference paths from
// polylines, the non-mainline node test, the planner's failures, the tail
// re-plan after a stop (with the detour graph mapped or a corridor graph),
// and the bounds on re-planning.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/graph_shorthand.h"
#include "tests/support/log_capture.h"
#include "tests/velmora-routing/ev_test_line.h"
#include "tests/velmora-routing/test_graphs.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/ev_routing_fast.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/profile.h"

namespace velmora_routing {
namespace {

using ev_test::EvLine;

constexpr uint64_t steps = 1'000'000;
constexpr const char* target = ev_test::planner_log_target;
using ev_test::Planner;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Reference edges are great-circle lengths, a little off whole kilometres,
// so charge levels that depend on them are compared to 1 Wh.
void expect_leg_near(const RouteLeg& got, const RouteLeg& want) {
  EXPECT_EQ(got.osm_node_ids, want.osm_node_ids);
  EXPECT_NEAR(got.distance_m, want.distance_m, 1.0);
  EXPECT_NEAR(got.energy_wh, want.energy_wh, 1.0);
  EXPECT_NEAR(got.soc_start_kwh, want.soc_start_kwh, 1e-3);
  EXPECT_NEAR(got.soc_end_kwh, want.soc_end_kwh, 1e-3);
  ASSERT_EQ(got.charge_stop.has_value(), want.charge_stop.has_value());
  if (!want.charge_stop) return;
  const LegChargeStop& g = *got.charge_stop;
  const LegChargeStop& w = *want.charge_stop;
  EXPECT_EQ(g.station_name, w.station_name);
  EXPECT_EQ(g.station_id, w.station_id);
  EXPECT_NEAR(g.energy_added_kwh, w.energy_added_kwh, 1e-3);
  EXPECT_NEAR(g.charge_time_min, w.charge_time_min, 1e-2);
  EXPECT_NEAR(g.charge_to_kwh, w.charge_to_kwh, 1e-3);
  EXPECT_EQ(g.charge_power_kw, w.charge_power_kw);
}

TEST(EvReference, FromPolyline) {
  const std::vector<LatLon> five(5, LatLon{47.0, 8.0});
  EXPECT_FALSE(ev_reference_from_polyline({1, 2, 3, 4}, five).has_value());
  EXPECT_FALSE(ev_reference_from_polyline({1}, {LatLon{47.0, 8.0}}).has_value());
  EXPECT_FALSE(ev_reference_from_polyline({}, {}).has_value());

  const LatLon a{47.0, 8.0};
  const LatLon b{47.0 + ev_test::lat_per_km(), 8.0};  // 1,000 m north
  const auto reference = ev_reference_from_polyline({11, 12}, {a, b});
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(reference->osm_node_ids, (std::vector<OsmId>{11, 12}));
  EXPECT_EQ(reference->coords, (std::vector<LatLon>{a, b}));
  ASSERT_EQ(reference->edges.size(), 1u);
  GraphEdge want;
  want.length_m = float(HaversineFrom(a.lat_deg, a.lon_deg).distance_m(b.lat_deg, b.lon_deg));
  want.maxspeed_kmh = 80;
  EXPECT_EQ(reference->edges[0], want);
  EXPECT_NEAR(reference->edges[0].length_m, 1000.0f, 0.01f);
  EXPECT_FALSE(reference->edges[0].highway.has_value());
}

TEST(EvReference, NonMainlineAccess) {
  // Node 0 in the middle; each case gives the classes of its edges (out to
  // 1.., or in from 1.. when `incoming`).
  struct Case {
    const char* name;
    std::vector<uint8_t> classes;
    bool incoming;
    bool want;
  };
  const Case cases[] = {
      {"motorway and trunk roads only", {0, 1, 2, 3}, false, false},
      {"one more primary road", {0, 1, 2, 3, 4}, false, true},
      {"one more road without class", {0, 2, road_class_count}, false, true},
      {"a residential road arriving", {0, 11}, true, true},
      {"motorways arriving only", {0, 1}, true, false},
      {"no edges", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrane_test::TempDir dir;
    ostrane_test::GraphSpec spec;
    spec.nodes.push_back(ostrane_test::node_at(47.0f, 8.0f, 1));
    for (size_t i = 0; i < c.classes.size(); ++i) {
      const NodeIdx other = NodeIdx(i + 1);
      spec.nodes.push_back(ostrane_test::node_at(47.0f, 8.0f + 0.001f * float(i + 1), OsmId(i + 2)));
      auto e = c.incoming ? ostrane_test::edge_of(other, 0) : ostrane_test::edge_of(0, other);
      e.highway_code = c.classes[i];
      spec.edges.push_back(e);
    }
    auto graph = ostrane_test::open_graph(dir, spec);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(node_has_non_mainline_access(*graph, 0), c.want);
  }
  EvLine line(2);
  auto graph = line.open();
  EXPECT_FALSE(node_has_non_mainline_access(*graph, 99));
}

// The road of ev_test_line.h, 40 km, with a reference path that zig-zags
// along it: east from kilometre 0 to 20 (reference indices 0..20), back west
// to 10 (21..30), east again to 40 (31..60). Reference ids are 5000 + index.
// From 10 kWh with a 1 kWh reserve the reference runs short at index 37
// (kilometre 17 of the third pass); the backward scan skips 36 (1 kWh left)
// and finds the station from index 20, kilometre 20.
struct ZigZag {
  EvLine line{40};
  std::shared_ptr<const MappedGraph> graph;
  EvReferencePath reference;
  Planner p;
  EvBatteryParams params;

  ZigZag() {
    params.battery_capacity_kwh = 60.0;
    params.initial_charge_kwh = 10.0;
    params.min_charge_kwh = 1.0;
    params.charge_target_kwh = 30.0;
    params.max_charge_stops = 5;
  }
  LatLon at_km(int km) const {
    return LatLon{line.spec().nodes[size_t(km)].lat_deg, line.spec().nodes[size_t(km)].lon_deg};
  }
  // Opens the graph and builds the reference.
  const MappedGraph& open() {
    graph = line.open();
    std::vector<int> kms;
    for (int km = 0; km <= 20; ++km) kms.push_back(km);
    for (int km = 19; km >= 10; --km) kms.push_back(km);
    for (int km = 11; km <= 40; ++km) kms.push_back(km);
    std::vector<OsmId> ids;
    std::vector<LatLon> coords;
    for (size_t i = 0; i < kms.size(); ++i) {
      ids.push_back(5000 + OsmId(i));
      coords.push_back(at_km(kms[i]));
    }
    reference = *ev_reference_from_polyline(ids, coords);
    return *graph;
  }
  std::vector<OsmId> graph_ids(NodeIdx first, NodeIdx last) const {
    std::vector<OsmId> ids;
    for (NodeIdx n = first; n <= last; ++n) ids.push_back(graph->node_osm_id(n));
    return ids;
  }
};

TEST(EvReferencePlan, FeasibleReferenceIsOneLeg) {
  ZigZag z;
  const MappedGraph& graph = z.open();
  z.params.initial_charge_kwh = 20.0;
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route_from_reference_path(graph, z.reference, z.p.profile, z.p.ev,
                                                  z.params, z.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->route.legs.size(), 1u);
  const RouteLeg& leg = result->route.legs[0];
  EXPECT_EQ(leg.osm_node_ids, z.reference.osm_node_ids);
  EXPECT_EQ(leg.charge_stop, std::nullopt);
  EXPECT_NEAR(leg.distance_m, 60'000.0, 1.0);
  EXPECT_EQ(leg.soc_start_kwh, 20.0);
  EXPECT_NEAR(leg.soc_end_kwh, 5.0, 1e-3);
  EXPECT_EQ(result->leg_node_paths, (std::vector<std::vector<NodeIdx>>{{}}));
  ASSERT_TRUE(result->route_coordinates.has_value());
  ASSERT_EQ(result->route_coordinates->size(), 2 * z.reference.coords.size());
  EXPECT_EQ((*result->route_coordinates)[0], z.reference.coords[0].lon_deg);
  EXPECT_EQ((*result->route_coordinates)[1], z.reference.coords[0].lat_deg);
  EXPECT_EQ(result->corridor, nullptr);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO EV (reference geometry): 60 spine edges, detour=coarse-mmap, "
                             "snap 0 -> 40"}));
}

TEST(EvReferencePlan, Failures) {
  ZigZag z;
  const MappedGraph& graph = z.open();
  auto with = [&](auto change) {
    EvReferencePath r = z.reference;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    EvReferencePath reference;
    bool with_stations;
  };
  const Case cases[] = {
      {"one node", with([](EvReferencePath& r) {
         r.osm_node_ids.resize(1);
         r.coords.resize(1);
         r.edges.clear();
       }), true},
      {"an edge too few", with([](EvReferencePath& r) { r.edges.pop_back(); }), true},
      {"fewer coordinates than nodes", with([](EvReferencePath& r) { r.coords.pop_back(); }), true},
      {"an end that does not snap", with([](EvReferencePath& r) { r.coords.back().lat_deg += 0.1; }),
       true},
      {"infeasible without stations", z.reference, false},
  };
  z.line.add_station(1, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ostrane_test::LogCapture log(target);
    const std::vector<ChargingStation> none;
    auto result = plan_ev_route_from_reference_path(graph, c.reference, z.p.profile, z.p.ev,
                                                    z.params,
                                                    c.with_stations ? z.line.stations() : none, steps);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), RouteFindError::unreachable());
    EXPECT_EQ(has_line(log.lines(), "WARN Reference EV: trip infeasible on initial charge and no "
                                    "compatible charging stations loaded"),
              !c.with_stations);
  }
}

// The stop is planned at reference index 20 (kilometre 20) but the station
// stands at kilometre 16, whose nearest reference coordinate is index 16 of
// the first pass: the tail starts behind the stop. The stop charges to
// 1 + 10 + 1 = 12 kWh and the 44 km tail needs 11: it is driven along the
// reference. The same plan comes out on a corridor graph of the same road.
TEST(EvReferencePlan, TailBehindTheStop) {
  ZigZag z;
  z.line.add_station(1, 16, 50.0f, "Op");
  const MappedGraph& graph = z.open();
  auto corridor = std::make_shared<const CorridorGraph>(test_graphs::corridor_of(graph));
  for (const bool on_corridor : {false, true}) {
    SCOPED_TRACE(on_corridor ? "corridor" : "mapped");
    ostrane_test::LogCapture log(target);
    auto result = on_corridor
                      ? plan_ev_route_from_reference_path_corridor(corridor, z.reference,
                                                                   z.p.profile, z.p.ev, z.params,
                                                                   z.line.stations(), steps)
                      : plan_ev_route_from_reference_path(graph, z.reference, z.p.profile, z.p.ev,
                                                          z.params, z.line.stations(), steps);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->route.legs.size(), 2u);
    expect_leg_near(result->route.legs[0],
                    RouteLeg{z.graph_ids(0, 16), LegChargeStop{"Op", 1, 6.0, 7.2, 12.0, 50.0f},
                             16'000.0, 4'000.0, 10.0, 6.0});
    const RouteLeg& tail = result->route.legs[1];
    EXPECT_EQ(tail.osm_node_ids,
              std::vector<OsmId>(z.reference.osm_node_ids.begin() + 16, z.reference.osm_node_ids.end()));
    EXPECT_EQ(tail.charge_stop, std::nullopt);
    EXPECT_NEAR(tail.distance_m, 44'000.0, 1.0);
    EXPECT_NEAR(tail.soc_start_kwh, 12.0, 1e-3);
    EXPECT_NEAR(tail.soc_end_kwh, 1.0, 1e-3);
    EXPECT_EQ(result->leg_node_paths,
              (std::vector<std::vector<NodeIdx>>{ev_test::main_road(0, 16), {}}));
    ASSERT_TRUE(result->route_coordinates.has_value());
    EXPECT_EQ(result->route_coordinates->size(), 2 * (17 + 45));
    EXPECT_EQ(result->route.charge_stop_count, 1u);
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(has_line(lines, "INFO   [ref] Place stop #1: Op (#1) near ref[20], snap 0m"));
    if (on_corridor) {
      EXPECT_EQ(result->corridor, corridor);
      EXPECT_EQ(lines.front(),
                "INFO EV detour: fine corridor union (41 nodes), reference spine 61 nodes");
      EXPECT_TRUE(has_line(lines, "INFO EV (reference geometry): 60 spine edges, "
                                  "detour=fine-corridor, snap 0 -> 40"));
    } else {
      EXPECT_EQ(result->corridor, nullptr);
    }
  }
  // A failed corridor plan gives the handle back.
  EXPECT_EQ(corridor.use_count(), 1);
  auto failed = plan_ev_route_from_reference_path_corridor(corridor, EvReferencePath{}, z.p.profile,
                                                           z.p.ev, z.params, z.line.stations(), steps);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(corridor.use_count(), 1);
}

// With the station at kilometre 12 the tail from index 12 (48 km, 12 kWh)
// is infeasible on the 12 kWh the stop gives, and a placement along that
// tail, which walks from the initial charge again, would choose the same
// station, whose tail is the same again: an endless loop. Stations already
// charged at are left out of every re-plan.
TEST(EvReferencePlan, ReplanLeavesOutUsedStations) {
  ZigZag z;
  z.line.add_station(1, 12);
  const MappedGraph& graph = z.open();
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route_from_reference_path(graph, z.reference, z.p.profile, z.p.ev,
                                                  z.params, z.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->route.legs.size(), 2u);
  EXPECT_EQ(result->route.legs[0].charge_stop->station_id, 1);
  EXPECT_NEAR(result->route.legs[0].charge_stop->charge_to_kwh, 12.0, 1e-3);
  expect_leg_near(result->route.legs[1],
                  RouteLeg{z.graph_ids(12, 40), std::nullopt, 28'000.0, 7'000.0, 12.0, 5.0});
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(has_line(lines, "WARN No reachable station near reference path[0..37]; aborting"));
}

// Stations at kilometres 12, 11, 10, 9 and 8: every re-plan moves one
// station back, each tail again too long. With max_charge_stops 2 the
// planner stops after three re-plans and returns the legs so far.
TEST(EvReferencePlan, ReplansAreBounded) {
  ZigZag z;
  for (int km = 12; km >= 8; --km) z.line.add_station(km, NodeIdx(km));
  z.params.max_charge_stops = 2;
  const MappedGraph& graph = z.open();
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route_from_reference_path(graph, z.reference, z.p.profile, z.p.ev,
                                                  z.params, z.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  std::vector<int64_t> stops;
  for (const RouteLeg& leg : result->route.legs) {
    ASSERT_TRUE(leg.charge_stop.has_value());
    stops.push_back(leg.charge_stop->station_id);
  }
  EXPECT_EQ(stops, (std::vector<int64_t>{12, 11, 10, 9}));
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(lines.back(), "WARN Reference EV: gave up re-planning after 3 re-plans; returning the "
                          "legs planned so far");
  EXPECT_EQ(count_starting(lines, "INFO   [ref] Place stop #1:"), 4u);
}

// The placement's searches get at least 10,000 steps; the detours get the
// caller's budget as it is.
TEST(EvReferencePlan, StepBudgets) {
  ZigZag z;
  z.line.add_station(1, 16);
  const MappedGraph& graph = z.open();
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route_from_reference_path(graph, z.reference, z.p.profile, z.p.ev,
                                                  z.params, z.line.stations(), 3);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->route.legs.empty());
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(has_line(lines, "INFO   [ref] Place stop #1: ? (#1) near ref[20], snap 0m"));
  EXPECT_EQ(lines.back(),
            "WARN Reference EV: cannot route detour 0 -> 16: StepsExhausted { max_steps: 3 }");
}

}  // namespace
}  // namespace velmora_routing
