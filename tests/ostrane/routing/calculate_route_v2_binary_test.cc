// CalculateRouteV2 through the real binary and a generated client, on the
// EV test road with one charging station from a charger overlay and the
// test vehicle from a configuration directory: routes without a stop, with
// one stop and through three waypoints (ids, geometry, codes, stops, legs
// and the text), the failures with their statuses and no telemetry line,
// routes planned while another client switches the active graph of a
// routing manifest, and the two route methods of routing.RoutingService.
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/routing.grpc.pb.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/routing/ev_road_fixture.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

namespace ts = routing::test_support;
using testing::ServerProcess;

// Kilometre number of the last node. Nodes stand at 0 to 60, so with the base below the road's ids
// run from 2000 to 2060.
constexpr int road_km = 60;
constexpr int64_t road_ids = 2000;
constexpr int station_km = 20;

::routing::CalculateRouteV2Request through(const std::vector<int>& kms) {
  ::routing::CalculateRouteV2Request request;
  // The waypoints keep the order of the list, so {0, 10, 5} drives out to kilometre 10 and back to
  // 5. One entry gives a one-point request, which the failure cases rely on.
  for (int k : kms) {
    auto* w = request.add_waypoints();
    w->set_latitude(ts::road_lat_deg);
    w->set_longitude(ts::road_lon_deg(k));
  }
  return request;
}

// Makes one blocking call with its own stub and context, so several threads may call it at once,
// as the manifest test does. The 60-second deadline turns a server that never answers into a
// failed status instead of a hanging test.
grpc::Status calculate(int port, const ::routing::CalculateRouteV2Request& request,
                       ::routing::CalculateRouteV2Response& reply) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return ::routing::RoutingRuntimeService::NewStub(testing::loopback_channel(port))
      ->CalculateRouteV2(&context, request, &reply);
}

// Counts by searching again one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// All tests of this fixture share one server process, started once. Whatever a test leaves behind
// in it, such as telemetry lines on its output, is still there for the next, so tests must compare
// with a count taken beforehand rather than with zero.
class CalculateRouteV2BinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ostrane_test::TempDir("calculate_route_v2_binary");
    // The graph, the overlay and the vehicle configuration have to be on disk before the process
    // starts, because their paths are handed over in its environment and arguments.
    ts::write_ev_road(dir_->file("road.bin"), road_km, road_ids);
    // Puts station 77 at kilometre 20 and returns the path of the overlay manifest that describes
    // it.
    const std::string overlay = ts::write_road_stations(dir_->path(), {{77, station_km, "Road Fast", std::nullopt}});
    server_ = new ServerProcess({{"CHARGER_OVERLAY_MANIFEST", overlay}, {"OSTRANE_LOG", "info"}},
                                testing::any_port,
                                {"--graph-file", dir_->file("road.bin"), "--config-dir", ts::write_test_config(dir_->path())});
    ASSERT_TRUE(server_->wait_ready()) << server_->stdout_text() << server_->stderr_text();
  }
  static void TearDownTestSuite() {
    // The process goes first, as it was started on files inside the directory that is deleted
    // after it.
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static ostrane_test::TempDir* dir_;
  static ServerProcess* server_;
};

ostrane_test::TempDir* CalculateRouteV2BinaryTest::dir_ = nullptr;
ServerProcess* CalculateRouteV2BinaryTest::server_ = nullptr;

// Ids base + from .. base + to, in driving order.
std::vector<int64_t> road_ids_between(int from, int to) {
  // Both ends are included, and the step follows the direction: from 9 to 5 gives 2009, 2008,
  // 2007, 2006, 2005. The loop ends only on reaching the target; with equal ends that happens in
  // the first pass and yields one id.
  std::vector<int64_t> ids;
  for (int k = from;; k += (to > from ? 1 : -1)) {
    ids.push_back(road_ids + k);
    if (k == to) return ids;
  }
}

