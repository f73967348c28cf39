// GraphManager under load: many tasks on several threads switch labels,
// reload the manifest, read the active graph while holding it, fill the
// partition cache and move the GPS anchor at once. Nothing may deadlock or
// race (this test runs in the ThreadSanitizer pass), every switch returns
// the graph of its label, and the label always names the loaded file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/time_scale.h"

namespace ostrane::routing {
namespace {

using namespace std::chrono_literals;
using routing_store::testing::make_partition;

class GraphManagerConcurrencyTest : public test_support::GraphManagerFixture {
 protected:
  void SetUp() override {
    // Each file has its own node count, so a read can tell which one it got.
    const std::vector<std::pair<std::string, uint32_t>> files = {
        {"coarse.bin", 2}, {"a.bin", 3}, {"b.bin", 4}, {"c.bin", 5}};
    for (const auto& [name, nodes] : files) {
      test_support::write_chain_graph(file(name), nodes);
      nodes_by_path_[file(name)] = nodes;
    }
    manifest_ = write_manifest("manifest.json", "coarse.bin",
                               {make_partition("A", "a.bin", 47, 8, 48, 9), make_partition("B", "b.bin", 46, 8, 47, 9),
                                make_partition("C", "c.bin", 45, 8, 46, 9)});
  }

  // The file a label selects in this manifest.
  std::string file_for(const std::string& label) const {
    if (label == "A") return file("a.bin");
    if (label == "B") return file("b.bin");
    if (label == "C") return file("c.bin");
    return file("coarse.bin");
  }

  // One task: `steps` random operations, checking what each returns.
  asio::awaitable<void> churn(unsigned seed, int steps) {
    std::mt19937 rng(seed);
    const std::vector<std::string> labels = {"A", "B", "C", "coarse", "Z"};
    const std::vector<LatLon> positions = {{47.5, 8.5}, {46.5, 8.5}, {45.5, 8.5}, {10, 10}};
    for (int i = 0; i < steps; ++i) {
      switch (rng() % 7) {
        case 0: {
          const std::string label = labels[rng() % labels.size()];
          common::Result<GraphHandle> switched = co_await gm_.slot().switch_active_graph_label(label);
          if (!switched || *switched == nullptr || (*switched)->path() != file_for(label)) ++faults_;
          break;
        }
        case 1: {
          std::vector<LatLon> waypoints = {positions[rng() % positions.size()]};
          common::Result<GraphHandle> switched = co_await gm_.slot().maybe_switch_graph_for_waypoints(std::move(waypoints));
          if (!switched) ++faults_;
          break;
        }
        case 2: {
          common::Result<GraphSize> size = co_await gm_.load_mapped_graph_from_manifest(manifest_);
          if (!size || size->node_count != 2) ++faults_;
          break;
        }
        case 3: {
          // Hold the active graph across suspensions, as a route does.
          ActiveGraphRead read = co_await gm_.slot().read_active_graph();
          co_await runtime::sleep_for(0ms);
          if (read.graph && nodes_by_path_.at(read.graph->path()) != read.graph->node_count()) ++faults_;
          ++reads_;
          break;
        }
        case 4: {
          ActiveGraphState state = co_await gm_.slot().active_graph_state();
          if (state.graph && state.label && state.graph->path() != file_for(*state.label)) ++faults_;
          break;
        }
        case 5: {
          const LatLon p = positions[rng() % positions.size()];
          co_await gm_.update_gps_anchor_partition(p.lat, p.lon);
          break;
        }
        default: {
          const std::string path = file_for(labels[rng() % labels.size()]);
          common::Result<GraphHandle> cached = co_await gm_.slot().get_partition_graph_cached(path);
          if (!cached || (*cached)->path() != path) ++faults_;
          velmora_routing::EvConfig config;
          config.battery_capacity_kwh = float(rng() % 100);
          co_await gm_.set_ev_config(config);
          (void)co_await gm_.settings().ev_battery_capacity_kwh();
          break;
        }
      }
    }
  }

  std::string manifest_;
  std::map<std::string, uint32_t> nodes_by_path_;
  std::atomic<int> faults_{0};
  std::atomic<int> reads_{0};
};

TEST_F(GraphManagerConcurrencyTest, ManyTasksSwitchLoadAndReadWithoutDeadlockOrMismatch) {
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  runtime::Runtime rt(4);
  constexpr int task_count = 24;
  std::atomic<int> remaining{task_count};
  std::promise<void> all_done;
  for (int t = 0; t < task_count; ++t) {
    runtime::spawn(rt.executor(), [this, t, &remaining, &all_done]() -> asio::awaitable<void> {
      co_await churn(unsigned(t) + 1, 60);
      if (remaining.fetch_sub(1) == 1) all_done.set_value();
    });
  }
  // A deadlock shows as a timeout; the process must not hang in CI.
  if (all_done.get_future().wait_for(ostrane_test::scaled(120s)) != std::future_status::ready) {
    ADD_FAILURE() << "graph manager tasks did not finish: deadlock";
    std::abort();
  }
  EXPECT_EQ(faults_.load(), 0);
  EXPECT_GT(reads_.load(), 0);

  // At rest the label names the active file.
  ActiveGraphState state = run(gm_.slot().active_graph_state());
  ASSERT_NE(state.graph, nullptr);
  ASSERT_TRUE(state.label.has_value());
  EXPECT_EQ(state.graph->path(), file_for(*state.label));
}

}  // namespace
}  // namespace ostrane::routing
