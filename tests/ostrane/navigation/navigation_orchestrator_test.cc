// The navigation orchestrator in-process with a scripted route sink and an
// injected clock: start and cancel, the route request, planning jobs and
// their hook, the progress ticker and the tick's re-plan and refresh rules.
#include "ostrane/navigation/navigation_orchestrator.h"

#include <gtest/gtest.h>

#include "tests/support/time_scale.h"

#include <filesystem>
#include <string>
#include <vector>

#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/navigation/nav_route_geometry.h"
#include "tests/ostrane/navigation/navigation_orchestrator_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_collector.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using test_support::closed_gate;
using test_support::Gate;
using test_support::scripted;
using test_support::Outcome;
using test_support::Reply;
using test_support::route_reply;
using test_support::start_request;

// A route along the parallel 47°N from 8.00°E to 8.02°E in two segments.
const std::vector<double> east_route = {8.00, 47.0, 8.01, 47.0, 8.02, 47.0};
// Degrees of latitude for `m` metres on the sphere of the off-route measure.
double lat_deg_for_m(double m) { return m / (earth_diameter_m / 2.0) / 0.017453292519943295; }

// Each test gets a new fixture object and with it a fresh orchestrator, so job ids and route
// versions count from the beginning again in every test.
class NavigationOrchestratorTest : public test_support::OrchestratorFixture {};

// The translation is tested as a plain function, without orchestrator or runtime. Zero or negative
// max_steps become 30,000,000, while a positive value is kept even if it is as small as 1. An
// empty profile becomes "ev-default", but one of blanks is passed on as it is.
TEST(BuildCalculateV2RequestTest, TranslatesTheNavigationRequest) {
  struct Case {
    const char* name;
    std::string profile;
    int32_t max_steps;
    std::string want_profile;
    int32_t want_max_steps;
  };
  const Case cases[] = {
      {"defaults", "", 0, "ev-default", 30'000'000},
      {"negative steps", "ev-efficient", -5, "ev-efficient", 30'000'000},
      {"given steps", "ev-default", 5000, "ev-default", 5000},
      {"blank profile passed on", "  ", 1, "  ", 1},
  };
  for (const Case& c : cases) {
    ::routing::StartCarNavigationRequest in = start_request("ignored", 3);
    in.set_profile(c.profile);
    in.set_max_steps(c.max_steps);
    // EV mode is switched off in the request on purpose: the result must have it on regardless.
    in.set_ev_mode(false);
    auto* toll = in.add_toll_overrides();
    toll->set_country_code("ch");
    toll->set_avoid_tolls(true);
    in.set_ev_route_objective(2);
    in.set_initial_soc_percent(55.5);
    in.set_initial_charge_kwh(40.25);
    in.set_replan_interval_seconds(99);
    // The session id comes from the argument, not from the request, whose id is "ignored" here.
    // Its blanks are kept, so trimming is left to whoever compares or stores the id.
    const ::routing::CalculateRouteV2Request out = build_calculate_v2_request(in, " s ", 7);
    EXPECT_EQ(out.session_id(), " s ") << c.name;
    EXPECT_EQ(out.profile(), c.want_profile) << c.name;
    EXPECT_EQ(out.max_steps(), c.want_max_steps) << c.name;
    EXPECT_TRUE(out.ev_mode()) << c.name;
    EXPECT_EQ(out.planning_progress_token(), 7u) << c.name;
    ASSERT_EQ(out.waypoints_size(), 3) << c.name;
    EXPECT_EQ(out.waypoints(2).label(), "w2") << c.name;
    ASSERT_EQ(out.toll_overrides_size(), 1) << c.name;
    EXPECT_EQ(out.toll_overrides(0).country_code(), "ch") << c.name;
    EXPECT_EQ(out.ev_route_objective(), 2) << c.name;
    EXPECT_EQ(out.initial_soc_percent(), 55.5) << c.name;
    EXPECT_EQ(out.initial_charge_kwh(), 40.25) << c.name;
  }
}

