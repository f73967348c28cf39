// CalculateRouteByCoordinates and CalculateEvRoute in-process on the EV test
// road: routes and their texts, refusals, the battery of `ev_params` against
// the vehicle's, legs along the reference path with their own ids and
// geometry, stop names (operator, network, the planner's label), and a
// configuration directory that replaces the vehicle for CalculateRouteV2
// too, or fails with a warning.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/routing_runtime_service.h"
#include "ostrane/routing/routing_service.h"
#include "ostrane/runtime/runtime.h"
#include "tests/ostrane/routing/ev_road_fixture.h"
#include "tests/ostrane/routing/runtime_state_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace ts = routing::test_support;

// Length of the road; the longest route here ends at km 40.
constexpr int road_km = 60;

// Builds a request with one waypoint on the road at each given km, in the given order. It is a
// template because three request types with the same waypoint field use it.
template <class Request>
Request through(const std::vector<int>& kms) {
  Request request;
  for (int k : kms) {
    auto* w = request.add_waypoints();
    w->set_latitude(ts::road_lat_deg);
    w->set_longitude(ts::road_lon_deg(k));
  }
  return request;
}

// Ids of the road nodes from one km to another, both ends included, in either direction: (5, 2)
// gives 2005, 2004, 2003, 2002.
std::vector<int64_t> ids_between(int from, int to) {
  std::vector<int64_t> ids;
  // The loop has no end condition of its own; it returns once `to` is added. With equal ends that
  // is in the first round, before a step is taken.
  for (int k = from;; k += (to > from ? 1 : -1)) {
    ids.push_back(2000 + k);
    if (k == to) return ids;
  }
}

// Runs both services in one process state on the EV test road. Stations and vehicle are left to
// the tests, because several of them check what happens before a vehicle is set.
class RoutingServiceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::write_ev_road(dir_.file("road.bin"), road_km);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without the
    // road.
    ASSERT_TRUE(rt_.block_on(gm().load_mapped_graph(dir_.file("road.bin"))).ok());
  }

  routing::GraphManager& gm() { return *state_.graph_manager; }

  void load_stations(const std::vector<ts::RoadStation>& stations) {
    const std::string overlay = ts::write_road_stations(dir_.path(), stations);
    // The variable lasts only until this function returns, so the stations must be loaded before
    // that.
    ostrane_test::ScopedEnv env("CHARGER_OVERLAY_MANIFEST", overlay.c_str());
    ASSERT_TRUE(rt_.block_on(gm().load_charging_stations()).ok());
  }

  // The leg-0 start percentage CalculateRouteV2 reports for a start charge
  // of 20 kWh: it tells which vehicle capacity the process holds.
  double v2_start_pct_at_20_kwh() {
    auto request = through<::routing::CalculateRouteV2Request>({0, 2});
    // With the built-in 75 kWh vehicle this is 26.67 percent, with the 40 kWh test vehicle 50
    // percent, so the two can't be confused.
    request.set_initial_charge_kwh(20);
    auto reply = rt_.block_on(runtime_service_.calculate_route_v2(request));
    EXPECT_TRUE(reply.ok());
    // -1 can't be a charge percentage, so the caller's comparison fails as well when the request
    // did.
    return reply.ok() ? reply->legs(0).start_soc_percent() : -1;
  }

  runtime::Runtime rt_{2};
  ostrane_test::TempDir dir_{"routing_service_routes"};
  RuntimeState state_ = test_support::empty_runtime_state();
  // Both services work on the same graph manager. A vehicle set through one is therefore seen by
  // the other, which the configuration test relies on.
  RoutingServiceImpl service_{state_.graph_manager};
  RoutingRuntimeServiceImpl runtime_service_{state_};
};

