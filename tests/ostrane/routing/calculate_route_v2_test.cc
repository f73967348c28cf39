// CalculateRouteV2 in-process on the EV test road: the planning-hook
// reports (one, two and ten segments, none with token 0, none after a
// failure), the failures with their statuses and nothing counted or cached,
// the waypoints of a stored session plan, the cached route coordinates, the
// request metrics, the start charge, and the route sink.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrane/base/request_limits.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/routing_runtime_service.h"
#include "ostrane/runtime/runtime.h"
#include "tests/ostrane/routing/ev_road_fixture.h"
#include "tests/ostrane/routing/runtime_state_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace ts = routing::test_support;

// Records every report as one line: "P <per mille> <phase> <text>" or
// "D <level> <text>".
class RecordingHook final : public NavPlanningHook {
 public:
  // The runtime has two workers, so a report may come from a thread other than the test's; the
  // mutex guards the list.
  void emit_progress(uint16_t per_mille, uint32_t phase, std::string text) override {
    std::lock_guard lock(mu_);
    lines_.push_back("P " + std::to_string(per_mille) + " " + std::to_string(phase) + " " + text);
  }
  void emit_diag(uint8_t level, std::string text) override {
    std::lock_guard lock(mu_);
    lines_.push_back("D " + std::to_string(level) + " " + text);
  }
  // Returns a copy made under the lock, so the caller can compare it while further reports come
  // in.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Takes the lines through lines() and does not lock itself: the mutex is not recursive, and
  // holding it here would deadlock.
  std::vector<int> per_mille() {
    std::vector<int> out;
    for (const std::string& line : lines()) {
      // Dropping "P " leaves text such as "40 0 Starting", and stoi stops at the first blank,
      // which gives 40.
      if (line[0] == 'P') out.push_back(std::stoi(line.substr(2)));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

constexpr int road_km = 60;

// Each test gets its own graph, state and service, so counters start at zero and stored plans do
// not carry over. Calls go straight to the handler, without a server or a network.
class CalculateRouteV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::write_ev_road(dir_.file("road.bin"), road_km);
    const std::string overlay = ts::write_road_stations(dir_.path(), {{77, 20, "Road Fast", std::nullopt}});
    // Lasts until the end of SetUp and so covers the loading of the stations, then restores the
    // environment for other tests.
    ostrane_test::ScopedEnv env("CHARGER_OVERLAY_MANIFEST", overlay.c_str());
    routing::GraphManager& gm = *state_.graph_manager;
    // The graph manager's operations are asynchronous; block_on runs each to its end, so graph,
    // stations and vehicle are in place one after the other before a test begins.
    ASSERT_TRUE(rt_.block_on(gm.load_mapped_graph(dir_.file("road.bin"))).ok());
    ASSERT_TRUE(rt_.block_on(gm.load_charging_stations()).ok());
    rt_.block_on(gm.set_ev_config(ts::test_vehicle()));
  }

  // The default token 0 switches the planning reports off, so only tests about reports need to
  // pass one.
  static ::routing::CalculateRouteV2Request request_through(const std::vector<int>& kms, uint64_t token = 0) {
    ::routing::CalculateRouteV2Request request;
    for (int k : kms) {
      auto* w = request.add_waypoints();
      w->set_latitude(ts::road_lat_deg);
      w->set_longitude(ts::road_lon_deg(k));
    }
    request.set_planning_progress_token(token);
    return request;
  }

  common::Result<::routing::CalculateRouteV2Response, grpc::Status> calculate(::routing::CalculateRouteV2Request r) {
    return rt_.block_on(service_.calculate_route_v2(std::move(r)));
  }

  // Replaces the recorder of the previous case, so each case starts with an empty list. It is done
  // between calls, when no handler is reading the slot.
  std::shared_ptr<RecordingHook> install_hook() {
    auto hook = std::make_shared<RecordingHook>();
    state_.planning_hook->hook = hook;  // no call runs yet
    return hook;
  }

  RuntimeMetrics metrics() { return rt_.block_on(state_.metrics->snapshot()); }

  // The order of the members matters: the service is built from the state and so comes after it.
  // Destruction runs in reverse, which keeps the runtime alive until the service and the state are
  // gone.
  runtime::Runtime rt_{2};
  ostrane_test::TempDir dir_{"calculate_route_v2"};
  RuntimeState state_ = test_support::empty_runtime_state();
  RoutingRuntimeServiceImpl service_{state_};
};

TEST_F(CalculateRouteV2Test, HookReportsPerSegment) {
  auto hook = install_hook();
  // Three waypoints make two segments, and any token other than 0 turns the reports on.
  ASSERT_TRUE(calculate(request_through({0, 10, 30}, /*token=*/7)).ok());
  // A segment opens at the share of segments already finished and closes at the share including
  // itself, so 500 appears twice here. The last one closes at 920 instead of 1000, which leaves
  // room for the 960 of the assembling step. The diagnostic lines number the waypoints, not the
  // segments.
  EXPECT_EQ(hook->lines(), (std::vector<std::string>{
                               "P 40 0 Starting EV route planning\u2026",
                               "D 1 EV routing started",
                               "P 0 2 Routing segment 1 of 2\u2026",
                               "D 1 EV solve segment 1 \u2192 2",
                               "P 500 2 Finished segment 1 of 2",
                               "P 500 2 Routing segment 2 of 2\u2026",
                               "D 1 EV solve segment 2 \u2192 3",
                               "P 920 2 Finished segment 2 of 2",
                               "P 960 4 Assembling route response\u2026",
                               "D 1 EV routing complete",
                           }));

  struct Case {
    std::string name;
    std::vector<int> kms;
    uint64_t token;
    // The expected per mille values in order of arrival. They are not monotonic: 40 for the start
    // is followed by 0 for the first segment.
    std::vector<int> want;
  };
  // With ten segments each is worth 100. The ninth closes at 900 and the tenth opens at 880, so
  // the value steps back once more before 920.
  const Case cases[] = {
      {"one segment", {0, 5}, 1, {40, 0, 920, 960}},
      // The tenth segment's opening report (900) is held at 880.
      {"ten segments",
       {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50},
       ~uint64_t(0),
       {40, 0, 100, 100, 200, 200, 300, 300, 400, 400, 500, 500, 600, 600, 700, 700, 800, 800, 900, 880, 920, 960}},
      {"token 0 reports nothing", {0, 5, 10}, 0, {}},
  };
  for (const Case& c : cases) {
    hook = install_hook();
    // The largest possible token is among the cases, so only 0 may be treated as "no reports".
    ASSERT_TRUE(calculate(request_through(c.kms, c.token)).ok()) << c.name;
    EXPECT_EQ(hook->per_mille(), c.want) << c.name;
  }
  // An empty slot reports nothing and the call goes on.
  state_.planning_hook->hook.reset();
  EXPECT_TRUE(calculate(request_through({0, 5}, 3)).ok());
}

// The failing requests run one after another on the same state, and the counters and the stored
// plan are checked once at the end. A single failure that counted or cached something would show
// there.
TEST_F(CalculateRouteV2Test, FailuresCountNothingCacheNothingAndStopReporting) {
  SessionRoutePlan stored;
  stored.start = Waypoint{ts::road_lat_deg, ts::road_lon_deg(0), "a"};
  stored.end = Waypoint{ts::road_lat_deg, ts::road_lon_deg(5), "b"};
  // A complete plan that could be routed. Several failing requests name it, which gives them a
  // place where a route could wrongly be cached.
  state_.session_plans->plans["s"] = stored;
  const std::string too_few = "At least 2 waypoints are required (request or session plan)";

  struct Case {
    std::string name;
    ::routing::CalculateRouteV2Request request;
    grpc::StatusCode code;
    std::string text;  // a prefix for planner failures
    std::vector<std::string> reports;
  };
  ::routing::CalculateRouteV2Request blank_session;
  // An id of blanks only, which has to end like a request without a session.
  blank_session.set_session_id(" \t");
  auto one_point = request_through({3}, 1);
  one_point.set_session_id("s");  // a stored plan is not taken for one point
  auto car = request_through({0, 5}, 1);
  // The blanks around the name must not hide a car profile from the check.
  car.set_profile(" car-fast ");
  car.set_session_id("s");
  // Far off the road: no routable node near the destination.
  auto unreachable = request_through({0}, 1);
  // The second waypoint lies far from the road, so the request is well formed and fails only once
  // planning has begun.
  auto* far = unreachable.add_waypoints();
  far->set_latitude(48.5);
  far->set_longitude(11.0);
  unreachable.set_session_id("s");
  const Case cases[] = {
      {"no waypoints, blank session", blank_session, grpc::StatusCode::INVALID_ARGUMENT, too_few, {}},
      {"unknown session", [] {
         ::routing::CalculateRouteV2Request r;
         // Differs from the stored "s" only in case, so it must not find that plan.
         r.set_session_id("S");
         return r;
       }(),
       grpc::StatusCode::INVALID_ARGUMENT, too_few, {}},
      {"one waypoint", one_point, grpc::StatusCode::INVALID_ARGUMENT, too_few, {}},
      {"car profile", car, grpc::StatusCode::INVALID_ARGUMENT,
       "Car profiles are disabled. Use ev-default or ev-efficient.", {}},
      {"unreachable destination", unreachable, grpc::StatusCode::INTERNAL, "EV routing failed on leg 1: ",
       {"P 40 0 Starting EV route planning\u2026", "D 1 EV routing started", "P 0 2 Routing segment 1 of 1\u2026",
        "D 1 EV solve segment 1 \u2192 2"}},
  };
  for (const Case& c : cases) {
    // Requests refused for their form must report nothing even with token 1. The planning failure
    // keeps the reports made up to the solve and adds neither a "Finished" nor an "Assembling"
    // line.
    auto hook = install_hook();
    auto outcome = calculate(c.request);
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().error_code(), c.code) << c.name;
    EXPECT_EQ(outcome.error().error_message().substr(0, c.text.size()), c.text) << c.name;
    if (c.code == grpc::StatusCode::INTERNAL) {
      // The text must go on after the prefix; the cause itself is left open here.
      EXPECT_GT(outcome.error().error_message().size(), c.text.size()) << c.name << ": names its cause";
    }
    EXPECT_EQ(hook->lines(), c.reports) << c.name;
  }
  EXPECT_EQ(metrics().route_requests, 0u);
  EXPECT_EQ(metrics().route_total_ms, 0u);
  // The plan was named by failing requests and must still have no cached route.
  EXPECT_FALSE(state_.session_plans->plans["s"].cached_route_coordinates);