// All cases run on one orchestrator, each start replacing the navigation before it, so the job ids
// go on from case to case.
TEST_F(NavigationOrchestratorTest, StartStoresTheNavigationAndItsIntervals) {
  struct Case {
    const char* name;
    std::string session;
    int32_t replan_s, refresh_s;
    std::string want_session;
    int want_replan_s, want_refresh_s;
  };
  // Zero or negative intervals select the defaults of 120 s and 30 s. Positive ones are held to 45
  // to 600 s for re-plans and 10 to 120 s for refreshes: 30 becomes 45, and 500 becomes 120. A
  // blank session takes the default name, but a padded one keeps its blanks.
  const Case cases[] = {
      {"defaults", "", 0, 0, "tamro-default", 120, 30},
      {"negative", "\t ", -5, -1, "tamro-default", 120, 30},
      {"below the range", " s1 ", 30, 5, " s1 ", 45, 10},
      {"above the range", "car", 1000, 500, "car", 600, 120},
      {"inside", "car", 300, 60, "car", 300, 60},
  };
  uint64_t want_job = 0;
  for (const Case& c : cases) {
    // The closed gate holds back the reply, so the state read below is still the one the start
    // left behind and not that of a finished plan.
    const Gate gate = closed_gate();
    sink_->push(scripted(route_reply(east_route), gate));
    // Moving the clock before each start gives it a time of its own. Times left over from the
    // previous case would then fail the last_replan and last_time_refresh checks.
    clock_->advance(3s);
    ::routing::StartCarNavigationRequest request = start_request(c.session);
    request.set_replan_interval_seconds(c.replan_s);
    request.set_time_refresh_interval_seconds(c.refresh_s);
    const StartOutcome out = start(request);
    EXPECT_TRUE(out.accepted) << c.name;
    EXPECT_EQ(out.message, "Navigation job started") << c.name;
    EXPECT_EQ(out.job_id, ++want_job) << c.name;
    const NavInner i = inner();
    EXPECT_EQ(i.session_id, c.want_session) << c.name;
    EXPECT_EQ(i.nav_state, nav_planning) << c.name;
    EXPECT_EQ(i.replan_interval, std::chrono::seconds(c.want_replan_s)) << c.name;
    EXPECT_EQ(i.time_refresh_interval, std::chrono::seconds(c.want_refresh_s)) << c.name;
    EXPECT_EQ(i.last_replan, clock_->now()) << c.name;
    EXPECT_EQ(i.last_time_refresh, clock_->now()) << c.name;
    EXPECT_EQ(i.planning_text, "Starting route planning\u2026") << c.name;
    EXPECT_EQ(i.planning_per_mille, 1) << c.name;
    ASSERT_TRUE(i.active_request) << c.name;
    EXPECT_EQ(i.active_request->session_id(), c.want_session) << c.name;
    // The stored request carries the token of its own start. Re-plans send this stored request
    // again, so it has to be complete at this point.
    EXPECT_EQ(i.active_request->planning_progress_token(), i.progress_token) << c.name;
    gate->store(true);
  }
  // The job's request equals the stored one.
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
  // Both messages are compared in serialized form, which covers every field at once, including the
  // token and the resolved session id.
  EXPECT_EQ(sink_->requests().back().SerializeAsString(), inner().active_request->SerializeAsString());

  // One waypoint is refused and changes nothing.
  const NavInner before = inner();
  const StartOutcome refused = start(start_request("other", 1));
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.message, "At least 2 waypoints required");
  EXPECT_EQ(refused.job_id, 0u);
  const NavInner after = inner();
  EXPECT_EQ(after.job_counter, before.job_counter);
  EXPECT_EQ(after.progress_token, before.progress_token);
  EXPECT_EQ(after.session_id, "car");
}

TEST_F(NavigationOrchestratorTest, CancelComparesTrimmedSessionIds) {
  // Nothing started yet: any session cancels.
  EXPECT_EQ(cancel("anything").message, "Cancelled");
  struct Case {
    const char* name;
    std::string started, cancelled;
    bool want;
  };
  const Case cases[] = {
      {"same id", "s1", "s1", true},
      {"blank cancels the default session", "", "", true},
      {"blank cancels a blank start", " ", "  ", true},
      // The stored id keeps its blanks; both sides are compared trimmed.
      {"padded start, same padded cancel", " s1 ", " s1 ", true},
      {"padded start, bare cancel", " s1 ", "s1", true},
      {"other session", "s1", "s2", false},
      {"default against named", "", "s1", false},
  };
  // The navigation is started anew for each case, since a matching cancel has ended the last one
  // and a refused cancel has left it active. Waiting for nav_active gives the cancel a stored
  // route to clear.
  for (const Case& c : cases) {
    sink_->push(scripted(route_reply(east_route)));
    ASSERT_TRUE(start(start_request(c.started)).accepted) << c.name;
    ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; })) << c.name;
    const NavInner before = inner();
    const CancelOutcome out = cancel(c.cancelled);
    EXPECT_EQ(out.cancelled, c.want) << c.name;
    EXPECT_EQ(out.message, c.want ? "Cancelled" : "Session id mismatch") << c.name;
    const NavInner after = inner();
    if (c.want) {
      EXPECT_EQ(after.nav_state, nav_idle) << c.name;
      // Raising the token is what makes a job still under way stale: its later reports and its
      // reply no longer match. The job counter stays, because no new job has begun.
      EXPECT_EQ(after.progress_token, before.progress_token + 1) << c.name;
      EXPECT_EQ(after.job_counter, before.job_counter) << c.name;
      EXPECT_FALSE(after.active_request) << c.name;
      EXPECT_TRUE(after.route_polyline.empty()) << c.name;
      // Session id and route version outlive the cancel. The version goes on rising with the next
      // route, so it never returns to a number already used.
      EXPECT_EQ(after.session_id, before.session_id) << c.name;
      EXPECT_EQ(after.route_version, before.route_version) << c.name;
    } else {
      EXPECT_EQ(after.nav_state, nav_active) << c.name;
      // A refused cancel must leave the token alone, or the other session's running plan would be
      // discarded although the caller was told that nothing happened.
      EXPECT_EQ(after.progress_token, before.progress_token) << c.name;
    }
  }
}

