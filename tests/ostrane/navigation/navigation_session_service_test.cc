// routing.NavigationSessionService in-process: the route-plan handlers,
// their refusals in order, exact session ids, the reply's forced EV flag and
// what they leave in the state file.
#include "ostrane/navigation/navigation_session_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrane/base/request_limits.h"
#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/runtime/runtime.h"
#include "proto/routing.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

::routing::RouteWaypoint point(double latitude, double longitude, const std::string& label) {
  ::routing::RouteWaypoint w;
  w.set_latitude(latitude);
  w.set_longitude(longitude);
  w.set_label(label);
  return w;
}

// A plan with start and end; `between` intermediate points.
::routing::RoutePlan plan(const std::string& id, const std::string& profile = "", bool ev_mode = true,
                          int between = 0) {
  ::routing::RoutePlan p;
  p.set_session_id(id);
  *p.mutable_start() = point(47.0, 8.0, "start");
  *p.mutable_end() = point(46.5, 7.5, "end");
  // With between = 3 this gives "via 0" at (0, 0), "via 1" at (1, -1) and "via 2" at (2, -2), so a
  // lost order or swapped coordinates would show.
  for (int i = 0; i < between; ++i) *p.add_waypoints() = point(i, -i, "via " + std::to_string(i));
  p.set_profile(profile);
  p.set_ev_mode(ev_mode);
  return p;
}

// Calls the handlers in-process. set() and clear() wait for the state file before they return;
// get() reads memory, on_disk() reads the file. Some tests also reach into state_ to prepare plans
// the handlers would not store or to avoid slow writes.
class NavigationSessionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the load in the next line, which would otherwise look in another
    // directory.
    env_.emplace("OSTRANE_STATE_DIR", dir_.file("state").c_str());
    state_ = RuntimeState::create(nullptr, load_navigation_state());
    service_.emplace(state_);
  }
  // The state-file copy runs on this test's runtime: let it end first.
  void TearDown() override { test_wait_for_navigation_writes(); }

  common::Result<::routing::SetRoutePlanResponse, grpc::Status> set(std::optional<::routing::RoutePlan> p) {
    ::routing::SetRoutePlanRequest request;
    // nullopt leaves the plan field absent, which the handler reports differently from a plan that
    // is present but empty.
    if (p) *request.mutable_plan() = *p;
    auto reply = rt_.block_on(service_->set_route_plan(request));
    test_wait_for_navigation_writes();
    return reply;
  }
  ::routing::GetRoutePlanResponse get(const std::string& id) {
    ::routing::GetRoutePlanRequest request;
    request.set_session_id(id);
    auto reply = rt_.block_on(service_->get_route_plan(request));
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? reply.value() : ::routing::GetRoutePlanResponse();
  }
  ::routing::ClearRoutePlanResponse clear(const std::string& id) {
    ::routing::ClearRoutePlanRequest request;
    request.set_session_id(id);
    auto reply = rt_.block_on(service_->clear_route_plan(request));
    test_wait_for_navigation_writes();
    // Clearing an unknown id is not a gRPC error: the status is OK and the reply's success flag
    // tells the difference.
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? reply.value() : ::routing::ClearRoutePlanResponse();
  }
  // Builds a second state from the same directory, as a restart would, so it shows what was
  // persisted and not what this test's service holds in memory.
  NavigationState on_disk() {
    auto restarted = RuntimeState::create(nullptr, load_navigation_state());
    return NavigationState{restarted.session_plans->plans, restarted.destination->state};
  }

  // Destruction runs from the bottom up, so the service and the runtime are gone before the
  // environment override and the directory.
  ostrane_test::TempDir dir_;
  std::optional<ostrane_test::ScopedEnv> env_;
  runtime::Runtime rt_{2};
  RuntimeState state_;
  std::optional<NavigationSessionServiceImpl> service_;
};