TEST_F(RoutingServiceRoutesTest, RouteByCoordinatesThroughEveryWaypoint) {
  auto request = through<::routing::CalculateRouteByCoordinatesRequest>({0, 6, 2});
  // The spaces around the name are deliberate: the profile must be accepted and come back without
  // them.
  request.set_profile(" ev-efficient ");
  auto reply = rt_.block_on(service_.calculate_route_by_coordinates(request));
  ASSERT_TRUE(reply.ok()) << reply.error().error_message();
  const auto want_ids = [] {
    std::vector<int64_t> ids = ids_between(0, 6);
    // Starts at 5 because the turning point 2006 is already in the list and the reply has it once.
    // That makes 7 + 4 = 11 nodes and 10 edges.
    for (int64_t id : ids_between(5, 2)) ids.push_back(id);
    return ids;
  }();
  EXPECT_TRUE(reply->success());
  EXPECT_EQ(std::vector<int64_t>(reply->node_ids().begin(), reply->node_ids().end()), want_ids);
  ASSERT_EQ(reply->coordinates_size(), int(2 * want_ids.size()));
  for (size_t i = 0; i < want_ids.size(); ++i) {
    // Longitude comes first in each pair. The latitude is the same for all nodes, as the road runs
    // along one parallel.
    EXPECT_EQ(reply->coordinates(int(2 * i)), ts::stored_lon(int(want_ids[i] - 2000)));
    EXPECT_EQ(reply->coordinates(int(2 * i + 1)), ts::stored_lat(0));
  }
  EXPECT_EQ(reply->distance_m(), 10000);  // edges of exactly 1,000 m
  EXPECT_GT(reply->cost(), 0);
  EXPECT_GT(reply->nodes_explored(), 0);
  // The number of explored nodes depends on the search, so it is taken from the reply; the test
  // fixes the text around it but not the number.
  EXPECT_EQ(reply->message(), "Route: 10.0 km, 11 nodes, " + std::to_string(reply->nodes_explored()) + " explored");
  EXPECT_EQ(reply->profile(), "ev-efficient");
  EXPECT_EQ(reply->ascent_m(), 0);
  EXPECT_EQ(reply->descent_m(), 0);

  struct Case {
    std::string name;
    ::routing::CalculateRouteByCoordinatesRequest request;
    grpc::StatusCode code;
    std::string text;  // a prefix for the planner's failure
  };
  auto car = through<::routing::CalculateRouteByCoordinatesRequest>({0, 6});
  car.set_profile("car-fast");
  auto far = through<::routing::CalculateRouteByCoordinatesRequest>({0});
  // The longitude is left unset and reads as 0, so the second waypoint is far from the road and no
  // route can be found.
  far.add_waypoints()->set_latitude(60);
  const Case cases[] = {
      {"one waypoint", through<::routing::CalculateRouteByCoordinatesRequest>({1}),
       grpc::StatusCode::INVALID_ARGUMENT, "At least 2 waypoints required"},
      {"car profile", car, grpc::StatusCode::INVALID_ARGUMENT,
       "Car profiles are disabled. Use ev-default or ev-efficient."},
      {"no route", far, grpc::StatusCode::INTERNAL, "Failed to calculate route: "},
  };
  for (const Case& c : cases) {
    auto refused = rt_.block_on(service_.calculate_route_by_coordinates(c.request));
    // Must hold before error() is read on the next lines.
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().error_code(), c.code) << c.name;
    // Compares only as many characters as the expected text has, so the planner's own words after
    // the colon are left open.
    EXPECT_EQ(refused.error().error_message().substr(0, c.text.size()), c.text) << c.name;
  }
}

TEST_F(RoutingServiceRoutesTest, EvRouteBatteryFromTheRequestOrTheVehicle) {
  // The vehicle of the process gets 40 kWh here, to differ from the built-in 75 kWh.
  rt_.block_on(gm().set_ev_config(ts::test_vehicle()));
  struct Case {
    std::string name;
    bool ev_params;
    double want_reference_kwh;
  };
  // 10 km at 0.25 kWh each.
  const Case cases[] = {
      {"no ev_params: the vehicle, full", false, 40},
      {"empty ev_params: the built-in 75 kWh vehicle, full", true, 75},
  };
  for (const Case& c : cases) {
    auto request = through<::routing::CalculateEvRouteRequest>({0, 5, 10});  // the middle one is not visited
    // mutable_ev_params creates the message without filling it. Its presence alone switches from
    // the vehicle of the process to the built-in one.
    if (c.ev_params) request.mutable_ev_params();
    auto reply = rt_.block_on(service_.calculate_ev_route(request));
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(reply->message(), "EV route: 10.0 km, 1 legs, 0 charge stops") << c.name;
    EXPECT_EQ(reply->initial_battery_kwh(), c.want_reference_kwh) << c.name;
    // 10 km use 2.5 kWh, so 37.5 of 40 or 72.5 of 75 kWh are left.
    EXPECT_NEAR(reply->final_battery_kwh(), c.want_reference_kwh - 2.5, 1e-3) << c.name;
    EXPECT_NEAR(reply->total_energy_kwh(), 2.5, 1e-3) << c.name;
    EXPECT_EQ(reply->charge_stop_count(), 0) << c.name;
    EXPECT_EQ(reply->profile(), "ev-default") << c.name;
    ASSERT_EQ(reply->legs_size(), 1) << c.name;
    EXPECT_FALSE(reply->legs(0).has_charge_stop()) << c.name;
    // The leg follows the reference path: its ids and points are the plan's own.
    EXPECT_EQ(std::vector<int64_t>(reply->legs(0).node_ids().begin(), reply->legs(0).node_ids().end()),
              ids_between(0, 10)) << c.name;
    // Eleven nodes with two numbers each; index 20 is the longitude of the last one, at km 10.
    ASSERT_EQ(reply->legs(0).coordinates_size(), 22) << c.name;
    EXPECT_EQ(reply->legs(0).coordinates(20), ts::stored_lon(10)) << c.name;
  }
}