// A first plan fills both the navigation state and the stored session plans. A later re-plan
// updates the navigation state alone, which the second half checks.
TEST_F(NavigationOrchestratorTest, SuccessfulFirstPlanStoresRouteAndSessionPlan) {
  // Two stops of 20.5 and 14.5 minutes and one leg without a stop.
  sink_->push(scripted(route_reply(east_route, {10, 11, 12}, std::make_pair(2000.0, 150.0), {20.5, -1, 14.5})));
  ::routing::StartCarNavigationRequest request = start_request(" trip ", 4);
  // The shortest re-plan interval is paired with the longest refresh interval. At 45 s the re-plan
  // is then due and the refresh is not, so the tick further down has one thing to do.
  request.set_replan_interval_seconds(45);
  request.set_time_refresh_interval_seconds(120);
  ASSERT_TRUE(start(request).accepted);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
  const NavInner i = inner();
  EXPECT_EQ(i.route_polyline, east_route);
  EXPECT_EQ(i.osm_node_ids, (std::vector<int64_t>{10, 11, 12}));
  // 20.5 + 14.5 = 35.0 minutes. The -1 of the leg without a stop must be left out; added in, it
  // would give 34.
  EXPECT_EQ(i.charge_minutes, 35.0);
  EXPECT_EQ(i.route_distance_m, 2000.0);
  EXPECT_EQ(i.route_duration_s, 150.0);
  EXPECT_EQ(i.route_version, 1u);
  EXPECT_EQ(i.planning_per_mille, 0);
  EXPECT_EQ(i.planning_text, "");
  EXPECT_EQ(i.session_id, " trip ");

  test_wait_for_navigation_writes();
  // The plans are guarded by an asynchronous mutex, so they are copied inside a coroutine that
  // holds the lock and are examined afterwards without it.
  const SessionPlanMap plans = rt_.block_on([this]() -> asio::awaitable<SessionPlanMap> {
    auto guard = co_await state_.session_plans->mu.lock();
    SessionPlanMap copy = state_.session_plans->plans;
    co_return copy;
  });
  ASSERT_EQ(plans.count("trip"), 1u) << "keyed by the trimmed id";
  const SessionRoutePlan& plan = plans.at("trip");
  EXPECT_EQ(plan.start->label, "w0");
  EXPECT_EQ(plan.end->label, "w3");
  // Four waypoints w0 to w3 are split into start, end and the two between them, so waypoints[1] is
  // w2.
  ASSERT_EQ(plan.waypoints.size(), 2u);
  EXPECT_EQ(plan.waypoints[1].label, "w2");
  EXPECT_EQ(plan.profile, "ev-default");
  EXPECT_TRUE(plan.ev_mode);
  // The job stores the plan, then asks for the write: the wait above may
  // have come between the two.
  EXPECT_TRUE(ostrane_test::eventually([this] {
    test_wait_for_navigation_writes();
    return std::filesystem::exists(state_dir_.file("navigation_session.json"));
  }));

  // A re-plan's reply without totals keeps them; the version still rises and
  // the session plans stay as they are.
  sink_->push(scripted(route_reply({8.0, 47.0, 8.03, 47.0})));
  clock_->advance(45s);
  tick();
  ASSERT_TRUE(wait_inner([](const NavInner& n) { return n.nav_state == nav_active && n.route_version == 2; }));
  const NavInner replanned = inner();
  EXPECT_EQ(replanned.route_distance_m, 2000.0);
  EXPECT_EQ(replanned.route_duration_s, 150.0);
  // Charging time is treated differently from the totals: a reply without stops sets it to 0
  // instead of keeping the earlier 35 minutes.
  EXPECT_EQ(replanned.charge_minutes, 0.0);
  EXPECT_EQ(replanned.route_polyline, (std::vector<double>{8.0, 47.0, 8.03, 47.0}));
  EXPECT_EQ(replanned.last_replan, clock_->now());
  test_wait_for_navigation_writes();
  const size_t plan_count = rt_.block_on([this]() -> asio::awaitable<size_t> {
    auto guard = co_await state_.session_plans->mu.lock();
    co_return state_.session_plans->plans.size();
  });
  EXPECT_EQ(plan_count, 1u);
}

