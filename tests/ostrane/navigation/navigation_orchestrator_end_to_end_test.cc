// Car navigation end to end through the real binary on a small graph from
// the project's writer, with positions from a scripted gpsd and loopback
// receivers as the head unit: the plan, its route frames, the session plan,
// and one re-plan when the car leaves the route and stays off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/routing.pb.h"
#include "tests/support/fake_gpsd.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_collector.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using ostrane_test::Datagram;
using ostrane_test::UdpCollector;
using testing::ServerProcess;

// A 5 x 5 street grid, 0.001 degrees apart from 47 N 8 E, every street both
// ways; OSM ids 100 + 5 * row + column.
std::string write_grid(const ostrane_test::TempDir& dir) {
  velmora_routing::testing::GraphSpec spec;
  // Nodes are pushed row by row, so a node's index is 5 * r + c, which the edges below rely on.
  // Row 2, column 3 gives index 13, OSM id 113, at 47.002 N 8.003 E.
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) {
      velmora_routing::testing::NodeSpec n;
      n.lat_deg = 47.0f + 0.001f * float(r);
      n.lon_deg = 8.0f + 0.001f * float(c);
      n.osm_id = 100 + 5 * r + c;
      spec.nodes.push_back(n);
    }
  }
  // Each street becomes two directed edges, so the grid's 40 streets give 80 edges.
  auto street = [&spec](uint32_t a, uint32_t b, float length_m) {
    for (auto [s, t] : {std::pair{a, b}, std::pair{b, a}}) {
      velmora_routing::testing::EdgeSpec e;
      e.source = s;
      e.target = t;
      e.length_m = length_m;
      e.maxspeed_kmh = 50;
      spec.edges.push_back(e);
    }
  };
  for (uint32_t r = 0; r < 5; ++r) {
    for (uint32_t c = 0; c < 5; ++c) {
      // At 47 N, 0.001 degrees is about 76 m east and 111 m north. Linking only to the next column
      // and row adds each street once, and the guards stop at the border: node 4 links to 9 but
      // not to 5.
      if (c + 1 < 5) street(5 * r + c, 5 * r + c + 1, 76.0f);
      if (r + 1 < 5) street(5 * r + c, 5 * (r + 1) + c, 111.0f);
    }
  }
  const std::string path = dir.file("grid.bin");
  auto written = velmora_routing::testing::write_graph_file(path, spec);
  EXPECT_TRUE(written.ok());
  return path;
}

// Where the scripted gpsd says the car is.
struct CarPosition {
  // Guards both coordinates, so the scripted gpsd never reports a new latitude with an old
  // longitude.
  std::mutex mu;
  double latitude = 47.0;
  double longitude = 8.0;
};

// The checks here are non-fatal because a gtest ASSERT cannot return from a function that has a
// result. After a failure the caller receives an empty reply.
template <class Reply>
Reply call(grpc::Channel& channel, const std::string& path, const google::protobuf::Message& request) {
  const testing::CallResult result = testing::unary_call(channel, path, request.SerializeAsString());
  EXPECT_TRUE(result.status.ok()) << path << ": " << result.status.error_message();
  Reply reply;
  if (result.status.ok()) EXPECT_TRUE(reply.ParseFromString(result.messages.at(0)));
  return reply;
}

// These offsets hold for TQR1 datagrams only, so callers check the magic or filter by it first.
uint32_t route_version(const Datagram& d) { return d.at<uint32_t>(5); }
uint32_t nav_state(const Datagram& d) { return d.at<uint32_t>(17); }