TEST_F(RoutingServiceRoutesTest, EvRouteStopsAndTheirNames) {
  rt_.block_on(gm().set_ev_config(ts::test_vehicle()));
  struct Case {
    std::string name;
    ts::RoadStation station;
    std::string want_name;
  };
  // Each station stands at km 20 and differs in its id and in which names it has, so the expected
  // name depends on the missing fields alone.
  const Case cases[] = {
      {"operator first", {77, 20, "Road Fast", "NetCo"}, "Road Fast"},
      {"then network", {78, 20, std::nullopt, "NetCo"}, "NetCo"},
      {"then the planner's label", {79, 20, std::nullopt, std::nullopt}, "Station #79"},
  };
  for (const Case& c : cases) {
    // Stations are loaded anew for each case, and the stop must carry the id of that case, not of
    // the one before.
    load_stations({c.station});
    auto request = through<::routing::CalculateEvRouteRequest>({0, 40});
    // The 40 km need 10 kWh but only 6 may be used, so a stop is unavoidable. At km 20 the car has
    // used 5 kWh and still has 5, above the minimum of 4.
    request.mutable_ev_params()->set_initial_charge_kwh(10);
    request.mutable_ev_params()->set_min_charge_kwh(4);  // 6 kWh to spend: 24 km
    auto reply = rt_.block_on(service_.calculate_ev_route(request));
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(reply->message(), "EV route: 40.0 km, 2 legs, 1 charge stops") << c.name;
    EXPECT_EQ(reply->initial_battery_kwh(), 10) << c.name;
    ASSERT_EQ(reply->legs_size(), 2) << c.name;
    const auto& stop = reply->legs(0).charge_stop();
    EXPECT_EQ(stop.station_id(), c.station.id) << c.name;
    EXPECT_EQ(stop.name(), c.want_name) << c.name;
    EXPECT_EQ(stop.latitude(), ts::stored_lat(20)) << c.name;
    EXPECT_EQ(stop.longitude(), ts::stored_lon(20)) << c.name;
    EXPECT_EQ(stop.power_kw(), 50) << c.name;
    EXPECT_NEAR(stop.arrival_soc_percent(), 50, 1e-3) << c.name;  // 5 of the 10 kWh at the start
    // Percentages refer to the 10 kWh at the start, so kWh times 10 is the percentage. Charging to
    // 8 kWh would give 80, and charging to 12 kWh would give 120, which is capped at 100.
    EXPECT_EQ(stop.departure_soc_percent(), std::min(100.0, stop.charge_to_kwh() * 10)) << c.name;
    EXPECT_FALSE(reply->legs(1).has_charge_stop()) << c.name;
    EXPECT_EQ(reply->legs(1).leg_index(), 1) << c.name;
    // Both legs carry their nodes: the detour read on the graph, the rest
    // following the reference path with the plan's own ids and points.
    for (int j = 0; j < 2; ++j) {
      const auto& leg = reply->legs(j);
      // The station's node 2020 ends the first leg and begins the second, so each leg has 21 nodes
      // and 42 coordinates.
      const std::vector<int64_t> want = j == 0 ? ids_between(0, 20) : ids_between(20, 40);
      EXPECT_EQ(std::vector<int64_t>(leg.node_ids().begin(), leg.node_ids().end()), want) << c.name << " leg " << j;
      ASSERT_EQ(leg.coordinates_size(), int(2 * want.size())) << c.name << " leg " << j;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(leg.coordinates(int(2 * i)), ts::stored_lon(int(want[i] - 2000))) << c.name << " leg " << j;
      }
    }
  }
}