// Both kinds of failure end in nav_failed: a reply that says it failed, whose message is stored as
// it is, and an error status, which is stored as text with code, message, details and metadata.
TEST_F(NavigationOrchestratorTest, FailedPlansKeepTheRouteFields) {
  Reply refused;
  refused.set_success(false);
  refused.set_message("no route");
  // The refused reply carries a coordinate so that the test would notice if its contents were
  // stored in spite of success being false.
  refused.add_coordinates(1.0);
  struct Case {
    const char* name;
    Outcome outcome;
    std::string want_error;
  };
  const Case cases[] = {
      {"reply false", refused, "no route"},
      {"status", grpc::Status(grpc::StatusCode::INTERNAL, "EV routing failed on leg 1: \"x\""),
       "status: Internal, message: \"EV routing failed on leg 1: \\\"x\\\"\", details: \"\", metadata: {}"},
  };
  for (const Case& c : cases) {
    sink_->push(scripted(c.outcome));
    ASSERT_TRUE(start(start_request("s")).accepted) << c.name;
    ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_failed; })) << c.name;
    const NavInner i = inner();
    EXPECT_EQ(i.last_error, c.want_error) << c.name;
    EXPECT_TRUE(i.route_polyline.empty()) << c.name;
    EXPECT_EQ(i.route_version, 0u) << c.name;
    // No re-plan is marked as under way after a failed first plan.
    EXPECT_FALSE(i.replan_token) << c.name;
  }
  // A failed navigation is never re-planned.
  clock_->advance(1000s);
  // The fix is far from the start and 1000 s is well past the re-plan interval, so both reasons
  // for a re-plan are offered at once. The request count must stay at 2, one for each start.
  set_fix(48.0, 9.0);
  tick();
  EXPECT_EQ(inner().nav_state, nav_failed);
  EXPECT_EQ(sink_->requests().size(), 2u);
}

// A route sink that throws (out of memory, a length error) ends the job as
// a failed plan: navigation is not left "planning" with its hook set.
TEST_F(NavigationOrchestratorTest, AThrowingRouteSinkFailsThePlan) {
  test_support::ScriptedRouteSink::Step throwing = scripted(route_reply(east_route));
  // The step still has a valid route as its outcome. If the throw were skipped, the plan would
  // succeed and the wait for nav_failed would time out.
  throwing.throws = true;
  sink_->push(std::move(throwing));
  ASSERT_TRUE(start(start_request("s")).accepted);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_failed; }));
  const NavInner i = inner();
  EXPECT_EQ(i.last_error, "status: Internal, message: \"route planning failed: vector::reserve\", details: \"\", "
                          "metadata: {}");
  EXPECT_EQ(i.planning_per_mille, 0);
  EXPECT_TRUE(i.route_polyline.empty());
  // The hook slot has its own lock. It must be empty after the throw too, so that the dead job's
  // hook isn't left behind for the next one.
  EXPECT_TRUE(rt_.block_on([this]() -> asio::awaitable<bool> {
    auto guard = co_await state_.planning_hook->mu.lock();
    co_return state_.planning_hook->hook == nullptr;
  }));
  // The next start plans normally.
  sink_->push(scripted(route_reply(east_route)));
  ASSERT_TRUE(start(start_request("s")).accepted);
  EXPECT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
}

// Two ways for a job to become stale are covered, a newer start and a cancel. In both, the running
// plan is asked to stop, and whatever it still returns is ignored.
TEST_F(NavigationOrchestratorTest, StaleJobsChangeNothing) {
  // Two starts: the first job's reply arrives last and is discarded.
  const Gate first = closed_gate();
  // The first job's route differs from the second's, so the polyline shows which of the two
  // replies was stored.
  sink_->push(scripted(route_reply({1, 1, 2, 2}), first));
  sink_->push(scripted(route_reply(east_route)));
  ASSERT_EQ(start(start_request("a")).job_id, 1u);
  ASSERT_EQ(start(start_request("b")).job_id, 2u);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
  // The superseded plan was asked to stop; the current one was not.
  ASSERT_EQ(sink_->stops().size(), 2u);
  EXPECT_TRUE(sink_->stops()[0].requested());
  EXPECT_FALSE(sink_->stops()[1].requested());
  first->store(true);
  // wait_inner serves as a plain polling loop here: the predicate ignores the navigation state and
  // looks at the sink.
  ASSERT_TRUE(wait_inner([this](const NavInner&) { return sink_->completed() == 2; }));
  // The sink counts a reply as completed before the orchestrator has dealt with it. The pause
  // leaves time for a wrong store to show before the route is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inner().route_polyline, east_route);
  EXPECT_EQ(inner().route_version, 1u);

  // A cancel while a plan runs stops it; the stopped plan's status, as the
  // route handler gives it, changes nothing: the route stays empty and idle.
  const Gate held = closed_gate();
  sink_->push(scripted(grpc::Status(grpc::StatusCode::CANCELLED, "Route planning stopped"), held));
  ASSERT_TRUE(start(start_request("c")).accepted);
  // The plan has to be inside the sink before the cancel. Otherwise there would be no third stop
  // to look at, and the reply would not be that of an interrupted plan.
  ASSERT_TRUE(wait_inner([this](const NavInner&) { return sink_->stops().size() == 3; }));
  EXPECT_FALSE(sink_->stops()[2].requested());
  ASSERT_TRUE(cancel("c").cancelled);
  EXPECT_TRUE(sink_->stops()[2].requested());
  held->store(true);
  ASSERT_TRUE(wait_inner([this](const NavInner&) { return sink_->completed() == 3; }));
  std::this_thread::sleep_for(50ms);
  const NavInner i = inner();
  EXPECT_EQ(i.nav_state, nav_idle);
  EXPECT_TRUE(i.route_polyline.empty());
  // A stopped plan isn't a failure: neither the state nor the error text may come from its status.
  EXPECT_TRUE(i.last_error.empty());
  EXPECT_EQ(i.route_version, 1u);
}