TEST_F(NavigationSessionServiceTest, RefusalsInTheirOrderStoreNothing) {
  ::routing::RoutePlan no_start = plan("x");
  no_start.clear_start();
  ::routing::RoutePlan no_end = plan("x");
  no_end.clear_end();
  ::routing::RoutePlan blank_without_start = plan(" \t\u3000\u00a0\u2028");
  blank_without_start.clear_start();
  // The checks run in a fixed order: plan present, then id not blank, then start and end present.
  // blank_without_start breaks two rules at once and must be answered with the id's message.
  struct Case {
    const char* name;
    std::optional<::routing::RoutePlan> plan;
    const char* want;
  } cases[] = {
      {"no plan", std::nullopt, "plan is required"},
      {"empty plan message", ::routing::RoutePlan(), "session_id is required"},
      {"blank id", plan("  "), "session_id is required"},
      {"Unicode blank id before a missing start", blank_without_start, "session_id is required"},
      {"no start", no_start, "start and end are required"},
      {"no end", no_end, "start and end are required"},
  };
  // The counter is read through a free function, not from this fixture, so the test compares it
  // with its value here and does not expect zero.
  const uint64_t writes = test_navigation_state_write_count();
  for (const Case& c : cases) {
    auto reply = set(c.plan);
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(reply.error().error_message(), c.want) << c.name;
  }
  EXPECT_TRUE(state_.session_plans->plans.empty());
  EXPECT_EQ(test_navigation_state_write_count(), writes);
  // Neither loading at SetUp nor a refused plan creates the state directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("state")));

  // An all-default start and end are present: accepted. A zero-width space
  // is no white space: a valid id.
  ::routing::RoutePlan defaults;
  defaults.set_session_id("\u200b");
  // Calling the mutable accessor is enough to make the submessage present, though its fields are
  // all at their defaults.
  defaults.mutable_start();
  defaults.mutable_end();
  auto reply = set(defaults);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->message(), "Route plan stored");
  EXPECT_TRUE(get("\u200b").plan().has_start());
}

TEST_F(NavigationSessionServiceTest, StoresAndReturnsThePlanUnderTheExactId) {
  auto reply = set(plan(" b ", "car-fast", false, 3));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->success());
  EXPECT_EQ(reply->message(), "Route plan stored");

  // The blank check ignores white space, but storing does not trim: the plan sits under " b " with
  // both spaces, and "b" is a different session.
  EXPECT_FALSE(get("b").found());
  EXPECT_FALSE(get("b").has_plan());
  const auto found = get(" b ");
  ASSERT_TRUE(found.found());
  const ::routing::RoutePlan& p = found.plan();
  EXPECT_EQ(p.session_id(), " b ");
  EXPECT_EQ(p.start().label(), "start");
  EXPECT_EQ(p.end().latitude(), 46.5);
  ASSERT_EQ(p.waypoints_size(), 3);
  EXPECT_EQ(p.waypoints(2).label(), "via 2");
  EXPECT_EQ(p.waypoints(2).longitude(), -2.0);
  EXPECT_EQ(p.profile(), "car-fast");
  EXPECT_TRUE(p.ev_mode());  // forced; the stored flag is false
  EXPECT_FALSE(on_disk().plans.at(" b ").ev_mode);
  EXPECT_EQ(on_disk().plans.at(" b ").profile, "car-fast");
}

