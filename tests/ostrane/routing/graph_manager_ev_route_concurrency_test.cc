// GraphManager: EV routes and label switches from several threads at once.
// Every plan's node indices must belong to the graph the plan names (the
// corridor, or the mapped graph it was planned on), whatever other tasks
// switched meanwhile; nothing may deadlock. Runs in the ThreadSanitizer pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "tests/ostrane/routing/road_fixture.h"
#include "tests/support/time_scale.h"

namespace ostrane::routing {
namespace {

using namespace std::chrono_literals;
using test_support::at_km;
using test_support::lon_at;
using test_support::RoadSpec;
using test_support::road_box;

class EvRouteConcurrencyTest : public test_support::GraphManagerFixture {
 protected:
  void SetUp() override {
    test_support::write_split_road(dir_.path());
    std::vector<routing_store::ChargerOverlayRecord> records;
    for (int km = 5; km <= 35; km += 10) records.push_back(routing_store::testing::make_charger_record(km, 47.0, lon_at(km)));
    test_support::use_overlay(file("records.json"), file("overlay.json"), records);
    ASSERT_TRUE(run(gm_.load_charging_stations()).ok());
    auto loaded = run(gm_.load_mapped_graph_from_manifest(write_manifest(
        "m.json", "coarse.bin",
        test_support::split_road_boxes())));
    ASSERT_TRUE(loaded.ok());
  }
  void TearDown() override { ::unsetenv("CHARGER_OVERLAY_MANIFEST"); }

  // Plans alternately across the three partitions (a corridor plan) and
  // inside r1 (planned on the coarse graph), checking every plan's indices
  // against its own graph, and restores the label as the services do.
  asio::awaitable<void> plan_routes(int task, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const bool across = (task + i) % 2 == 0;
      const LatLon from = across ? at_km(0) : at_km(1);
      const LatLon to = across ? at_km(35) : at_km(7);
      velmora_routing::EvBatteryParams battery;
      battery.battery_capacity_kwh = 10;
      battery.initial_charge_kwh = 5;
      battery.min_charge_kwh = 1;
      battery.charge_target_kwh = 9;
      battery.max_charge_stops = 20;
      auto planned = co_await gm_.calculate_ev_route(from, to, "ev-default", battery, std::nullopt, 1'000'000, 0);
      if (!planned) {
        ++faults_;
        continue;
      }
      ++plans_;
      if (!planned->check_node_paths()) ++faults_;
      if (across != (planned->plan_graph_label == "merged-corridor")) ++faults_;
      // A plan made on a mapped graph names the coarse graph its own switch
      // returned, though other tasks switch to partitions meanwhile.
      if (!across && (!planned->graph || planned->graph->path() != file("coarse.bin"))) ++faults_;
      for (size_t leg = 0; leg < planned->plan.leg_node_paths.size(); ++leg) {
        auto nodes = planned->leg_nodes(leg);
        if (!nodes) {
          ++faults_;
          continue;
        }
        for (const PlanNode& n : *nodes) {
          if (n.osm_id < 1000 || n.osm_id > 1035) ++faults_;
        }
      }
      std::vector<LatLon> ends{from, to};
      co_await gm_.restore_graph_label_after_ev_route(planned->previous_label, std::move(ends));
    }
  }

  asio::awaitable<void> switch_labels(int task, int rounds) {
    static const char* const labels[] = {"r1", "m", "r2", "coarse"};
    for (int i = 0; i < rounds; ++i) {
      auto switched = co_await gm_.slot().switch_active_graph_label(labels[(task + i) % 4]);
      if (!switched) ++faults_;
      ActiveGraphState state = co_await gm_.slot().active_graph_state();
      if (!state.graph || !state.label) {
        ++faults_;
        continue;
      }
      const std::string expected = *state.label == "coarse" ? file("coarse.bin") : file(*state.label + ".bin");
      if (state.graph->path() != expected) ++faults_;
    }
  }

  std::atomic<int> faults_{0};
  std::atomic<int> plans_{0};
};

TEST_F(EvRouteConcurrencyTest, EvRoutesAndLabelSwitchesFromSeveralThreads) {
  runtime::Runtime rt(4);
  constexpr int planners = 6;
  constexpr int switchers = 4;
  constexpr int rounds = 6;
  std::atomic<int> remaining{planners + switchers};
  std::promise<void> all_done;
  for (int t = 0; t < planners + switchers; ++t) {
    runtime::spawn(rt.executor(), [this, t, &remaining, &all_done]() -> asio::awaitable<void> {
      if (t < planners) {
        co_await plan_routes(t, rounds);
      } else {
        co_await switch_labels(t, rounds * 4);
      }
      if (remaining.fetch_sub(1) == 1) all_done.set_value();
    });
  }
  // A deadlock shows as a timeout; the process must not hang in CI.
  if (all_done.get_future().wait_for(ostrane_test::scaled(300s)) != std::future_status::ready) {
    ADD_FAILURE() << "EV route tasks did not finish: deadlock";
    std::abort();
  }
  EXPECT_EQ(faults_.load(), 0);
  EXPECT_EQ(plans_.load(), planners * rounds);
}

}  // namespace
}  // namespace ostrane::routing