// A superseded job that ends must not empty a hook slot that meanwhile belongs to its successor,
// or the successor's reports would go nowhere.
TEST_F(NavigationOrchestratorTest, StaleJobLeavesTheCurrentJobsHook) {
  // Job 1 finishes first; job 2 reports afterwards through the hook slot.
  const Gate first = closed_gate();
  const Gate second = closed_gate();
  const Gate second_hold = closed_gate();
  sink_->push(scripted(route_reply(east_route), first));
  // The first gate holds the second job back until job 1 has finished. The other one keeps it
  // planning after its report, so the reported values can be read before success resets them.
  sink_->push(scripted(route_reply(east_route), second,
               [](NavPlanningHook& hook) { hook.emit_progress(500, 2, "Routing segment 1 of 2\u2026"); },
               second_hold));
  ASSERT_TRUE(start(start_request("a")).accepted);
  ASSERT_TRUE(start(start_request("b")).accepted);
  first->store(true);
  ASSERT_TRUE(wait_inner([this](const NavInner&) { return sink_->completed() == 1; }));
  std::this_thread::sleep_for(50ms);
  // Only now does job 2 report, after job 1 has had 50 ms for its own clean-up.
  second->store(true);
  EXPECT_TRUE(wait_inner([](const NavInner& i) { return i.planning_text == "Routing segment 1 of 2\u2026"; }, 2s))
      << "the second job's report was lost";
  EXPECT_EQ(inner().planning_per_mille, 500);
  EXPECT_EQ(inner().planning_phase, 2u);
  second_hold->store(true);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
  // The finished job leaves the slot empty.
  EXPECT_TRUE(wait_inner([this](const NavInner&) {
    return rt_.block_on([this]() -> asio::awaitable<bool> {
      auto guard = co_await state_.planning_hook->mu.lock();
      co_return state_.planning_hook->hook == nullptr;
    });
  }));
}

// Reports are passed on in the order the hook receives them, and a report counts just as long as
// its token is the current one. The loops aren't started here, so the datagrams collected come
// from the diagnostics alone.
TEST_F(NavigationOrchestratorTest, HookReportsApplyInOrderAndOnlyWithTheCurrentToken) {
  ostrane_test::UdpCollector head_unit;
  ostrane_test::ScopedEnv route_dest("TAMRO_UDP_ROUTE_DEST", head_unit.address().c_str());
  const Gate hold = closed_gate();
  // A cut at 220 bytes would keep the first byte of the two-byte character at 219-220 and leave
  // invalid UTF-8. The cut therefore moves back to 219 bytes.
  const std::string long_text = std::string(219, 'x') + "\u00e9" + std::string(80, 'y');  // é at bytes 219-220
  sink_->push(scripted(route_reply(east_route), nullptr,
               [&long_text](NavPlanningHook& hook) {
                 hook.emit_diag(1, "EV routing started");
                 // 200 reports in quick succession would expose reordering: if one of them were
                 // applied after the 300, phase and text would no longer be those of the last
                 // report.
                 for (uint16_t p = 1; p <= 200; ++p) hook.emit_progress(p, p, "step " + std::to_string(p));
                 hook.emit_progress(300, 3, long_text);
                 hook.emit_diag(2, "EV solve segment 1 \u2192 2");
               },
               hold));
  ASSERT_EQ(start(start_request("s")).job_id, 1u);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.planning_per_mille == 300; }));
  NavInner i = inner();
  EXPECT_EQ(i.planning_phase, 3u);
  EXPECT_EQ(i.planning_text, std::string(219, 'x')) << "cut before the split character";
  // Two datagrams for two diagnostics: the 201 progress reports send none of their own.
  ASSERT_TRUE(head_unit.wait_until([](const auto& all) { return all.size() == 2; }));
  const std::vector<ostrane_test::Datagram> diags = head_unit.with_magic("TQL1");
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].at<uint64_t>(5), 1u);
  EXPECT_EQ(diags[0].at<uint8_t>(21), 1);
  EXPECT_EQ(std::string(diags[0].bytes.begin() + 24, diags[0].bytes.end()), "EV routing started");
  EXPECT_EQ(diags[1].at<uint8_t>(21), 2);
  EXPECT_EQ(std::string(diags[1].bytes.begin() + 24, diags[1].bytes.end()), "EV solve segment 1 \u2192 2");

  // A hook of an older token reports nothing; neither does a cancelled one.
  NavPlanningHookImpl stale(orchestrator_.context(), 1);
  // The cancel raises the token, so the hook made with token 1 no longer matches. The job's own
  // hook is in the same position.
  ASSERT_TRUE(cancel("s").cancelled);
  stale.emit_progress(999, 9, "stale");
  stale.emit_diag(1, "stale");
  std::this_thread::sleep_for(100ms);
  // The cancel doesn't reset the planning progress, so 300 is still there and a stale 999 would be
  // seen.
  EXPECT_EQ(inner().planning_per_mille, 300);
  EXPECT_EQ(head_unit.all().size(), 2u);
  // A hook whose orchestrator is gone does nothing.
  NavPlanningHookImpl orphan(std::weak_ptr<NavContext>(), 1);
  orphan.emit_progress(1, 1, "orphan");
  orphan.emit_diag(1, "orphan");
  hold->store(true);
}