// Joins without dropping a shared node, so the caller decides. At a plain waypoint the second part
// starts one node further on (0..10, then 9..5), while at a charging stop the node appears twice
// (0..20, then 20..40).
std::vector<int64_t> joined(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(CalculateRouteV2BinaryTest, RoutesWithAndWithoutStops) {
  constexpr uint32_t residential = ts::residential_code;
  // Code expected for an edge that follows the reference path instead of being walked on the road
  // graph.
  constexpr uint32_t none = 255;
  // Expected values of one leg, with percentages of the vehicle's full capacity. A negative
  // percentage means that this value is not compared.
  struct LegWant {
    double distance_m;
    double start_pct;
    double end_pct;
    bool stop;
  };
  struct Case {
    std::string name;
    ::routing::CalculateRouteV2Request request;
    std::vector<int64_t> ids;
    std::vector<uint32_t> codes;
    std::string text;
    std::vector<LegWant> legs;
  };
  auto one_stop = through({0, 40});
  // The whole 40 km would take 10 kWh at 0.25 kWh per kilometre, more than the 6 available, while
  // the station at kilometre 20 lies within reach.
  one_stop.set_initial_charge_kwh(10);  // 6 kWh above the reserve: 24 km
  // A profile of blanks only has to be answered like a missing one, with "ev-default".
  one_stop.set_profile("  ");
  std::vector<uint32_t> one_stop_codes(20, residential);  // the detour to the station is walked
  // The station's id stands twice, so the reply has 42 ids and 41 neighbouring pairs: 20 walked
  // edges, the pair of the station with itself, and 20 edges after it.
  one_stop_codes.resize(41, none);                        // the rest follows the reference path
  // The percentages refer to the 40 kWh vehicle: 10 km use 2.5 kWh, or 6.25 %, which leaves 93.75.
  // Starting on 10 kWh is 25 %, and 20 km later 5 kWh are 12.5 %. Drive minutes are rounded:
  // 10,000 m at 19.5 m/s take 513 s, printed as 9min.
  const Case cases[] = {
      {"two waypoints, no stop", through({0, 10}), road_ids_between(0, 10), std::vector<uint32_t>(10, none),
       "EV route ready: 10.0km, stops=0, energy=2.5kWh, drive=9min, charge=0min", {{10000, 100, 93.75, false}}},
      {"one charging stop", one_stop, joined(road_ids_between(0, 20), road_ids_between(20, 40)), one_stop_codes,
       "EV route ready: 40.0km, stops=1, energy=10.0kWh, drive=60min, charge=10min",
       {{20000, 25, 12.5, true}, {20000, -1, -1, false}}},
      // 3.75 kWh lies just below its decimal and prints 3.7.
      {"three waypoints", through({0, 10, 5}), joined(road_ids_between(0, 10), road_ids_between(9, 5)),
       std::vector<uint32_t>(15, none), "EV route ready: 15.0km, stops=0, energy=3.7kWh, drive=13min, charge=0min",
       {{10000, 100, 93.75, false}, {5000, 93.75, 90.625, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::routing::CalculateRouteV2Response reply;
    const grpc::Status status = calculate(server_->port(), c.request, reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(reply.profile(), "ev-default");
    EXPECT_EQ(reply.message(), c.text);
    // A fatal check, because the loop below uses the expected ids as indexes into the reply's
    // coordinates.
    ASSERT_EQ(std::vector<int64_t>(reply.node_ids().begin(), reply.node_ids().end()), c.ids);
    // Every point is the stored position of the node with the same place in the list.
    ASSERT_EQ(reply.coordinates_size(), int(2 * c.ids.size()));
    for (size_t i = 0; i < c.ids.size(); ++i) {
      // Coordinates are a flat list with longitude before latitude, two numbers per node.
      // Subtracting the base turns an id into its kilometre, so 2020 is compared with the stored
      // longitude of kilometre 20.
      EXPECT_EQ(reply.coordinates(int(2 * i)), ts::stored_lon(int(c.ids[i] - road_ids))) << i;
      EXPECT_EQ(reply.coordinates(int(2 * i + 1)), ts::stored_lat(0)) << i;
    }
    EXPECT_EQ(std::vector<uint32_t>(reply.edge_highway_codes().begin(), reply.edge_highway_codes().end()), c.codes);

    // The sizes must agree before the loop indexes the expected legs with the reply's leg number.
    ASSERT_EQ(reply.legs_size(), int(c.legs.size()));
    double drive_s = 0;
    double distance_m = 0;
    for (int j = 0; j < reply.legs_size(); ++j) {
      const auto& leg = reply.legs(j);
      EXPECT_EQ(leg.leg_index(), j);
      EXPECT_NEAR(leg.distance_m(), c.legs[j].distance_m, 1);
      // The leg after a charging stop starts with whatever the planner charged, so the table
      // leaves it open; it is checked against the stop itself further down.
      if (c.legs[j].start_pct >= 0) {
        EXPECT_NEAR(leg.start_soc_percent(), c.legs[j].start_pct, 1e-3) << j;
      }
      if (c.legs[j].end_pct >= 0) {
        EXPECT_NEAR(leg.end_soc_percent(), c.legs[j].end_pct, 1e-3) << j;
      }
      EXPECT_EQ(leg.has_charge_stop(), c.legs[j].stop) << j;
      drive_s += leg.drive_time_s();
      distance_m += leg.distance_m();
    }
    // The summary must equal the sum over the legs; the tolerance only absorbs rounding in the
    // additions.
    EXPECT_NEAR(reply.summary().drive_time_s(), drive_s, 1e-6);
    EXPECT_NEAR(reply.summary().total_distance_m(), distance_m, 1e-6);
    EXPECT_TRUE(reply.has_summary());
  }

  // The stop of the second case in detail: the station of the overlay,
  // percentages of the 10 kWh the segment started with.
  ::routing::CalculateRouteV2Response reply;
  ASSERT_TRUE(calculate(server_->port(), one_stop, reply).ok());
  ASSERT_EQ(reply.charge_stops_size(), 1);
  const auto& stop = reply.charge_stops(0);
  EXPECT_EQ(stop.station_id(), 77);
  EXPECT_EQ(stop.name(), "Road Fast");
  EXPECT_EQ(stop.latitude(), ts::stored_lat(station_km));
  EXPECT_EQ(stop.longitude(), ts::stored_lon(station_km));
  EXPECT_EQ(stop.power_kw(), 50);
  // The same arrival is 12.5 % in the first leg's end value, which refers to the full 40 kWh. The
  // two scales must not be mixed.
  EXPECT_NEAR(stop.arrival_soc_percent(), 50, 1e-3);  // 5 kWh left of 10
  // The energy charged to, less the energy added, is what was left on arrival: 10 kWh minus 20 km
  // at 0.25 kWh.
  EXPECT_NEAR(stop.charge_to_kwh() - stop.energy_added_kwh(), 5, 1e-3);
  // Charging beyond the segment's starting energy would exceed 100 %, so the value is capped: a
  // target of 12 kWh would be 120 % and is reported as 100.
  EXPECT_EQ(stop.departure_soc_percent(), std::min(100.0, stop.charge_to_kwh() / 10 * 100));
  // Comparing the serialized messages covers all their fields at once: the leg carries the same
  // stop as the list.
  EXPECT_EQ(reply.legs(0).charge_stop().SerializeAsString(), stop.SerializeAsString());
  // The first leg is walked on the road (128 s per 50 km/h kilometre), the
  // second follows the reference path at 19.5 m/s; it starts charged.
  EXPECT_NEAR(reply.legs(0).drive_time_s(), 20 * 128.0, 1e-6);
  // About 1,026 s for these 20 km, against 2,560 s on the first leg. Together that is 59.8
  // minutes, the "drive=60min" of the message.
  EXPECT_DOUBLE_EQ(reply.legs(1).drive_time_s(), reply.legs(1).distance_m() / 19.5);
  // Unlike the stop's own percentages, the leg's start refers to the full capacity and is not
  // capped by the segment's starting energy.
  EXPECT_DOUBLE_EQ(reply.legs(1).start_soc_percent(), stop.charge_to_kwh() / ts::test_capacity_kwh * 100);
}

TEST_F(CalculateRouteV2BinaryTest, FailuresAnswerWithTheirStatusAndCountNothing) {
  // Reads the server's whole output anew on each call, so the count includes lines from earlier
  // tests of the suite.
  const auto telemetry_lines = [] { return count_of(server_->stdout_text(), "Route telemetry: request_ms="); };
  const size_t before = telemetry_lines();
  auto car = through({0, 10});
  car.set_profile("car-fast");
  auto far = through({0});
  // A second waypoint well away from the road, so the request passes the checks on its form and
  // fails only in planning.
  auto* w = far.add_waypoints();
  w->set_latitude(48.5);
  w->set_longitude(11.0);
  ::routing::CalculateRouteV2Request no_points;
  // Names a session for which no plan has been stored, so it cannot supply the missing waypoints.
  no_points.set_session_id("tamro-default");
  struct Case {
    std::string name;
    ::routing::CalculateRouteV2Request request;
    grpc::StatusCode code;
    std::string text;  // a prefix for the planner's failure
  };
  const std::string too_few = "At least 2 waypoints are required (request or session plan)";
  const Case cases[] = {
      {"car profile", car, grpc::StatusCode::INVALID_ARGUMENT, "Car profiles are disabled. Use ev-default or ev-efficient."},
      {"one waypoint", through({3}), grpc::StatusCode::INVALID_ARGUMENT, too_few},
      {"no waypoints and no stored plan", no_points, grpc::StatusCode::INVALID_ARGUMENT, too_few},
      {"unreachable destination", far, grpc::StatusCode::INTERNAL, "EV routing failed on leg 1: "},
  };
  for (const Case& c : cases) {
    ::routing::CalculateRouteV2Response reply;
    const grpc::Status status = calculate(server_->port(), c.request, reply);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message().substr(0, c.text.size()), c.text) << c.name;
    // Together with the prefix check, this demands the exact text for the refused requests, and
    // for the planner's failure some further text that names the cause.
    EXPECT_EQ(status.error_code() == grpc::StatusCode::INTERNAL, status.error_message().size() > c.text.size())
        << c.name << ": " << status.error_message();
  }
  // One success afterwards adds exactly one line (lines are written in order).
  ::routing::CalculateRouteV2Response reply;
  ASSERT_TRUE(calculate(server_->port(), through({0, 2}), reply).ok());
  // The output of another process arrives with a delay, so the count is polled until it moves and
  // only then compared.
  ostrane_test::eventually([&] { return telemetry_lines() != before; });
  EXPECT_EQ(telemetry_lines(), before + 1) << server_->stdout_text();

  // A server without a graph.
  ServerProcess bare({}, testing::any_port);
  // Started without arguments or environment entries, hence without a graph; readiness does not
  // depend on one.
  ASSERT_TRUE(bare.wait_ready()) << bare.stderr_text();
  // The request itself is valid, so the failure comes from planning its first leg and is INTERNAL,
  // not INVALID_ARGUMENT.
  const grpc::Status status = calculate(bare.port(), through({0, 10}), reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "EV routing failed on leg 1: No binary graph loaded. Call LoadGraphFile first.");
}

// The two route methods of routing.RoutingService on the same server.
TEST_F(CalculateRouteV2BinaryTest, RoutingServiceRouteMethods) {
  auto stub = ::routing::RoutingService::NewStub(testing::loopback_channel(server_->port()));
  {
    ::routing::CalculateRouteByCoordinatesRequest request;
    // Out to kilometre 6 and back to 2: 6 + 4 = 10 km, and 7 + 4 = 11 nodes, as the turning node
    // is listed once.
    for (int k : {0, 6, 2}) {
      auto* p = request.add_waypoints();
      p->set_latitude(ts::road_lat_deg);
      p->set_longitude(ts::road_lon_deg(k));
    }
    // A client context serves a single call, which is why each of the two methods gets its own
    // block.
    grpc::ClientContext context;
    ::routing::CalculateRouteByCoordinatesResponse reply;
    ASSERT_TRUE(stub->CalculateRouteByCoordinates(&context, request, &reply).ok());
    EXPECT_EQ(std::vector<int64_t>(reply.node_ids().begin(), reply.node_ids().end()),
              joined(road_ids_between(0, 6), road_ids_between(5, 2)));
    EXPECT_EQ(reply.distance_m(), 10000);
    // The number of explored nodes depends on the search, so the expected text takes it from the
    // reply and only ties the two together.
    EXPECT_EQ(reply.message(), "Route: 10.0 km, 11 nodes, " + std::to_string(reply.nodes_explored()) + " explored");
  }
  {
    ::routing::CalculateEvRouteRequest request;
    for (int k : {0, 40}) {
      auto* p = request.add_waypoints();
      p->set_latitude(ts::road_lat_deg);
      p->set_longitude(ts::road_lon_deg(k));
    }
    // Gives start charge and reserve explicitly: 10 - 4 = 6 kWh, 24 km of range, and so again one
    // stop at kilometre 20.
    request.mutable_ev_params()->set_initial_charge_kwh(10);
    request.mutable_ev_params()->set_min_charge_kwh(4);
    grpc::ClientContext context;
    ::routing::CalculateEvRouteResponse reply;
    const grpc::Status status = stub->CalculateEvRoute(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.message(), "EV route: 40.0 km, 2 legs, 1 charge stops");
    ASSERT_EQ(reply.legs_size(), 2);
    EXPECT_EQ(reply.legs(0).charge_stop().name(), "Road Fast");
    EXPECT_EQ(reply.legs(0).charge_stop().station_id(), 77);
    // The leg from the station to the end covers kilometres 20 to 40 with both ends, 21 nodes and
    // two coordinates for each.
    EXPECT_EQ(reply.legs(1).node_ids_size(), 21);
    EXPECT_EQ(reply.legs(1).coordinates_size(), 42);
  }
}

// Routes on a routing manifest while another client keeps switching the
// active graph with node lookups. The coarse graph is the road with ids
// 2000.., partition "road" the same road with ids 5000.., partition "far" a
// chain elsewhere. A reply is either a route whose ids all come from one
// graph, consecutive along the road, or a planning failure; never a mix and
// never a crash.
TEST(CalculateRouteV2ManifestTest, ConcurrentRoutesWhileTheActiveGraphSwitches) {
  ostrane_test::TempDir dir("calculate_route_v2_switch");
  // The two road graphs share their geometry and differ only in their ids, so an id tells which
  // graph produced it while the expected positions stay the same.
  ts::write_ev_road(dir.file("coarse.bin"), road_km, road_ids);
  ts::write_ev_road(dir.file("road.bin"), road_km, 5000);
  routing::test_support::write_chain_graph(dir.file("far.bin"), 5, 50.0f, 10.0f);
  namespace rt = routing_store::testing;
  // The boxes decide which partition a position belongs to; the lookup point 50.001, 10.0 used
  // below lies in that of "far".
  const auto manifest = rt::make_routing_manifest(
      "coarse.bin", {rt::make_partition("road", "road.bin", 46.9, 7.9, 47.1, 8.9),
                     rt::make_partition("far", "far.bin", 49.9, 9.9, 50.1, 10.1)});
  ASSERT_TRUE(rt::write_text_file(dir.file("routing.json"), rt::routing_manifest_json(manifest)).ok());
  const std::string overlay = ts::write_road_stations(dir.path(), {{77, station_km, "Road Fast", std::nullopt}});
  ServerProcess server({{"ROUTING_MANIFEST", dir.file("routing.json")}, {"CHARGER_OVERLAY_MANIFEST", overlay}},
                       testing::any_port, {"--config-dir", ts::write_test_config(dir.path())});
  ASSERT_TRUE(server.wait_ready()) << server.stdout_text() << server.stderr_text();

  // Written by the main thread and read by the switcher, so it has to be atomic.
  std::atomic<bool> done{false};
  std::atomic<int> lookups{0};
  std::thread switcher([&] {
    auto stub = ::routing::RoutingService::NewStub(testing::loopback_channel(server.port()));
    for (int i = 0; !done; ++i) {
      grpc::ClientContext context;
      // Bounds each lookup, so that the join at the end cannot wait forever on a call without an
      // answer.
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      ::routing::FindNodesByCoordinatesRequest request;
      // Odd rounds ask near the chain of "far", even rounds at kilometre 3 of the road, so
      // successive lookups pull the active graph back and forth.
      request.set_latitude(i % 2 ? 50.001 : ts::road_lat_deg);
      request.set_longitude(i % 2 ? 10.0 : ts::road_lon_deg(3));
      ::routing::FindNodesResponse reply;
      // A lookup that fails is passed over here; the check at the end only requires that some
      // succeeded.
      if (stub->FindNodesByCoordinates(&context, request, &reply).ok()) ++lookups;
    }
  });
  std::atomic<int> routes{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto request = through({t, 10 + t + i});
        // Rounds 0, 3 and 6 take three waypoints, which gives a switch the chance to fall between
        // two legs. Thread 1 then drives 1, 11, 5; in round 4 it drives from 1 to 15.
        if (i % 3 == 0) request = through({t, 10 + t, 5});
        ::routing::CalculateRouteV2Response reply;
        const grpc::Status status = calculate(server.port(), request, reply);
        // A switch may make planning fail, but then only as the planner's own failure, with its
        // status and prefix.
        if (!status.ok()) {
          EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
          EXPECT_EQ(status.error_message().rfind("EV routing failed on leg ", 0), 0u) << status.error_message();
          continue;
        }
        ++routes;
        // A fatal check inside the lambda ends only this client's thread; the others go on and are
        // still joined.
        ASSERT_GE(reply.node_ids_size(), 2);
        // The first id fixes the graph for the whole reply. With 5003 first, a later 2004 gives
        // -2996; with 2003 first, a later 5004 gives 3004. Both fall outside 0 to 60.
        const int64_t base = reply.node_ids(0) >= 5000 ? 5000 : road_ids;
        for (int n = 0; n < reply.node_ids_size(); ++n) {
          const int64_t k = reply.node_ids(n) - base;
          ASSERT_TRUE(k >= 0 && k <= road_km) << "id " << reply.node_ids(n) << " from another graph";
          EXPECT_EQ(reply.coordinates(2 * n), ts::stored_lon(int(k)));
          if (n > 0) {
            // A larger step would be a gap in the route. A difference of 0 is allowed, since a
            // node can be listed twice, as at a charging stop.
            EXPECT_LE(std::abs(reply.node_ids(n) - reply.node_ids(n - 1)), 1);
          }
        }
      }
    });
  }
  // The clients are joined before the flag is set, so the switching lasts as long as any route is
  // being planned. The switcher is joined before the server goes out of scope.
  for (auto& c : clients) c.join();
  done = true;
  switcher.join();
  // Without these two checks the test would also pass if every route or every lookup had failed.
  EXPECT_GT(routes.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  // Asks without waiting; a result without a status means that the process is still running.
  EXPECT_FALSE(server.exit_status(std::chrono::milliseconds(0))) << "the server ended";
}

}  // namespace
}  // namespace ostrane