// The car begins on the route's first point, which gives version 1 of the route. Moving it away
// must raise the version to 2, and leaving it there must change nothing more.
TEST(NavigationOrchestratorEndToEndTest, PlansFollowsTheCarAndReplansOnceWhenItLeavesTheRoute) {
  ostrane_test::TempDir dir("nav_e2e");
  const std::string graph = write_grid(dir);
  CarPosition car;
  ostrane_test::FakeGpsd gpsd([&car](ostrane_test::FakeGpsdConnection& c, int) {
    c.read(1, 500ms);
    c.send("{\"class\":\"VERSION\",\"release\":\"3.22\"}\r\n");
    while (c.running()) {
      double lat = 0, lon = 0;
      {
        // The position is copied under the lock, which is released before sending and sleeping, so
        // the test can move the car without waiting for the socket.
        std::lock_guard lock(car.mu);
        lat = car.latitude;
        lon = car.longitude;
      }
      char line[200];
      std::snprintf(line, sizeof line, "{\"class\":\"TPV\",\"mode\":3,\"lat\":%.9f,\"lon\":%.9f,\"speed\":5.0}\r\n", lat,
                    lon);
      if (!c.send(line)) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  UdpCollector fast_unit;
  UdpCollector route_unit;
  ServerProcess server({{"TAMRO_UDP_NAV_ENABLED", "1"},
                        {"TAMRO_UDP_FAST_DEST", fast_unit.address()},
                        {"TAMRO_UDP_ROUTE_DEST", route_unit.address()},
                        {"GPSD_HOST", gpsd.host()}},
                       testing::any_port, {"--graph-file", graph});
  ASSERT_TRUE(server.wait_ready()) << server.stdout_text() << server.stderr_text();
  auto channel = testing::loopback_channel(server.port());

  ::routing::StartCarNavigationRequest start;
  // Opposite corners of the grid, nodes 0 and 24, so a route has to cross four streets in each
  // direction.
  for (auto [lat, lon] : {std::pair{47.0, 8.0}, std::pair{47.004, 8.004}}) {
    auto* w = start.add_waypoints();
    w->set_latitude(lat);
    w->set_longitude(lon);
  }
  // Longer than the waits below (20 + 20 + 4 seconds), so a timed refresh is not expected among
  // the checked frames.
  start.set_time_refresh_interval_seconds(120);
  const auto started = call<::routing::StartCarNavigationResponse>(
      *channel, "/routing.CarNavigationOrchestratorService/StartCarNavigation", start);
  ASSERT_TRUE(started.success());
  ASSERT_EQ(started.job_id(), 1u);
  ASSERT_TRUE(route_unit.wait_until(
      [](const auto& all) {
        return !all.empty() && all.back().magic() == "TQR1" && nav_state(all.back()) == 2;
      },
      20s))
      << server.stdout_text();
  const Datagram active = route_unit.with_magic("TQR1").back();
  EXPECT_EQ(route_version(active), 1u);
  EXPECT_EQ(active.at<uint64_t>(9), 1u);

  // The same request straight to the route handler gives the geometry the
  // frame carries, latitude first.
  ::routing::CalculateRouteV2Request same;
  *same.mutable_waypoints() = start.waypoints();
  const auto planned = call<::routing::CalculateRouteV2Response>(
      *channel, "/routing.RoutingRuntimeService/CalculateRouteV2", same);
  ASSERT_TRUE(planned.success());
  const uint32_t n = active.at<uint32_t>(61);
  const uint32_t first = active.at<uint32_t>(57);
  ASSERT_GE(planned.coordinates_size(), 4);
  // The frame carries the route from point `first` to its end. Coordinates are flat pairs, so half
  // their number is the point count.
  ASSERT_EQ(int(first + n), planned.coordinates_size() / 2);
  for (uint32_t k = 0; k < n; ++k) {
    // Each point takes 16 bytes, while the reply lists longitude first. With first = 0 and k = 1,
    // bytes 81 and 89 must equal coordinates 3 and 2, bit for bit and without rounding.
    EXPECT_EQ(active.at<double>(65 + 16 * k), planned.coordinates(int(2 * (first + k) + 1))) << k;
    EXPECT_EQ(active.at<double>(73 + 16 * k), planned.coordinates(int(2 * (first + k)))) << k;
  }

  // The first plan became the default session's route plan.
  ::routing::GetRoutePlanRequest get;
  // The start request set no session id, so its plan is looked up under this default name.
  get.set_session_id("tamro-default");
  const auto plan = call<::routing::GetRoutePlanResponse>(*channel, "/routing.NavigationSessionService/GetRoutePlan", get);
  EXPECT_TRUE(plan.found());
  EXPECT_EQ(plan.plan().start().latitude(), 47.0);
  // The grid was built from float values, which differ slightly from the double 8.004. Exact
  // equality therefore means the plan keeps the requested waypoint, not the graph node.
  EXPECT_EQ(plan.plan().end().longitude(), 8.004);
  EXPECT_EQ(plan.plan().profile(), "ev-default");

  // 200 m west of the route: one re-plan, and no other while the car stays.
  {
    std::lock_guard lock(car.mu);
    // Metres become degrees through 111194.93 m per degree and 0.682, the cosine of 47 degrees:
    // about 0.00264, so the car moves to 7.99736 E. The latitude stays at that of the route's
    // start.
    car.longitude = 8.0 - 200.0 / 111194.93 / 0.68200;
  }
  ASSERT_TRUE(route_unit.wait_until(
      [](const auto& all) {
        return !all.empty() && all.back().magic() == "TQR1" && route_version(all.back()) == 2 &&
               nav_state(all.back()) == 2;
      },
      20s));
  // Dropping the older frames leaves only those sent while the car stays put. A second re-plan
  // within the four seconds would show up as a higher version or another state.
  route_unit.clear();
  std::this_thread::sleep_for(4s);
  for (const Datagram& d : route_unit.with_magic("TQR1")) {
    EXPECT_EQ(route_version(d), 2u);
    EXPECT_EQ(nav_state(d), 2u);
  }
  EXPECT_TRUE(route_unit.with_magic("TQP1").empty()) << "no plan under way";
}

}  // namespace
}  // namespace ostrane
