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
constexpr const char* target = "velmora_routing::ev_routing_fast";

struct Planner {
  EvProfile ev = EvProfile::from_config(ev_test::test_vehicle());
  RoutingProfile profile{ev};
};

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

}  // namespace
}  // namespace velmora_routing