// A destination of blanks counts as unset. The diagnostic is then dropped without disturbing the
// plan, which is still under way afterwards.
TEST_F(NavigationOrchestratorTest, DiagnosticsNeedTheRouteDestination) {
  ostrane_test::ScopedEnv route_dest("TAMRO_UDP_ROUTE_DEST", "   ");
  ostrane_test::UdpCollector head_unit;
  const Gate hold = closed_gate();
  sink_->push(scripted(route_reply(east_route), nullptr, [](NavPlanningHook& hook) { hook.emit_diag(1, "x"); }, hold));
  ASSERT_TRUE(start(start_request("s")).accepted);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(head_unit.all().empty());
  EXPECT_EQ(inner().nav_state, nav_planning);
  hold->store(true);
}

TEST(TickerPerMilleTest, FollowsTheCurve) {
  struct Case {
    std::chrono::steady_clock::duration t;
    uint16_t want;
  };
  // The values follow 880 * (1 - e^(-t / 14 s)), rounded down. At 14 s that is 880 * 0.632 = 556,
  // and after an hour the curve has reached its ceiling of 880. A negative time gives 0 instead of
  // a value below zero.
  const Case cases[] = {{0s, 0}, {350ms, 21}, {14s, 556}, {60s, 867}, {3600s, 880}, {-5s, 0}};
  for (const Case& c : cases) EXPECT_EQ(ticker_per_mille(c.t), c.want) << c.t.count();
}

// The ticker fills the time between real reports with an estimate. It may raise the progress and
// supply a missing text, but a higher value from the route handler stands until the curve passes
// it.
TEST_F(NavigationOrchestratorTest, TickerRaisesButNeverLowersProgress) {
  const Gate gate = closed_gate();
  const Gate hold = closed_gate();
  sink_->push(scripted(route_reply(east_route), gate, [](NavPlanningHook& hook) { hook.emit_progress(700, 1, "  "); }, hold));
  ASSERT_TRUE(start(start_request("s")).accepted);
  // The job runs on its own: its clock starts when it reaches the sink.
  ASSERT_TRUE(wait_inner([&](const NavInner&) { return !sink_->requests().empty(); }));
  // 14 s into the job the curve gives 556, above the 1 set by the start. The text from the start
  // isn't blank, so the ticker leaves it.
  clock_->advance(14s);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.planning_per_mille == 556; }));
  EXPECT_EQ(inner().planning_text, "Starting route planning\u2026");
  gate->store(true);
  // The handler's 700 with a blank text: the ticker keeps 700 and fills the text.
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.planning_text == "Computing route\u2026"; }));
  // The curve is still at 556 here, below the reported 700, so a ticker that simply wrote its own
  // value would lower the progress.
  EXPECT_EQ(inner().planning_per_mille, 700);
  clock_->advance(60s);  // 74 s after the job began
  // At 74 s the curve gives 880 * (1 - e^(-74/14)) = 875. That is more than 700, so the ticker
  // takes over again.
  EXPECT_TRUE(wait_inner([](const NavInner& i) { return i.planning_per_mille == 875; }))
      << inner().planning_per_mille;
  hold->store(true);
}