  // Without a graph the first segment cannot be planned.
  RuntimeState empty = test_support::empty_runtime_state();
  // A second service on its own state, so the missing graph cannot affect the fixture and its
  // metrics are counted apart.
  RoutingRuntimeServiceImpl no_graph(empty);
  auto outcome = rt_.block_on(no_graph.calculate_route_v2(request_through({0, 5})));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(outcome.error().error_message(),
            "EV routing failed on leg 1: No binary graph loaded. Call LoadGraphFile first.");
  EXPECT_EQ(rt_.block_on(empty.metrics->snapshot()).route_requests, 0u);
}

TEST_F(CalculateRouteV2Test, SessionPlanSuppliesWaypointsAndKeepsTheRoute) {
  SessionRoutePlan stored;
  // The route is expected through start, then the stored waypoints, then end. Kilometres 2, 6 and
  // 4 are chosen so that any other order would give different ids.
  stored.start = Waypoint{ts::road_lat_deg, ts::road_lon_deg(2), "home"};
  stored.waypoints = {Waypoint{ts::road_lat_deg, ts::road_lon_deg(6), "shop"}};
  stored.end = Waypoint{ts::road_lat_deg, ts::road_lon_deg(4), "work"};
  state_.session_plans->plans[" car 1"] = stored;

  ::routing::CalculateRouteV2Request request;
  request.set_session_id(" car 1");  // looked up exactly as sent
  // The request carries no waypoints of its own, so the route can come only from the stored plan.
  auto outcome = calculate(request);
  ASSERT_TRUE(outcome.ok()) << outcome.error().error_message();
  const auto& reply = *outcome;
  EXPECT_EQ(reply.profile(), "ev-default");
  // 2 -> 6 -> 4: the meeting node once.
  EXPECT_EQ(std::vector<int64_t>(reply.node_ids().begin(), reply.node_ids().end()),
            (std::vector<int64_t>{2002, 2003, 2004, 2005, 2006, 2005, 2004}));
  // The planner measures the stored (32-bit) positions: a kilometre is a
  // little more than 1,000 m.
  EXPECT_NEAR(reply.summary().total_distance_m(), 6000, 1);
  // Seven nodes with two numbers each.
  ASSERT_EQ(reply.coordinates_size(), 14);

  const auto& cached = state_.session_plans->plans[" car 1"].cached_route_coordinates;
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    // The cache holds pairs of latitude and longitude, while the reply lists longitude first, so
    // the two indexes are swapped here.
    EXPECT_EQ((*cached)[i], std::make_pair(reply.coordinates(int(2 * i + 1)), reply.coordinates(int(2 * i))));
  }
  EXPECT_EQ(metrics().route_requests, 1u);

  // A session without a stored plan gets none.
  auto other = request_through({0, 3});
  other.set_session_id("car 2");
  ASSERT_TRUE(calculate(other).ok());
  // Uses count rather than the index operator, which would itself insert an entry for "car 2".
  EXPECT_EQ(state_.session_plans->plans.count("car 2"), 0u);
  // The route without a stored plan is counted as well; only the caching depends on a plan.
  EXPECT_EQ(metrics().route_requests, 2u);
}

