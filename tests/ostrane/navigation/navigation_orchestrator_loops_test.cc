// The orchestrator's loops in-process against loopback receivers standing
// in for the head unit: when they start, the position and route frames,
// progress frames while planning, and starts, cancels, re-plans and the
// loops all at once.
#include "ostrane/navigation/navigation_orchestrator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/ostrane/navigation/navigation_orchestrator_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/udp_collector.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using ostrane_test::Datagram;
using ostrane_test::ScopedEnv;
using ostrane_test::UdpCollector;
using test_support::closed_gate;
using test_support::Gate;
using test_support::scripted;
using test_support::route_reply;
using test_support::start_request;

// Both collectors exist before the test body runs, so they are there when a test starts the loops.
// The sequence check in FramesFollowTheNavigation needs this, because it expects the first frame
// collected to carry number 1.
class NavigationOrchestratorLoopsTest : public test_support::OrchestratorFixture {
 protected:
  // The head unit's two ports; the settings are in place before any loop
  // reads them and stay until the runtime is gone.
  UdpCollector fast_unit_;
  UdpCollector route_unit_;
};

// Each case expects exactly one log line, compared as a whole list, so a second message or a
// missing one fails as well as a wrong text. The word "enabled" is not accepted as a switch value
// and gets the same message as an unset variable.
TEST_F(NavigationOrchestratorLoopsTest, LoopsStartOnlyWithOutputOnAndBothDestinations) {
  struct Case {
    const char* name;
    const char* enabled;
    bool fast, route;
    const char* want_line;
  };
  const Case cases[] = {
      {"unset", nullptr, true, true,
       "INFO TAMRO_UDP_NAV_ENABLED not set \u2014 navigation orchestrator UDP loops off"},
      {"not a switch word", "enabled", true, true,
       "INFO TAMRO_UDP_NAV_ENABLED not set \u2014 navigation orchestrator UDP loops off"},
      {"only the fast destination", "TRUE", true, false,
       "WARN TAMRO_UDP_NAV_ENABLED but TAMRO_UDP_FAST_DEST or TAMRO_UDP_ROUTE_DEST "
       "missing \u2014 UDP egress disabled"},
  };
  for (const Case& c : cases) {
    ScopedEnv enabled("TAMRO_UDP_NAV_ENABLED", c.enabled);
    ScopedEnv fast("TAMRO_UDP_FAST_DEST", c.fast ? fast_unit_.address().c_str() : nullptr);
    // The missing route destination is given as two blanks rather than left unset, so this also
    // checks that a blank address counts as none.
    ScopedEnv route("TAMRO_UDP_ROUTE_DEST", c.route ? route_unit_.address().c_str() : "  ");
    ostrane_test::LogCapture log("ostrane::navigation_orchestrator");
    orchestrator_.spawn_loops();
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.want_line}) << c.name;
  }
  // Silence can't be waited for, so a wrongly started loop gets 300 ms to send something before
  // both collectors are checked. The wait comes after the loop over the cases and covers all three
  // calls.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fast_unit_.all().empty());
  EXPECT_TRUE(route_unit_.all().empty());
}