TEST_F(NavigationOrchestratorTest, OffRouteBeyondEightyMetresReplans) {
  struct Case {
    const char* name;
    double off_m;
    bool want_replan;
  };
  // The first two cases lie one millimetre on either side of the 80 m limit.
  const Case cases[] = {{"79.999 m", 79.999, false}, {"80.001 m", 80.001, true}, {"81 m", 81.0, true}};
  for (const Case& c : cases) {
    start_active(route_reply(east_route), c.name);
    // The point lies due north of longitude 8.015, in the middle of the second segment, so its
    // distance is a matter of latitude alone. It also explains the progress index of 1, counted
    // from 0.
    set_fix(47.0 + lat_deg_for_m(c.off_m), 8.015);
    const NavInner before = inner();
    const size_t calls_before = sink_->requests().size();
    const Gate hold = closed_gate();
    // A reply is queued just for the cases that should re-plan, and its gate keeps the re-plan
    // running while the state is checked.
    if (c.want_replan) sink_->push(scripted(route_reply(east_route), hold));  // stays under way
    tick();
    const NavInner after = inner();
    EXPECT_EQ(after.progress_index, 1u) << c.name;
    if (c.want_replan) {
      // A re-plan takes a new token, which makes older reports stale, but keeps the job number:
      // for the caller it is still the same navigation.
      EXPECT_EQ(after.progress_token, before.progress_token + 1) << c.name;
      EXPECT_EQ(after.replan_token, after.progress_token) << c.name;
      EXPECT_EQ(after.nav_state, nav_planning) << c.name;
      EXPECT_EQ(after.planning_text, "Replanning route\u2026") << c.name;
      EXPECT_EQ(after.job_counter, before.job_counter) << c.name;
      // While it runs no further re-plan starts.
      clock_->advance(600s);
      // The car is still off the route and 600 s exceed the re-plan interval, so two reasons are
      // present. The re-plan under way must hold back both.
      tick();
      EXPECT_EQ(inner().progress_token, after.progress_token) << c.name;
      // The re-plan's request is the start's, field 10 unchanged.
      ASSERT_TRUE(wait_inner([&](const NavInner&) { return sink_->requests().size() == calls_before + 1; }));
      EXPECT_EQ(sink_->requests().back().planning_progress_token(), before.progress_token) << c.name;
    } else {
      EXPECT_EQ(after.progress_token, before.progress_token) << c.name;
      EXPECT_EQ(after.nav_state, nav_active) << c.name;
      EXPECT_EQ(sink_->requests().size(), calls_before) << c.name;
    }
    hold->store(true);
  }
}

// Leaving the route triggers one re-plan, not one per tick. The new route is the same line, so the
// car is still 200 m away once the re-plan is done, and without this rule every tick would start
// another.
TEST_F(NavigationOrchestratorTest, CarStayingOffTheRouteReplansOnce) {
  start_active(route_reply(east_route));
  set_fix(47.0 + lat_deg_for_m(200), 8.015);
  sink_->push(scripted(route_reply(east_route)));
  tick();
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active && i.route_version == 2; }));
  // No replies are queued for these ticks, and the request count afterwards must still be 2: the
  // start and one re-plan.
  for (int s = 0; s < 5; ++s) {
    clock_->advance(1s);
    tick();
  }
  EXPECT_EQ(inner().nav_state, nav_active);
  EXPECT_EQ(sink_->requests().size(), 2u) << "a re-plan every second while the car stays off";

  // Back within 80 m, then off again: one more re-plan.
  set_fix(47.0 + lat_deg_for_m(50), 8.015);
  // This tick is needed: it lets the orchestrator see the car back within 80 m. Without it, the
  // next fix would count as the same departure and start nothing.
  tick();
  EXPECT_EQ(inner().nav_state, nav_active);
  set_fix(47.0 + lat_deg_for_m(200), 8.015);
  sink_->push(scripted(route_reply(east_route)));
  tick();
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active && i.route_version == 3; }));
  EXPECT_EQ(sink_->requests().size(), 3u);

  // The periodic re-plan still comes while the car stays off.
  sink_->push(scripted(route_reply(east_route)));
  // The default interval of 120 s has passed since the last re-plan. That rule works apart from
  // the off-route one, so a car that stays away still gets new routes.
  clock_->advance(120s);
  tick();
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active && i.route_version == 4; }));
  EXPECT_EQ(sink_->requests().size(), 4u);
}

TEST_F(NavigationOrchestratorTest, PeriodicReplanAfterTheInterval) {
  ::routing::StartCarNavigationRequest request = start_request("s");
  request.set_replan_interval_seconds(45);
  sink_->push(scripted(route_reply(east_route)));
  ASSERT_TRUE(start(request).accepted);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
  for (int round = 0; round < 2; ++round) {
    // At 44 s nothing may happen; one second later the interval of 45 s is reached exactly, and
    // that already counts as due.
    clock_->advance(44s);
    tick();
    EXPECT_EQ(inner().nav_state, nav_active) << round;
    sink_->push(scripted(route_reply(east_route)));
    clock_->advance(1s);
    tick();
    // The start's route is version 1, so round 0 must give version 2 and round 1 version 3.
    const uint32_t want_version = uint32_t(round) + 2;
    ASSERT_TRUE(wait_inner([&](const NavInner& i) { return i.nav_state == nav_active && i.route_version == want_version; }))
        << round;
    // The interval is counted from the last re-plan. The second round relies on it: measured from
    // the start, its first tick at 89 s would already be due.
    EXPECT_EQ(inner().last_replan, clock_->now()) << round;
  }
  // A failed re-plan stops all re-planning.
  sink_->push(scripted(grpc::Status(grpc::StatusCode::INTERNAL, "gone")));
  clock_->advance(45s);
  tick();
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_failed; }));
  EXPECT_EQ(inner().route_polyline, east_route) << "a failed re-plan keeps the route";
  clock_->advance(600s);
  tick();
  // One start, two good re-plans and the failed one make 4 requests. The 600 s after the failure
  // add none.
  EXPECT_EQ(sink_->requests().size(), 4u);
}

