// EV charge planning on a mapped graph: the battery simulation, station
// ranking, the charge-point search, forward placement, the charging model
// of a stop, and plan_ev_route with its leg repairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/velmora-routing/ev_test_line.h"
#include "velmora-routing/ev_routing.h"
#include "velmora-routing/ev_routing_fast.h"
#include "velmora-routing/ev_routing_fast_internal.h"
#include "velmora-routing/profile.h"

namespace velmora_routing {
namespace {

using ev_test::EvLine;
using ev_test::main_road;

constexpr uint64_t steps = 1'000'000;
constexpr const char* target = ev_test::planner_log_target;
using ev_test::Planner;

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return size_t(std::count(lines.begin(), lines.end(), line));
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return count_of(lines, line) > 0;
}

TEST(EvBatterySimulation, ChargeAlongPath) {
  EvLine line(4);
  auto graph = line.open();
  Planner p;
  struct Case {
    const char* name;
    std::vector<NodeIdx> path;
    double initial_kwh, min_kwh;
    std::optional<size_t> want_first_below;
    std::vector<double> want_soc;
  };
  const Case cases[] = {
      {"ends exactly at the reserve: feasible", main_road(0, 4), 1.0, 0.0, std::nullopt,
       {1.0, 0.75, 0.5, 0.25, 0.0}},
      {"below the reserve only at the last node", main_road(0, 4), 1.0, 0.25, 4,
       {1.0, 0.75, 0.5, 0.25, 0.0}},
      {"below the reserve at index 1", main_road(0, 4), 0.2, 0.0, 1,
       {0.2, -0.05, -0.3, -0.55, -0.8}},
      {"one node: feasible, zero totals", {2}, 0.5, 1.0, std::nullopt, {0.5}},
      {"no node", {}, 0.5, 1.0, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BatterySim sim = simulate_battery(*graph, c.path, p.ev, c.initial_kwh, c.min_kwh);
    EXPECT_EQ(sim.first_below_min, c.want_first_below);
    EXPECT_EQ(sim.feasible, !c.want_first_below);
    ASSERT_EQ(sim.soc_kwh.size(), c.want_soc.size());
    for (size_t i = 0; i < c.want_soc.size(); ++i) EXPECT_NEAR(sim.soc_kwh[i], c.want_soc[i], 1e-12);
    const double km = c.path.empty() ? 0.0 : double(c.path.size() - 1);
    EXPECT_EQ(sim.total_length_m, km * 1000.0);
    EXPECT_EQ(sim.total_energy_wh, km * 250.0);
    EXPECT_EQ(sim.edge_energy_wh.size(), c.path.empty() ? 0 : c.path.size() - 1);
  }
}

TEST(EvBatterySimulation, MissingEdgeIsFreeAndLogged) {
  EvLine line(4);
  auto graph = line.open();
  Planner p;
  ostrane_test::LogCapture log(target);
  const std::vector<NodeIdx> path = {0, 1, 3};
  const BatterySim sim = simulate_battery(*graph, path, p.ev, 1.0, 0.0);
  EXPECT_EQ(sim.edge_energy_wh, (std::vector<double>{250.0, 0.0}));
  EXPECT_EQ(sim.edge_length_m, (std::vector<double>{1000.0, 0.0}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN Edge not found in graph: node 1 -> node 3"}));
}

TEST(EvStationRanking, FilterRankAndCut) {
  // Stations on the main road; the query point is node 10.
  EvLine line(40);
  const ChargingStation at_13 = line.add_station(1, 13, 50.0f);
  line.add_station(2, 13, 150.0f);  // same place, stronger
  line.add_station(3, 10);          // no power: ranks as 7 kW
  line.add_station(4, 11, 0.2f);    // ranks as 0.5 kW
  line.add_station(5, 21, 350.0f);  // 11 km away
  const LatLon point{line.spec().nodes[10].lat_deg, line.spec().nodes[10].lon_deg};
  const double d_13 = HaversineFrom(point.lat_deg, point.lon_deg).distance_m(at_13.lat, at_13.lon);

  // Scores power / (d + 250): #2 150/3250, #5 350/11250, #3 7/250, #1 50/3250, #4 0.5/1250.
  struct Case {
    const char* name;
    std::optional<double> cap_kw;
    double radius_m;
    std::vector<int64_t> excluded;
    size_t keep;
    std::vector<int64_t> want_ids;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      // 50/(d+250) == 50/(d+250): the earlier station in the list wins.
      // Capped at 50 kW, #1 and #2 score alike: the earlier in the list wins.
      {"equal scores keep list order", 50.0, 10'000, {}, 48, {3, 1, 2, 4}},
      {"a stronger charger farther away beats a weak one close by", std::nullopt, 10'000, {}, 48,
       {2, 3, 1, 4}},
      {"an excluded station is left out", std::nullopt, 10'000, {2}, 48, {3, 1, 4}},
      {"the radius is inclusive", std::nullopt, d_13, {}, 48, {2, 3, 1, 4}},
      {"a station just beyond the radius is not", std::nullopt, std::nextafter(d_13, 0.0), {}, 48,
       {3, 4}},
      {"a wider radius takes the far one", std::nullopt, 20'000, {}, 48, {2, 5, 3, 1, 4}},
      {"cut after ranking", std::nullopt, 20'000, {}, 2, {2, 5}},
      {"a vehicle limit of zero counts as absent", 0.0, 10'000, {}, 48, {2, 3, 1, 4}},
      {"a NaN vehicle limit counts as absent", nan, 10'000, {}, 48, {2, 3, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvBatteryParams params;
    params.max_charge_power_kw = c.cap_kw;
    std::vector<int64_t> ids;
    for (const auto& cand : ev_detail::ranked_candidates(line.stations(), point, c.radius_m,
                                                         c.excluded, params, c.keep)) {
      ids.push_back(cand.station->id);
    }
    EXPECT_EQ(ids, c.want_ids);
  }
}

TEST(EvStationRanking, KeepsTheBest48) {
  EvLine line(2);
  for (int i = 0; i < 60; ++i) line.add_station(i, 1, float(i + 1));
  const LatLon point{line.spec().nodes[1].lat_deg, line.spec().nodes[1].lon_deg};
  const auto ranked = ev_detail::ranked_candidates(line.stations(), point, 10'000, {}, {}, 48);
  ASSERT_EQ(ranked.size(), 48u);
  EXPECT_EQ(ranked.front().station->id, 59);
  EXPECT_EQ(ranked.back().station->id, 12);
}

// The charging model of a planned stop (and of the detour legs).
TEST(EvChargingModel, PlannedStop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double capacity_kwh, arrival_kwh;
    std::optional<float> station_kw;
    std::optional<double> cap_kw;
    double want_to_kwh, want_added_kwh, want_min;
    float want_power_kw;
  };
  // Reserve 10 kWh, 20 kWh to the next stop.
  const Case cases[] = {
      {"charge to reserve + next + 1", 60, 12, 150.0f, 100.0, 31, 19, 11.4, 100.0f},
      {"no higher than the capacity", 25, 12, 150.0f, 100.0, 25, 13, 7.8, 100.0f},
      {"never lower than the arrival", 60, 40, 150.0f, 100.0, 40, 0, 0, 100.0f},
      {"a station without power charges at 50 kW", 60, 12, std::nullopt, std::nullopt, 31, 19,
       22.8, 50.0f},
      {"a station power of zero counts as absent", 60, 12, 0.0f, std::nullopt, 31, 19, 22.8, 50.0f},
      {"a negative station power counts as absent", 60, 12, -7.0f, std::nullopt, 31, 19, 22.8,
       50.0f},
      {"a NaN station power counts as absent", 60, 12, std::numeric_limits<float>::quiet_NaN(),
       std::nullopt, 31, 19, 22.8, 50.0f},
      {"a vehicle limit of zero counts as absent", 60, 12, 150.0f, 0.0, 31, 19, 7.6, 150.0f},
      {"a NaN vehicle limit counts as absent", 60, 12, 150.0f, nan, 31, 19, 7.6, 150.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvBatteryParams params;
    params.min_charge_kwh = 10;
    params.battery_capacity_kwh = c.capacity_kwh;
    params.max_charge_power_kw = c.cap_kw;
    ChargingStation station;
    station.id = 7;
    station.power_kw = c.station_kw;
    const Waypoint w{station, 20.0, 0};
    const LegChargeStop stop = ev_detail::planned_stop(w, c.arrival_kwh, params);
    EXPECT_EQ(stop.charge_to_kwh, c.want_to_kwh);
    EXPECT_EQ(stop.energy_added_kwh, c.want_added_kwh);
    EXPECT_NEAR(stop.charge_time_min, c.want_min, 1e-9);
    EXPECT_EQ(stop.charge_power_kw, c.want_power_kw);
    EXPECT_EQ(stop.station_name, "Station #7");
    EXPECT_EQ(stop.station_id, 7);
  }
}

TEST(EvChargingModel, StationNames) {
  ChargingStation s;
  s.id = 42;
  EXPECT_EQ(ev_detail::planned_stop_name(s), "Station #42");
  EXPECT_EQ(ev_detail::display_name(s), "?");
  s.network = "Net";
  EXPECT_EQ(ev_detail::planned_stop_name(s), "Net");
  EXPECT_EQ(ev_detail::display_name(s), "Net");
  s.operator_name = "Op";
  EXPECT_EQ(ev_detail::planned_stop_name(s), "Op");
  EXPECT_EQ(ev_detail::display_name(s), "Op");
}

// The charge-point search on a road with a node every 3 km, with a made-up
// battery simulation: 50 kWh everywhere (so any station route is feasible)
// except where a case says otherwise, and the first short point at 35.
TEST(EvChargePoint, ScanOrderLookAheadAndWidePhase) {
  struct Station {
    int64_t id;
    NodeIdx at;
    double north_km = 0;  // off the road
  };
  struct Case {
    const char* name;
    std::optional<size_t> first_below;
    std::vector<std::pair<size_t, double>> soc;  // overrides
    std::vector<Station> stations;
    std::vector<int64_t> excluded;
    std::optional<std::pair<size_t, int64_t>> want;  // index, station id
  };
  const Case cases[] = {
      {"never short: none", std::nullopt, {}, {{1, 33}}, {}, std::nullopt},
      {"short at index 1: none", 1, {}, {{1, 0}}, {}, std::nullopt},
      {"c - 1 is visited first", 35, {}, {{1, 33}}, {}, std::pair<size_t, int64_t>{34, 1}},
      // Visits 34, 24, 14; the look-ahead then reaches 15, 16, 17 (3, 6, 9 km).
      {"every tenth point back, then the latest point of the look-ahead", 35, {}, {{1, 14}}, {},
       std::pair<size_t, int64_t>{17, 1}},
      {"the look-ahead stops at a point at the reserve", 35, {{16, 1.0}}, {{1, 14}}, {},
       std::pair<size_t, int64_t>{15, 1}},
      // 12 km from point 24, 18 km from point 14: only the wide phase finds
      // it, and it takes the first point without a look-ahead.
      {"wide phase", 35, {}, {{1, 20}}, {}, std::pair<size_t, int64_t>{24, 1}},
      {"points at the reserve are skipped", 35, {{24, 1.0}}, {{1, 20}}, {},
       std::pair<size_t, int64_t>{14, 1}},
      {"reserve + 0.5 reaches nothing", 35, {{34, 1.5}}, {{1, 34}}, {}, std::nullopt},
      {"just above reserve + 0.5 reaches", 35, {{34, 1.5 + 1e-9}}, {{1, 34}}, {},
       std::pair<size_t, int64_t>{34, 1}},
      {"excluded ids are never chosen", 35, {}, {{1, 33}, {2, 32}}, {1},
       std::pair<size_t, int64_t>{34, 2}},
      // 6 km north of the road: no node within the 5 km snap radius.
      {"a station that does not snap is passed over", 35, {}, {{1, 34, 6.0}, {2, 24}}, {},
       std::pair<size_t, int64_t>{27, 2}},
  };
  EvLine line(40, 3.0f);
  auto graph = line.open();
  Planner p;
  EvBatteryParams params;
  params.min_charge_kwh = 1.0;
  const std::vector<NodeIdx> path = main_road(0, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChargingStation> stations;
    for (const Station& s : c.stations) {
      ChargingStation st;
      st.id = s.id;
      st.lat = line.spec().nodes[s.at].lat_deg + s.north_km * ev_test::lat_per_km();
      st.lon = line.spec().nodes[s.at].lon_deg;
      stations.push_back(st);
    }
    BatterySim sim;
    sim.soc_kwh.assign(path.size(), 50.0);
    for (auto [i, soc] : c.soc) sim.soc_kwh[i] = soc;
    sim.first_below_min = c.first_below;
    sim.feasible = !c.first_below;
    const auto got = find_best_charge_point(*graph, path, sim, params, p.ev, p.profile, stations,
                                            c.excluded, steps);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->path_index, c.want->first);
    EXPECT_EQ(got->station->id, c.want->second);
  }
}

// A 40 km road with one station at the end of a 5 km side road from
// kilometre 10. Starting with 5 kWh and a 1 kWh reserve the car runs short
// at kilometre 17; the station is reachable from kilometres 6 to 10 (from
// 11 on the way back is too long), so the stop is placed at path[10]. The
// leg from the station to the end is 1.25 + 7.5 = 8.75 kWh while the stop
// charges to 1 + 7.5 + 1 = 9.5 kWh: the side road makes it run short by
// 0.25 kWh.
struct SpurScenario {
  EvLine line;
  NodeIdx station_node;
  std::shared_ptr<const MappedGraph> graph;
  Planner p;
  EvBatteryParams params;

  explicit SpurScenario(double capacity_kwh = 60.0, uint32_t max_stops = 5, int road_km = 40)
      : line(road_km), station_node(line.add_spur(10, 5.0f)) {
    line.add_station(1, station_node);
    params.initial_charge_kwh = 5.0;
    params.min_charge_kwh = 1.0;
    params.battery_capacity_kwh = capacity_kwh;
    params.charge_target_kwh = 9.5;
    params.max_charge_stops = max_stops;
  }
  const MappedGraph& open() {
    graph = line.open();
    return *graph;
  }
  std::vector<OsmId> ids(std::vector<NodeIdx> nodes) const {
    std::vector<OsmId> out;
    for (NodeIdx n : nodes) out.push_back(graph->node_osm_id(n));
    return out;
  }
};

TEST(EvChargePlan, ForwardPlacement) {
  SpurScenario s;
  const MappedGraph& graph = s.open();
  const std::vector<NodeIdx> path = main_road(0, 40);
  {
    ostrane_test::LogCapture log(target);
    const auto plan = build_charge_plan(graph, path, s.params, s.p.ev, s.p.profile,
                                        s.line.stations(), 40, steps);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].station, s.line.stations()[0]);
    EXPECT_EQ(plan[0].node, s.station_node);
    EXPECT_EQ(plan[0].energy_to_next_kwh, 7.5);
    EXPECT_EQ(plan[1].station, std::nullopt);
    EXPECT_EQ(plan[1].node, 40u);
    EXPECT_EQ(plan[1].energy_to_next_kwh, 0.0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO   Place stop #1: ? (#1) near path[10], snap 0m"}));
  }
  {
    SCOPED_TRACE("a limit of 0 still places one stop");
    s.params.max_charge_stops = 0;
    ostrane_test::LogCapture log(target);
    const auto plan = build_charge_plan(graph, path, s.params, s.p.ev, s.p.profile,
                                        s.line.stations(), 40, steps);
    EXPECT_EQ(plan.size(), 2u);
    EXPECT_TRUE(has_line(log.lines(), "WARN Reached max charge stops (0) during planning"));
    s.params.max_charge_stops = 5;
  }
  {
    SCOPED_TRACE("never short: the destination alone, still with the warning");
    ostrane_test::LogCapture log(target);
    const auto plan = build_charge_plan(graph, main_road(0, 10), s.params, s.p.ev, s.p.profile,
                                        s.line.stations(), 10, steps);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].node, 10u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN No reachable station found during forward placement"}));
  }
  {
    SCOPED_TRACE("no station in reach");
    ostrane_test::LogCapture log(target);
    const auto plan =
        build_charge_plan(graph, path, s.params, s.p.ev, s.p.profile, {}, 40, steps);
    EXPECT_EQ(plan.size(), 1u);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN No reachable station found near path[0..17]; aborting",
                                        "WARN No reachable station found during forward placement"}));
  }
}

TEST(EvPlanRoute, FeasibleRouteIsOneLeg) {
  SpurScenario s;
  const MappedGraph& graph = s.open();
  s.params.initial_charge_kwh = 20.0;
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route(graph, 0, 40, s.p.profile, s.p.ev, s.params, s.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->route.legs.size(), 1u);
  const RouteLeg& leg = result->route.legs[0];
  EXPECT_EQ(leg.osm_node_ids, s.ids(main_road(0, 40)));
  EXPECT_EQ(leg.charge_stop, std::nullopt);
  EXPECT_EQ(leg.distance_m, 40'000.0);
  EXPECT_EQ(leg.energy_wh, 10'000.0);
  EXPECT_EQ(leg.soc_start_kwh, 20.0);
  EXPECT_EQ(leg.soc_end_kwh, 10.0);
  EXPECT_EQ(result->leg_node_paths, (std::vector<std::vector<NodeIdx>>{main_road(0, 40)}));
  EXPECT_EQ(result->route.total_charge_time_min, 0.0);
  EXPECT_EQ(result->route.charge_stop_count, 0u);
  EXPECT_EQ(result->route.final_soc_kwh, 10.0);
  EXPECT_FALSE(result->route_coordinates.has_value());
  EXPECT_EQ(result->corridor, nullptr);
  const std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "EV routing: start=0, end=40, battery=20.0/60.0 kWh, min=1.0 kWh");
  EXPECT_TRUE(lines[1].starts_with("  Full route: 41 nodes, cost=")) << lines[1];
  EXPECT_EQ(lines[2], "  Battery: 40.0 km, 10.0 kWh used, final=10.0 kWh, feasible=true");
}

TEST(EvPlanRoute, FullRouteFailureIsTheError) {
  SpurScenario s;
  const MappedGraph& graph = s.open();
  auto result = plan_ev_route(graph, 0, 40, s.p.profile, s.p.ev, s.params, s.line.stations(), 3);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), RouteFindError::steps_exhausted(3));
  EXPECT_FALSE(plan_ev_route(graph, 0, 99'999, s.p.profile, s.p.ev, s.params, {}, steps).ok());
}

// The leg from the station runs short by 0.25 kWh; the battery has room, so
// the stop charges that much more.
TEST(EvPlanRoute, TopUpAtThePreviousStop) {
  SpurScenario s;
  const MappedGraph& graph = s.open();
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route(graph, 0, 40, s.p.profile, s.p.ev, s.params, s.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  std::vector<NodeIdx> to_station = main_road(0, 10);
  to_station.push_back(s.station_node);
  std::vector<NodeIdx> from_station = main_road(10, 40);
  from_station.insert(from_station.begin(), s.station_node);
  const std::vector<RouteLeg> want = {
      {s.ids(to_station), LegChargeStop{"Station #1", 1, 8.5, 8.25 / 50 * 60 + 0.25 / 50 * 60, 9.75, 50.0f},
       15'000.0, 3'750.0, 5.0, 1.25},
      {s.ids(from_station), std::nullopt, 35'000.0, 8'750.0, 9.75, 1.0},
  };
  EXPECT_EQ(result->route.legs, want);
  EXPECT_EQ(result->leg_node_paths, (std::vector<std::vector<NodeIdx>>{to_station, from_station}));
  EXPECT_EQ(result->route.total_distance_m, 50'000.0);
  EXPECT_EQ(result->route.total_energy_wh, 12'500.0);
  EXPECT_EQ(result->route.total_charge_time_min, want[0].charge_stop->charge_time_min);
  EXPECT_EQ(result->route.charge_stop_count, 1u);
  EXPECT_EQ(result->route.final_soc_kwh, 1.0);
  const std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "WARN   Leg 41 -> 40: infeasible (battery 9.5 -> 0.8 kWh, short 0.2 kWh)",
                      "INFO     Fix: charge 0.2 kWh more at Station #1 (was 9.5, now 9.8, +0 min)",
                      "INFO   Leg (fixed, final): 35.0 km, battery 9.8 -> 1.0",
                  }));
}

// A top-up of exactly the shortfall can leave the leg a rounding step below
// the reserve: at 0.2 kWh per km (not a binary fraction) the stop charges
// to 7.2 kWh and the leg ends at 0.2 kWh, 0.2 short; topped up, it ends
// just below 0.4. The stop and the charge are then set back.
TEST(EvPlanRoute, TopUpThatDoesNotHelpIsUndone) {
  SpurScenario s(/*capacity_kwh=*/60.0, /*max_stops=*/0);
  EvConfig vehicle = ev_test::test_vehicle();
  vehicle.base_consumption_wh_per_km = 200.0f;
  s.p.ev = EvProfile::from_config(vehicle);
  s.p.profile = RoutingProfile(s.p.ev);
  s.params.min_charge_kwh = 0.4;
  s.params.initial_charge_kwh = 4.0;
  s.params.charge_target_kwh = 30.0;
  const MappedGraph& graph = s.open();
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route(graph, 0, 40, s.p.profile, s.p.ev, s.params, s.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  const std::vector<std::string> lines = log.lines();
  const auto undo = std::find(lines.begin(), lines.end(),
                              "WARN     Fix: still infeasible after top-up; will try earlier stop");
  ASSERT_NE(undo, lines.end());
  ASSERT_NE(undo + 1, lines.end());
  EXPECT_EQ(*(undo + 1), "WARN     All fixes failed; emitting infeasible leg");
  ASSERT_EQ(result->route.legs.size(), 2u);
  const LegChargeStop& stop = *result->route.legs[0].charge_stop;
  // Stop at path[11]: 29 km to go, so 0.4 + 5.8 + 1 = 7.2 kWh; arrival 1.0.
  EXPECT_NEAR(stop.charge_to_kwh, 7.2, 1e-12);
  EXPECT_NEAR(stop.energy_added_kwh, 6.2, 1e-12);
  EXPECT_NEAR(stop.charge_time_min, 6.2 / 50.0 * 60.0, 1e-9);
  EXPECT_NEAR(result->route.legs[1].soc_start_kwh, 7.2, 1e-12);
  EXPECT_NEAR(result->route.legs[1].soc_end_kwh, 0.2, 1e-12);
}

// With too small a battery for the top-up and no replacement allowed, the
// leg is emitted below the reserve and planning still moves on to the end.
TEST(EvPlanRoute, GivingUpStillAdvances) {
  SpurScenario s(/*capacity_kwh=*/9.6, /*max_stops=*/0);
  const MappedGraph& graph = s.open();
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route(graph, 0, 40, s.p.profile, s.p.ev, s.params, s.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->route.legs.size(), 2u);
  EXPECT_EQ(result->route.legs[0].charge_stop->charge_to_kwh, 9.5);
  EXPECT_EQ(result->route.legs[1].soc_start_kwh, 9.5);
  EXPECT_EQ(result->route.legs[1].soc_end_kwh, 0.75);
  EXPECT_EQ(result->route.final_soc_kwh, 0.75);
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(count_of(lines, "WARN     All fixes failed; emitting infeasible leg"), 1u);
  EXPECT_TRUE(has_line(lines, "WARN Reached max charge stops (0) during planning"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Fix: charge") != std::string::npos; }),
            0);
}

// As above with a second station on the road at kilometre 30 and a battery
// too small for the top-up: the leg from the side road is replaced by one
// to the station at 30 (found at kilometre 34 of the leg, the latest point
// of the look-ahead), and the rest of the road is feasible from there.
TEST(EvPlanRoute, ReplacementStop) {
  SpurScenario s(/*capacity_kwh=*/9.6);
  s.line.add_station(2, 30);
  const MappedGraph& graph = s.open();
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route(graph, 0, 40, s.p.profile, s.p.ev, s.params, s.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  std::vector<NodeIdx> to_b = main_road(10, 30);
  to_b.insert(to_b.begin(), s.station_node);
  ASSERT_EQ(result->route.legs.size(), 3u);
  EXPECT_EQ(result->route.legs[0].charge_stop->charge_to_kwh, 9.5);
  EXPECT_EQ(result->route.legs[1],
            (RouteLeg{s.ids(to_b), LegChargeStop{"?", 2, 6.25, 7.5, 9.5, 50.0f}, 25'000.0,
                      6'250.0, 9.5, 3.25}));
  EXPECT_EQ(result->route.legs[2],
            (RouteLeg{s.ids(main_road(30, 40)), std::nullopt, 10'000.0, 2'500.0, 9.5, 7.0}));
  EXPECT_EQ(result->leg_node_paths[1], to_b);
  EXPECT_EQ(result->route.charge_stop_count, 2u);
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(has_line(lines, "INFO     Replaced with ? (#2, snap 0m), 25.0 km, battery 9.5 -> "
                              "3.2, charge to 9.5 (+6.2, 8 min)"));
  EXPECT_TRUE(
      has_line(lines, "INFO     Remainder on original path feasible (10.0 km), no more stops"));
}

// Replacements are counted over the whole plan. An 80 km road: stations on
// side roads at 10 (#1) and 50 (#3), one on the road at 30 (#2). With a limit
// of one, the second leg is replaced by #2; the re-planned remainder runs
// short again, and although #3 could serve that leg, no second replacement
// is tried.
TEST(EvPlanRoute, ReplacementsCountedOverThePlan) {
  SpurScenario s(/*capacity_kwh=*/9.6, /*max_stops=*/1, /*road_km=*/80);
  s.line.add_station(2, 30);
  s.line.add_station(3, s.line.add_spur(50, 5.0f));
  const MappedGraph& graph = s.open();
  ostrane_test::LogCapture log(target);
  auto result = plan_ev_route(graph, 0, 80, s.p.profile, s.p.ev, s.params, s.line.stations(), steps);
  ASSERT_TRUE(result.ok());
  const std::vector<std::string> lines = log.lines();
  std::vector<std::string> replaced;
  for (const std::string& l : lines) {
    if (l.starts_with("INFO     Replaced with")) replaced.push_back(l);
  }
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_TRUE(replaced[0].starts_with("INFO     Replaced with ? (#2, snap 0m)")) << replaced[0];
  EXPECT_TRUE(has_line(lines, "INFO     Replanned remainder: 2 waypoints from original path tail"));
  EXPECT_EQ(count_of(lines, "WARN     All fixes failed; emitting infeasible leg"), 1u);
  const EvRouteResult& route = result->route;
  EXPECT_EQ(route.legs.back().osm_node_ids.back(), graph.node_osm_id(80));
  EXPECT_LT(route.final_soc_kwh, s.params.min_charge_kwh);
  std::vector<int64_t> used;
  for (const RouteLeg& leg : route.legs) {
    if (leg.charge_stop) used.push_back(leg.charge_stop->station_id);
  }
  EXPECT_EQ(std::count(used.begin(), used.end(), 3), 0);
  // A replacement for the last leg existed: #3 is reachable before it runs
  // short.
  const std::vector<NodeIdx>& last = result->leg_node_paths.back();
  const BatterySim sim = simulate_battery(graph, last, s.p.ev, route.legs.back().soc_start_kwh,
                                          s.params.min_charge_kwh);
  const auto point = find_best_charge_point(graph, last, sim, s.params, s.p.ev, s.p.profile,
                                            s.line.stations(), used, steps);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->station->id, 3);
}

TEST(EvPlanRoute, CorridorWithStationsEvery25Km) {
  // 200 km with a node every kilometre and a station every 25 km, each at
  // the end of a 300 m side road, 150 kW.
  EvLine line(200);
  for (int km = 25; km < 200; km += 25) {
    line.add_station(km, line.add_spur(NodeIdx(km), 0.3f), 150.0f, "Op " + std::to_string(km));
  }
  auto graph = line.open();
  Planner p;
  EvBatteryParams params;
  params.battery_capacity_kwh = 20.0;
  params.initial_charge_kwh = 18.0;
  params.min_charge_kwh = 2.0;
  params.charge_target_kwh = 16.0;
  params.max_charge_power_kw = 100.0;
  params.max_charge_stops = 20;
  auto plan = [&] {
    return plan_ev_route(*graph, 0, 200, p.profile, p.ev, params, line.stations(), steps);
  };
  auto result = plan();
  ASSERT_TRUE(result.ok());
  const EvRouteResult& route = result->route;
  ASSERT_GE(route.legs.size(), 2u);
  EXPECT_EQ(route.legs.back().osm_node_ids.back(), graph->node_osm_id(200));
  double distance = 0, energy = 0, minutes = 0;
  for (size_t i = 0; i < route.legs.size(); ++i) {
    SCOPED_TRACE(i);
    const RouteLeg& leg = route.legs[i];
    EXPECT_GE(leg.soc_end_kwh, params.min_charge_kwh);
    if (i > 0) {
      const auto& prev = route.legs[i - 1].charge_stop;
      ASSERT_TRUE(prev.has_value());
      EXPECT_EQ(leg.soc_start_kwh, prev->charge_to_kwh);
      EXPECT_EQ(leg.osm_node_ids.front(), route.legs[i - 1].osm_node_ids.back());
      EXPECT_LE(prev->charge_to_kwh, params.battery_capacity_kwh);
      EXPECT_EQ(prev->charge_power_kw, 100.0f);
    }
    distance += leg.distance_m;
    energy += leg.energy_wh;
    if (leg.charge_stop) minutes += leg.charge_stop->charge_time_min;
  }
  EXPECT_EQ(route.total_distance_m, distance);
  EXPECT_EQ(route.total_energy_wh, energy);
  EXPECT_EQ(route.total_charge_time_min, minutes);
  EXPECT_EQ(route.charge_stop_count, route.legs.size() - 1);
  EXPECT_EQ(route.final_soc_kwh, route.legs.back().soc_end_kwh);
  // The same inputs give exactly the same plan.
  auto again = plan();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->route.legs, route.legs);
  EXPECT_EQ(again->leg_node_paths, result->leg_node_paths);
}

}  // namespace
}  // namespace velmora_routing
