// An orchestrator for in-process tests: a scripted route sink (replies,
// statuses, gates that hold a call, reports made through the hook slot), an
// injected monotonic clock, an injected drive-time model, an empty runtime
// state and a GPS store and vehicle slot the test fills.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/navigation/navigation_orchestrator.h"
#include "ostrane/runtime/runtime.h"
#include "tests/ostrane/routing/runtime_state_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane::test_support {

using Reply = ::routing::CalculateRouteV2Response;
using Outcome = common::Result<Reply, grpc::Status>;

// A monotonic clock that moves only when the test says so.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::nanoseconds(ns_.load()); }
  void advance(std::chrono::steady_clock::duration d) {
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ns_{0};
};

// An open-once gate a scripted call waits on.
using Gate = std::shared_ptr<std::atomic<bool>>;
inline Gate closed_gate() { return std::make_shared<std::atomic<bool>>(false); }

class ScriptedRouteSink final : public OrchestratorRouteSink {
 public:
  struct Step {
    Outcome outcome = Reply();
    Gate gate;                                      // waited for first, when set
    std::function<void(NavPlanningHook&)> reports;  // then made through the slot's hook of that moment
    Gate hold;                                      // then waited for before replying, when set
    bool throws = false;                            // then throws std::length_error instead of replying
  };

  explicit ScriptedRouteSink(std::shared_ptr<PlanningHookSlot> slot) : slot_(std::move(slot)) {}

  void push(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<::routing::CalculateRouteV2Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int completed() const { return completed_.load(); }

  // The stop flag of each call, in call order.
  std::vector<dispatch::CallStop> stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

  asio::awaitable<Outcome> run_calculate_route_v2(::routing::CalculateRouteV2Request request,
                                                  dispatch::CallStop stop) const override {
    Step step;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      stops_.push_back(std::move(stop));
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (step.gate) co_await wait_open(*step.gate);
    if (step.reports) {
      std::shared_ptr<NavPlanningHook> hook;
      {
        auto guard = co_await slot_->mu.lock();
        hook = slot_->hook;
      }
      if (hook) step.reports(*hook);
    }
    if (step.hold) co_await wait_open(*step.hold);
    ++completed_;
    if (step.throws) throw std::length_error("vector::reserve");
    co_return step.outcome;
  }

 private:
  static asio::awaitable<void> wait_open(const std::atomic<bool>& gate) {
    while (!gate.load()) co_await runtime::sleep_for(std::chrono::milliseconds(2));
  }

  const std::shared_ptr<PlanningHookSlot> slot_;
  mutable std::mutex mu_;
  mutable std::deque<Step> steps_;                              // guarded by mu_
  mutable std::vector<::routing::CalculateRouteV2Request> requests_;  // guarded by mu_
  mutable std::vector<dispatch::CallStop> stops_;                     // guarded by mu_
  mutable std::atomic<int> completed_{0};
};

// One scripted call: its outcome, then optionally a gate to wait for,
// reports to make and a gate to wait for before replying.
inline ScriptedRouteSink::Step scripted(Outcome outcome, Gate gate = nullptr,
                                        std::function<void(NavPlanningHook&)> reports = nullptr, Gate hold = nullptr) {
  return ScriptedRouteSink::Step{std::move(outcome), std::move(gate), std::move(reports), std::move(hold)};
}

// A successful reply over `lon_lat` with node ids, optional totals and one
// leg summary per entry of `stop_minutes` (a negative entry: a leg without
// a charging stop).
inline Reply route_reply(std::vector<double> lon_lat, std::vector<int64_t> ids = {},
                         std::optional<std::pair<double, double>> distance_m_and_s = std::nullopt,
                         std::vector<double> stop_minutes = {}) {
  Reply r;
  r.set_success(true);
  for (double v : lon_lat) r.add_coordinates(v);
  for (int64_t id : ids) r.add_node_ids(id);
  if (distance_m_and_s) {
    r.mutable_summary()->set_total_distance_m(distance_m_and_s->first);
    r.mutable_summary()->set_drive_time_s(distance_m_and_s->second);
  }
  for (double minutes : stop_minutes) {
    auto* leg = r.add_legs();
    if (minutes >= 0) leg->mutable_charge_stop()->set_charge_minutes(minutes);
  }
  return r;
}

inline ::routing::StartCarNavigationRequest start_request(const std::string& session, int waypoints = 2) {
  ::routing::StartCarNavigationRequest r;
  r.set_session_id(session);
  for (int i = 0; i < waypoints; ++i) {
    auto* w = r.add_waypoints();
    w->set_latitude(47.0 + 0.01 * i);
    w->set_longitude(8.0 + 0.01 * i);
    w->set_label("w" + std::to_string(i));
  }
  return r;
}

// The scripted drive-time model: `stats` after `gate` opens, or a failure.
struct ScriptedDriveTime {
  asio::awaitable<common::Result<routing::DriveStats>> run(std::vector<int64_t> osm_ids) {
    ++calls;
    {
      std::lock_guard lock(mu);
      ids = std::move(osm_ids);
    }
    if (gate) {
      while (!gate->load()) co_await runtime::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ok) co_return common::Error::from_text("No binary graph loaded. Call LoadGraphFile first.");
    co_return stats;
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<int64_t> ids;  // guarded by mu
  // Set by the test before the tick that uses them.
  Gate gate;
  bool ok = true;
  routing::DriveStats stats{1234.0, 567.0};
};

class OrchestratorFixture : public ::testing::Test {
 protected:
  OrchestratorFixture()
      : state_(empty_runtime_state()),
        sink_(std::make_shared<ScriptedRouteSink>(state_.planning_hook)),
        gps_(std::make_shared<GpsStore>()),
        vehicle_(std::make_shared<Esp32SnapshotSlot>()),
        orchestrator_(NavOrchestrator::create(
            sink_, state_, gps_, vehicle_, rt_.executor(), [clock = clock_] { return clock->now(); },
            [drive = drive_](std::vector<int64_t> ids) { return drive->run(std::move(ids)); })) {}