TEST_F(CalculateRouteV2Test, CachedRoutesOfAllPlansStayWithinTheirBound) {
  SessionRoutePlan stored;
  stored.start = Waypoint{ts::road_lat_deg, ts::road_lon_deg(2), "home"};
  stored.end = Waypoint{ts::road_lat_deg, ts::road_lon_deg(4), "work"};
  state_.session_plans->plans["car"] = stored;
  // Another plan's cache fills the bound but for one route of three points:
  // the car's route (2 -> 3 -> 4) still fits, a longer one does not.
  SessionRoutePlan other = stored;
  // Leaves room for exactly three points, so the first route brings the total to the bound itself,
  // which is still allowed.
  other.cached_route_coordinates =
      std::vector<std::pair<double, double>>(limits::max_cached_route_points - 3, std::pair{1.0, 2.0});
  state_.session_plans->plans["other"] = other;

  ::routing::CalculateRouteV2Request request;
  request.set_session_id("car");
  ASSERT_TRUE(calculate(request).ok());
  ASSERT_TRUE(state_.session_plans->plans["car"].cached_route_coordinates);
  EXPECT_EQ(state_.session_plans->plans["car"].cached_route_coordinates->size(), 3u);

  // The route 2 to 6 has five points. Even with the car's old three points discounted, the total
  // would be two above the bound.
  state_.session_plans->plans["car"].end = Waypoint{ts::road_lat_deg, ts::road_lon_deg(6), "far"};
  // The call still succeeds: a full cache costs the stored copy, not the reply.
  ASSERT_TRUE(calculate(request).ok());
  // The earlier route is dropped with it: the cache never outlives the route.
  EXPECT_FALSE(state_.session_plans->plans["car"].cached_route_coordinates);
  // Room is not made at the expense of another plan; its cache keeps its size.
  EXPECT_EQ(state_.session_plans->plans["other"].cached_route_coordinates->size(),
            limits::max_cached_route_points - 3);
}