TEST_F(NavigationSessionServiceTest, ProfileDefaultsOnlyWhenEmpty) {
  struct Case {
    // Just the empty string is replaced by the default. Two blanks are kept as they are, and an
    // unknown name such as "nonsense" is stored without complaint.
    std::string sent, stored;
  } cases[] = {{"", "ev-default"}, {"  ", "  "}, {"car-fast", "car-fast"}, {"nonsense", "nonsense"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(set(plan("s", c.sent)).ok());
    EXPECT_EQ(get("s").plan().profile(), c.stored) << "'" << c.sent << "'";
  }
}

TEST_F(NavigationSessionServiceTest, ASecondSetReplacesTheWholePlan) {
  ASSERT_TRUE(set(plan("s", "ev-efficient", true, 2)).ok());
  {
    // A route computed for the session was cached in the plan.
    state_.session_plans->plans.at("s").cached_route_coordinates = std::vector<std::pair<double, double>>{{1, 2}};
  }
  ::routing::RoutePlan second = plan("s");
  // This plan has no waypoints and an empty profile. Nothing is merged from the first one: the
  // profile becomes "ev-default" and does not stay "ev-efficient".
  second.mutable_end()->set_label("new end");
  ASSERT_TRUE(set(second).ok());
  const auto p = get("s").plan();
  EXPECT_EQ(p.waypoints_size(), 0);
  EXPECT_EQ(p.end().label(), "new end");
  EXPECT_EQ(p.profile(), "ev-default");
  // The cached coordinates belong to the old end point; kept, they would describe a route the new
  // plan does not have.
  EXPECT_FALSE(state_.session_plans->plans.at("s").cached_route_coordinates.has_value());
}

TEST_F(NavigationSessionServiceTest, APlanWithoutStartIsReturnedWithoutIt) {
  // Stored by another writer without a start; the reply leaves it out.
  SessionRoutePlan stored;
  stored.end = Waypoint{1.0, 2.0, "end"};
  stored.profile = "ev-default";
  // Put straight into memory, because the handler refuses a plan without a start.
  state_.session_plans->plans["partial"] = stored;
  const auto reply = get("partial");
  ASSERT_TRUE(reply.found());
  // An absent start has to stay absent; a default one would read as a real point at 0, 0.
  EXPECT_FALSE(reply.plan().has_start());
  EXPECT_TRUE(reply.plan().has_end());
}

TEST_F(NavigationSessionServiceTest, ClearTwiceAndClearOfNothingBothPersist) {
  ASSERT_TRUE(set(plan("s")).ok());
  ASSERT_TRUE(set(plan("t")).ok());
  auto first = clear("s");
  EXPECT_TRUE(first.success());
  EXPECT_EQ(first.message(), "Route plan cleared");
  EXPECT_EQ(on_disk().plans.count("s"), 0u);
  EXPECT_EQ(on_disk().plans.count("t"), 1u);

  // Three ids without a plan: "s" was cleared above, the empty id could not have been stored but
  // is not refused here, and " t" differs from the stored "t" by its blank.
  for (const std::string id : {"s", "", " t"}) {
    // Removed first, so that the file's presence after the call proves a new write.
    std::filesystem::remove(dir_.file("state/navigation_session.json"));
    auto again = clear(id);
    EXPECT_FALSE(again.success()) << id;
    EXPECT_EQ(again.message(), "Route plan not found") << id;
    // Written again although nothing changed.
    EXPECT_TRUE(std::filesystem::exists(dir_.file("state/navigation_session.json"))) << id;
  }
  EXPECT_FALSE(get("").found());
}

TEST_F(NavigationSessionServiceTest, PlansOverALimitAreRefusedAndStoreNothing) {
  ASSERT_TRUE(set(plan("good")).ok());
  struct Case {
    const char* name;
    // Applied to a fresh, valid plan in each round, so each case breaks one limit and the message
    // can be pinned to it.
    std::function<void(::routing::RoutePlan&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"NaN start", [](::routing::RoutePlan& p) { p.mutable_start()->set_latitude(std::nan("")); },
       "start: coordinates must be finite"},
      {"infinite waypoint",
       [](::routing::RoutePlan& p) { p.add_waypoints()->set_longitude(std::numeric_limits<double>::infinity()); },
       "waypoints: coordinates must be finite"},
      {"long label", [](::routing::RoutePlan& p) { p.mutable_end()->set_label(std::string(257, 'l')); },
       "end.label: longer than 256 bytes"},
      {"long session id", [](::routing::RoutePlan& p) { p.set_session_id(std::string(129, 's')); },
       "session_id: longer than 128 bytes"},
      {"too many waypoints",
       [](::routing::RoutePlan& p) {
         // The <= adds one waypoint more than allowed. They are all at 0, 0, which is finite, so
         // the count is what gets refused.
         for (size_t i = 0; i <= limits::max_plan_waypoints; ++i) p.add_waypoints();
       },
       "waypoints: at most " + std::to_string(limits::max_plan_waypoints) + " allowed, got " +
           std::to_string(limits::max_plan_waypoints + 1)},
  };
  for (const Case& c : cases) {
    ::routing::RoutePlan bad = plan("bad");
    c.change(bad);
    auto reply = set(bad);
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_EQ(reply.error().error_message(), c.message) << c.name;
    EXPECT_FALSE(get("bad").found()) << c.name;
  }
  const NavigationState disk = on_disk();
  // Also covers the case with the long session id, which was sent under another id than the "bad"
  // looked up in the loop.
  EXPECT_EQ(disk.plans.size(), 1u);
  EXPECT_EQ(disk.plans.count("good"), 1u);

  // At most max_stored_plans sessions hold a plan (filled in memory here,
  // not by hundreds of state-file writes); replacing one is always allowed.
  for (size_t i = 1; i < limits::max_stored_plans; ++i) {
    // Counting starts at 1 because "good" already takes one place: 1 + 249 = 250, the limit named
    // in the message below.
    state_.session_plans->plans.emplace("p" + std::to_string(i), SessionRoutePlan{});
  }
  auto over = set(plan("one too many"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().error_message(), "stored plans: at most 250 allowed, got 251");
  // Still 250 plans after this one, since "good" takes the place of its earlier version.
  EXPECT_TRUE(set(plan("good")).ok());
}

}  // namespace
}  // namespace ostrane