  // A first plan persists the navigation state through a write turn that
  // needs this runtime: let the scripted calls finish and their writes land
  // before the runtime goes.
  ~OrchestratorFixture() override {
    ostrane_test::eventually([this] { return sink_->completed() >= int(sink_->requests().size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test_wait_for_navigation_writes();
  }

  // Returns once the started job has called the sink (it runs apart from
  // the start), so each start's job takes the step pushed for it.
  StartOutcome start(const ::routing::StartCarNavigationRequest& request) {
    const size_t calls = sink_->requests().size();
    StartOutcome out = rt_.block_on([&]() { return orchestrator_.start(request); });
    if (out.accepted) {
      EXPECT_TRUE(wait_inner([&](const NavInner&) { return sink_->requests().size() > calls; }))
          << "the started job never called the route sink";
    }
    return out;
  }
  CancelOutcome cancel(const std::string& session) {
    return rt_.block_on([&]() { return orchestrator_.cancel(session); });
  }
  void tick() {
    rt_.block_on([this]() { return run_tick(orchestrator_.context()); });
  }
  // A copy of the navigation state, taken under its lock.
  NavInner inner() {
    return rt_.block_on([this]() -> asio::awaitable<NavInner> {
      NavContext& ctx = *orchestrator_.context();
      auto guard = co_await ctx.inner_mu.lock();
      NavInner copy = ctx.inner;
      co_return copy;
    });
  }
  // Waits (scaled `timeout`) until `done(inner())` holds.
  bool wait_inner(const std::function<bool(const NavInner&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return ostrane_test::eventually([&] { return done(inner()); }, timeout);
  }
  void set_fix(double latitude, double longitude, bool valid = true) {
    GpsFix fix;
    fix.latitude = latitude;
    fix.longitude = longitude;
    fix.valid = valid;
    gps_->replace(fix);
  }
  // Starts a navigation whose plan succeeds with `reply`; waits for state 2.
  void start_active(const Reply& reply, const std::string& session = "s") {
    sink_->push(scripted(reply));
    ASSERT_TRUE(start(start_request(session)).accepted);
    ASSERT_TRUE(wait_inner([](const NavInner& i) { return i.nav_state == nav_active; }));
  }

  ostrane_test::TempDir state_dir_{"nav_orchestrator_state"};
  ostrane_test::ScopedEnv state_dir_env_{"OSTRANE_STATE_DIR", state_dir_.path().c_str()};
  // Everything a task may still touch is shared with it, so the runtime
  // may end its tasks after the fixture's members are gone.
  runtime::Runtime rt_{4};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedDriveTime> drive_ = std::make_shared<ScriptedDriveTime>();
  RuntimeState state_;
  std::shared_ptr<ScriptedRouteSink> sink_;
  std::shared_ptr<GpsStore> gps_;
  std::shared_ptr<Esp32SnapshotSlot> vehicle_;
  NavOrchestrator orchestrator_;
};

}  // namespace ostrane::test_support