// One navigation is taken through idle, planning, active and cancelled, with the loops running all
// the time. The stages depend on each other: the totals and the job id expected after the cancel
// come from the route planned before it.
TEST_F(NavigationOrchestratorLoopsTest, FramesFollowTheNavigation) {
  ScopedEnv enabled("TAMRO_UDP_NAV_ENABLED", "1");
  ScopedEnv fast("TAMRO_UDP_FAST_DEST", fast_unit_.address().c_str());
  ScopedEnv route("TAMRO_UDP_ROUTE_DEST", route_unit_.address().c_str());
  ScopedEnv fast_hz("TAMRO_UDP_FAST_HZ", "30");
  ScopedEnv route_hz("TAMRO_UDP_ROUTE_HZ", "10");
  ostrane_test::LogCapture log("ostrane::navigation_orchestrator");
  orchestrator_.spawn_loops();
  ASSERT_EQ(log.lines(), std::vector<std::string>{"INFO Tamro navigation UDP orchestrator loops started"});
  // The rates are logged as fields beside the message, not inside it. The ASSERT above guarantees
  // that there is a first event to index.
  EXPECT_EQ(log.events()[0].fields, (std::map<std::string, std::string>{{"fast_hz", "30"}, {"route_hz", "10"}}));

  // Before any navigation, without GPS or vehicle: zeros, seq 1, 2, 3 ...
  ASSERT_TRUE(fast_unit_.wait_until([](const auto& all) { return all.size() >= 5; }));
  ASSERT_TRUE(route_unit_.wait_until([](const auto& all) { return !all.empty(); }));
  {
    const std::vector<Datagram> frames = fast_unit_.all();
    // Numbering starts at 1, so frame k of the list must carry k + 1; a lost, doubled or reordered
    // frame breaks the match. The 57 bytes are 17 before the values and 40 of values, and without
    // inputs those 40 are all zero.
    for (size_t k = 0; k < frames.size(); ++k) {
      ASSERT_EQ(frames[k].bytes.size(), 57u);
      EXPECT_EQ(frames[k].magic(), "TQF1");
      EXPECT_EQ(frames[k].at<uint32_t>(5), k + 1);
      EXPECT_EQ(std::vector<uint8_t>(frames[k].bytes.begin() + 17, frames[k].bytes.end()), std::vector<uint8_t>(40, 0));
    }
    const Datagram first_route = route_unit_.all().front();
    EXPECT_EQ(first_route.magic(), "TQR1");
    // 65 bytes is a route frame without points: the point count sits at offset 61 and the points
    // would follow at 65, 16 bytes each.
    EXPECT_EQ(first_route.bytes.size(), 65u);
    EXPECT_EQ(first_route.at<uint32_t>(17), 0u);
    EXPECT_EQ(first_route.at<int64_t>(49), 0) << "no arrival without a route";
  }

  // A fix and a vehicle snapshot reach the position frame.
  GpsFix fix;
  fix.latitude = 47.5;
  fix.longitude = 8.25;
  fix.speed_kmh = 50.0f;
  fix.heading_deg = 90.0f;
  fix.valid = true;
  gps_->replace(fix);
  Esp32Snapshot snapshot;
  snapshot.vehicle.pack_power_kw = -12.5f;
  snapshot.vehicle.soc_percent = 80.0f;
  snapshot.vehicle.fast_value_6 = 3.25f;
  // The vehicle store is replaced by a coroutine, so it runs through the runtime. block_on returns
  // after it has finished, which is why the lambda may hold the local snapshot by reference.
  rt_.block_on([this, &snapshot]() { return vehicle_->replace(std::move(snapshot)); });
  // The wait is for a value, not for a number of frames, since frames built before the fix was set
  // may still arrive. 47.5 and the other inputs are exact in binary, so plain equality works for
  // floats and doubles.
  ASSERT_TRUE(fast_unit_.wait_until([](const auto& all) { return all.back().template at<double>(17) == 47.5; }));
  const Datagram with_fix = fast_unit_.all().back();
  EXPECT_EQ(with_fix.at<double>(25), 8.25);
  EXPECT_EQ(with_fix.at<float>(33), 50.0f);
  EXPECT_EQ(with_fix.at<float>(37), 90.0f);
  // Fix and vehicle are set one after the other, so a frame can already show the fix and still
  // have zeros for the vehicle. This needs a wait of its own.
  ASSERT_TRUE(fast_unit_.wait_until([](const auto& all) { return all.back().template at<float>(45) == 80.0f; }));
  const Datagram with_vehicle = fast_unit_.all().back();
  EXPECT_EQ(with_vehicle.at<float>(41), -12.5f);
  EXPECT_EQ(with_vehicle.at<float>(49), 3.25f);

  // While planning: a progress frame after each route frame.
  const Gate hold = closed_gate();
  sink_->push(scripted(route_reply({8.0, 47.0, 8.01, 47.001, 8.02, 47.002}, {}, std::make_pair(1500.0, 600.0), {5.0}),
               nullptr, nullptr, hold));
  ASSERT_EQ(start(start_request("s")).job_id, 1u);
  ASSERT_TRUE(route_unit_.wait_until([](const auto& all) { return all.back().magic() == "TQP1"; }));
  {
    const Datagram progress = route_unit_.all().back();
    EXPECT_EQ(progress.at<uint64_t>(5), 1u);
    // The start sets 1 per mille. The injected clock stands still here, so the progress ticker has
    // nothing higher to put in its place.
    EXPECT_EQ(progress.at<uint16_t>(13), 1);
    const std::string text(progress.bytes.begin() + 21, progress.bytes.end());
    EXPECT_EQ(text, "Starting route planning\u2026");
  }
  hold->store(true);
  ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
  // Frames from the planning stage are dropped, and two new ones are awaited because the first may
  // have been under way when the state changed.
  route_unit_.clear();
  // The arrival time is wall-clock time, not the injected clock. It is taken before the frame is
  // awaited, so it is a lower bound for the value in the frame.
  const int64_t before_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(route_unit_.wait_until([](const auto& all) { return all.size() >= 2; }));
  const Datagram active = route_unit_.all().back();
  EXPECT_EQ(active.magic(), "TQR1");
  EXPECT_EQ(active.at<uint32_t>(5), 1u) << "route version";
  EXPECT_EQ(active.at<uint64_t>(9), 1u) << "job id";
  EXPECT_EQ(active.at<uint32_t>(17), 2u);
  EXPECT_EQ(active.at<uint32_t>(21), 0u);
  EXPECT_EQ(active.at<double>(25), 1500.0);
  EXPECT_EQ(active.at<double>(41), 5.0);
  const int64_t eta = active.at<int64_t>(49);
  // 600 s of driving plus 5 minutes of charging make 900 s, or 900,000 ms. The further 5 s allow
  // for the time until the frame was built.
  EXPECT_GE(eta, before_ms + 900'000);
  EXPECT_LT(eta, before_ms + 900'000 + 5'000);
  ASSERT_EQ(active.at<uint32_t>(61), 3u);
  // Latitude first.
  EXPECT_EQ(active.at<double>(65), 47.0);
  // The route holds longitude before latitude and the frame swaps each pair. With 16 bytes per
  // point, the third point starts at 65 + 2 * 16 = 97.
  EXPECT_EQ(active.at<double>(73), 8.0);
  EXPECT_EQ(active.at<double>(97), 47.002);
  EXPECT_EQ(active.at<double>(105), 8.02);

  // After a cancel: state 0, no points, the totals of the last route.
  ASSERT_TRUE(cancel("s").cancelled);
  route_unit_.clear();
  ASSERT_TRUE(route_unit_.wait_until([](const auto& all) { return !all.empty(); }));
  const Datagram idle = route_unit_.all().back();
  EXPECT_EQ(idle.bytes.size(), 65u);
  EXPECT_EQ(idle.at<uint32_t>(17), 0u);
  // A cancel leaves the job counter alone, so the idle frame still names job 1.
  EXPECT_EQ(idle.at<uint64_t>(9), 1u);
  EXPECT_EQ(idle.at<double>(25), 1500.0);
}

// Starts, cancels, off-route and periodic re-plans and the three loops at
// once; run under ThreadSanitizer this shows the locking is sound.
TEST_F(NavigationOrchestratorLoopsTest, EverythingAtOnce) {
  ScopedEnv enabled("TAMRO_UDP_NAV_ENABLED", "yes");
  ScopedEnv fast("TAMRO_UDP_FAST_DEST", fast_unit_.address().c_str());
  ScopedEnv route("TAMRO_UDP_ROUTE_DEST", route_unit_.address().c_str());
  ScopedEnv fast_hz("TAMRO_UDP_FAST_HZ", "30");
  ScopedEnv route_hz("TAMRO_UDP_ROUTE_HZ", "10");
  orchestrator_.spawn_loops();
  const std::vector<double> line = {8.00, 47.0, 8.01, 47.0, 8.02, 47.0};
  // The replies are queued before any thread starts. The 80 starts can use up to 80 of them, and
  // the rest are there for re-plans.
  for (int k = 0; k < 400; ++k) {
    sink_->push(scripted(route_reply(line, {1, 2, 3}, std::make_pair(10.0, 1.0)), nullptr,
                 [](NavPlanningHook& hook) {
                   hook.emit_progress(500, 2, "half");
                   hook.emit_diag(1, "diag");
                 }));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this, t] {
      for (int k = 0; k < 40; ++k) {
        // Every third start has a blank session and so runs as the default one. A cancel of "s"
        // can therefore hit a running job or be refused as a mismatch, and both paths get
        // exercised.
        start(start_request(k % 3 == 0 ? "" : "s"));
        if ((k + t) % 4 == 0) cancel("s");
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  threads.emplace_back([this, &stop] {
    bool off = false;
    while (!stop) {
      // The fix jumps between the route and a point 0.01 degrees north of it, about 1.1 km away
      // and well beyond the 80 m limit. Each 31 s step also passes the default refresh interval of
      // 30 s.
      set_fix(off ? 47.01 : 47.0, 8.005);
      off = !off;
      clock_->advance(31s);
      tick();
    }
  });
  // The two starting threads are joined first. The ticking thread runs until stop is set, so
  // joining it earlier would never return.
  for (int t = 0; t < 2; ++t) threads[size_t(t)].join();
  stop = true;
  threads.back().join();
  EXPECT_TRUE(fast_unit_.wait_until([this](const auto&) { return fast_unit_.with_magic("TQF1").size() > 3; }));
  EXPECT_TRUE(route_unit_.wait_until([this](const auto&) { return !route_unit_.with_magic("TQR1").empty(); }));
  const NavInner i = inner();
  // Two threads with 40 starts each give exactly 80 jobs, as cancels and re-plans don't count as
  // jobs. They do raise the progress token, so for that only a lower bound holds.
  EXPECT_EQ(i.job_counter, 80u);
  EXPECT_GE(i.progress_token, 80u);
}

}  // namespace
}  // namespace ostrane