TEST_F(RoutingServiceRoutesTest, ConfigDirectoryReplacesTheVehicleOfTheProcess) {
  const std::string config_dir = ts::write_test_config(dir_.path());
  // This directory is never created; the failed load further down needs a path that does not
  // exist.
  const std::string missing = dir_.file("no-config");
  EXPECT_NEAR(v2_start_pct_at_20_kwh(), 20.0 / 75 * 100, 1e-9) << "the built-in vehicle at first";

  // Refused requests load nothing, even with a directory.
  auto one = through<::routing::CalculateEvRouteRequest>({0});
  one.set_config_dir(config_dir);
  auto car = through<::routing::CalculateEvRouteRequest>({0, 4});
  car.set_profile("car-fast");
  car.set_config_dir(config_dir);
  // One request has too few waypoints and the other a refused profile. Both name a valid
  // directory, so only the order of the checks keeps it from being loaded.
  for (const auto& request : {one, car}) {
    auto refused = rt_.block_on(service_.calculate_ev_route(request));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_EQ(rt_.block_on(service_.calculate_ev_route(one)).error().error_message(),
            "At least 2 waypoints required (start and end)");
  // Still 26.67 percent: the refusals came before the configuration was read. A load before the
  // checks would show 50 here.
  EXPECT_NEAR(v2_start_pct_at_20_kwh(), 20.0 / 75 * 100, 1e-9);

  {
    // The capture lives only in this block, so the first line it holds belongs to this request.
    ostrane_test::LogCapture log("ostrane::routing::routing_service", "info");
    auto request = through<::routing::CalculateEvRouteRequest>({0, 4});
    request.set_config_dir(config_dir);
    auto reply = rt_.block_on(service_.calculate_ev_route(request));
    ASSERT_TRUE(reply.ok()) << reply.error().error_message();
    // The request has no ev_params, so it starts with a full vehicle, and 40 kWh shows that the
    // directory was read before the route was planned.
    EXPECT_EQ(reply->initial_battery_kwh(), 40) << "this request already uses the new vehicle";
    EXPECT_EQ(log.lines().front(), "INFO Loaded EV config from " + config_dir);
  }
  // Asked through the other service with CalculateRouteV2, which was given no directory: 20 of 40
  // kWh.
  EXPECT_NEAR(v2_start_pct_at_20_kwh(), 50, 1e-9) << "later routes of every method use it";

  {
    ostrane_test::LogCapture log("ostrane::routing::routing_service", "info");
    auto request = through<::routing::CalculateEvRouteRequest>({0, 4});
    request.set_config_dir(missing);
    auto reply = rt_.block_on(service_.calculate_ev_route(request));
    // A directory that can't be read does not fail the request; it leaves a warning and the route
    // is planned all the same.
    ASSERT_TRUE(reply.ok()) << reply.error().error_message();
    // 40 and not 75: the vehicle from the earlier load is still in use.
    EXPECT_EQ(reply->initial_battery_kwh(), 40);
    const std::string want = "WARN Could not load config from '" + missing + "': Config directory not found: '";
    // Only the start and the end of the line are compared, which leaves the text between them
    // open.
    EXPECT_EQ(log.lines().front().substr(0, want.size()), want);
    // The expected ending has 16 characters.
    EXPECT_EQ(log.lines().front().substr(log.lines().front().size() - 16), ", using defaults");
  }
  EXPECT_NEAR(v2_start_pct_at_20_kwh(), 50, 1e-9) << "a failed load keeps the vehicle";

  auto far = through<::routing::CalculateEvRouteRequest>({0});
  far.add_waypoints()->set_latitude(60);
  auto failed = rt_.block_on(service_.calculate_ev_route(far));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
  // rfind with position 0 can match only at the start of the string, so 0 means the message begins
  // with this text; what the planner adds after it is left open.
  EXPECT_EQ(failed.error().error_message().rfind("Failed to calculate EV route: ", 0), 0u)
      << failed.error().error_message();
}

}  // namespace
}  // namespace ostrane