TEST_F(CalculateRouteV2Test, StartChargeFromTheRequestOrTheVehicle) {
  // An energy or a percentage of 0 means "not given", as the fields default to 0.
  struct Case {
    std::string name;
    double charge_kwh;
    double soc_pct;
    double want_start_pct;
  };
  // The vehicle holds 40 kWh, so 30 kWh are 75 % and win over the 50 % given beside them. A
  // percentage of 150 is not cut to the maximum but ignored, which leads to the same full start.
  const Case cases[] = {
      {"percentage of the capacity", 0, 50, 50},
      {"energy beats the percentage", 30, 50, 75},
      {"percentage above 100 is ignored", 0, 150, 100},
      {"nothing given: full", 0, 0, 100},
  };
  for (const Case& c : cases) {
    auto request = request_through({0, 4, 8});
    request.set_initial_charge_kwh(c.charge_kwh);
    request.set_initial_soc_percent(c.soc_pct);
    auto outcome = calculate(request);
    ASSERT_TRUE(outcome.ok()) << c.name;
    ASSERT_EQ(outcome->legs_size(), 2) << c.name;
    EXPECT_DOUBLE_EQ(outcome->legs(0).start_soc_percent(), c.want_start_pct) << c.name;
    // 4 km at 0.25 kWh each: 1 kWh, 2.5 % of 40 kWh; the second segment
    // starts where the first ended.
    EXPECT_NEAR(outcome->legs(0).end_soc_percent(), c.want_start_pct - 2.5, 1e-3) << c.name;
    // Compared exactly, because the charge is handed on from one segment to the next and the same
    // percentage must come out on both sides.
    EXPECT_EQ(outcome->legs(1).start_soc_percent(), outcome->legs(0).end_soc_percent()) << c.name;
    EXPECT_EQ(outcome->legs(1).leg_index(), 1) << c.name;
  }
}