// A refresh asks for new totals for the stored route without planning a new one. It does its work
// within the tick, so the results can be checked as soon as tick() returns.
TEST_F(NavigationOrchestratorTest, DriveTimeRefreshEveryIntervalTakesTheTick) {
  ::routing::StartCarNavigationRequest request = start_request("s");
  // 5 s is below the range and is raised to 10, so the tick at 9 s must do nothing and the one at
  // 10 s must refresh.
  request.set_time_refresh_interval_seconds(5);  // 10 s
  request.set_replan_interval_seconds(45);
  sink_->push(scripted(route_reply(east_route, {10, 11, 12}, std::make_pair(100.0, 10.0))));
  ASSERT_TRUE(start(request).accepted);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
  clock_->advance(9s);
  tick();
  EXPECT_EQ(drive_->calls.load(), 0);
  clock_->advance(1s);
  tick();
  NavInner i = inner();
  EXPECT_EQ(drive_->calls.load(), 1);
  // New totals count as a new route version, although the line itself is unchanged.
  EXPECT_EQ(i.route_version, 2u);
  EXPECT_EQ(i.route_distance_m, 1234.0);
  EXPECT_EQ(i.route_duration_s, 567.0);
  {
    // The fake model has a mutex for the ids it was asked about, so they are read under that lock.
    std::lock_guard lock(drive_->mu);
    EXPECT_EQ(drive_->ids, (std::vector<int64_t>{10, 11, 12}));
  }
  // A failed refresh changes nothing.
  drive_->ok = false;
  // This is 20 s after the start. The model is asked, which makes two calls, but its failure
  // leaves the version at 2.
  clock_->advance(10s);
  tick();
  EXPECT_EQ(inner().route_version, 2u);
  drive_->ok = true;
  // Refresh and periodic re-plan both due (at 45 s): the refresh takes the
  // tick, the re-plan follows at the next one.
  clock_->advance(25s);
  tick();
  // 10 + 10 + 25 = 45 s: the third call is the refresh, and the state is still active because this
  // tick started no re-plan.
  EXPECT_EQ(drive_->calls.load(), 3);
  EXPECT_EQ(inner().nav_state, nav_active);
  const Gate hold = closed_gate();
  sink_->push(scripted(route_reply(east_route, {10, 11}), hold));
  // The clock hasn't moved since the last tick. The refresh is no longer due, while the re-plan
  // still is, so this tick starts it.
  tick();
  EXPECT_EQ(inner().nav_state, nav_planning);
  EXPECT_EQ(inner().planning_text, "Replanning route\u2026");
  hold->store(true);
}

// The model runs while other calls may change the navigation, so its answer has to be checked
// against the current state before it is stored. Both cases take the old route away during that
// time.
TEST_F(NavigationOrchestratorTest, RefreshOfAnOldRouteIsDropped) {
  // While the model runs, the route it was asked about goes away.
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"new start",
       [this] {
         sink_->push(scripted(route_reply(east_route, {20, 21}, std::make_pair(9.0, 9.0))));
         ASSERT_TRUE(start(start_request("s")).accepted);
         ASSERT_TRUE(wait_inner([](const NavInner& n) { return n.nav_state == nav_active && n.route_distance_m == 9.0; }));
       }},
      {"cancel", [this] { ASSERT_TRUE(cancel("s").cancelled); }},
  };
  for (const Case& c : cases) {
    start_active(route_reply(east_route, {10, 11}, std::make_pair(100.0, 10.0)));
    // The gate holds the model's answer back until the change has been made.
    drive_->gate = closed_gate();
    drive_->calls = 0;
    clock_->advance(30s);
    // tick() doesn't return while the model is held, so it runs on a thread of its own and leaves
    // this one free to start or cancel.
    std::thread ticking([this] { tick(); });
    // The change must come after the model has been asked. Made earlier, it would meet no refresh
    // under way and the test would prove nothing.
    ASSERT_TRUE(wait_inner([this](const NavInner&) { return drive_->calls.load() > 0; }));
    c.meanwhile();
    // The snapshot is taken after the change but before the answer is released, so a difference
    // later on can only come from the late answer.
    const NavInner mid = inner();
    drive_->gate->store(true);
    ticking.join();
    // The gate is removed after the join, when the ticking thread can no longer be using it.
    drive_->gate = nullptr;
    const NavInner after = inner();
    // After the new start the distance must stay at 9 m, after the cancel at the old route's 100
    // m. A stored answer would replace them with the model's own totals.
    EXPECT_EQ(after.route_distance_m, mid.route_distance_m) << c.name;
    EXPECT_EQ(after.route_duration_s, mid.route_duration_s) << c.name;
    EXPECT_EQ(after.route_version, mid.route_version) << c.name;
  }
}

}  // namespace
}  // namespace ostrane