TEST_F(CalculateRouteV2Test, RouteSinkRunsTheSameHandler) {
  // Calls through the interface the orchestrator uses; the service itself implements it.
  const OrchestratorRouteSink& sink = service_;
  auto request = request_through({0, 6, 2}, 9);
  request.set_initial_soc_percent(80);
  auto direct = calculate(request);
  // The empty braces pass a default stop, one that has not been requested.
  auto through_sink = rt_.block_on(sink.run_calculate_route_v2(request, {}));
  ASSERT_TRUE(direct.ok());
  ASSERT_TRUE(through_sink.ok());
  // Equal bytes mean that every field agrees, so the sink adds nothing to the reply and leaves
  // nothing out.
  EXPECT_EQ(through_sink->SerializeAsString(), direct->SerializeAsString());
  EXPECT_EQ(metrics().route_requests, 2u) << "the orchestrator's routes count too";

  // The orchestrator's stop reaches the handler.
  dispatch::CallStop stop;
  // Requested before the call begins, so the result does not depend on timing.
  stop.request();
  auto stopped = rt_.block_on(sink.run_calculate_route_v2(request, stop));
  ASSERT_FALSE(stopped.ok());
  // A stopped call ends with CANCELLED, which sets it apart from a planning failure with INTERNAL.
  EXPECT_EQ(stopped.error().error_code(), grpc::StatusCode::CANCELLED);

  // The sink must apply the same checks as a direct call, down to the status and the text.
  request.set_profile("car-short");
  auto refused = rt_.block_on(sink.run_calculate_route_v2(request, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), "Car profiles are disabled. Use ev-default or ev-efficient.");
}

}  // namespace
}  // namespace ostrane
