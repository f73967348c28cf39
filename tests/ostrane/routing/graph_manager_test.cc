// GraphManager: loading a graph file or a manifest, label switches, the
// partition cache and the configuration, through its public operations.
#include "ostrane/routing/graph_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/log_capture.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"
#include "velmora-routing/search_workspace_pool.h"

namespace ostrane::routing {
namespace {

using routing_store::testing::make_partition;

class GraphManagerTest : public test_support::GraphManagerFixture {
 protected:
  // coarse.bin (2 nodes), a.bin (3), b.bin (4); A above B, touching at 47.5.
  void SetUp() override {
    test_support::write_chain_graph(file("coarse.bin"), 2);
    test_support::write_chain_graph(file("a.bin"), 3);
    test_support::write_chain_graph(file("b.bin"), 4);
    test_support::write_chain_graph(file("single.bin"), 5);
    manifest_ = write_manifest("manifest.json", "coarse.bin",
                               {make_partition("A", "a.bin", 47.5, 8, 48, 9),
                                make_partition("B", "b.bin", 47, 8, 47.5, 9)});
  }

  std::string manifest_;
};

TEST_F(GraphManagerTest, NewManagerIsEmptyAndSwitchesDoNothing) {
  EXPECT_FALSE(run(gm_.has_mapped_graph()));
  auto switched = run(gm_.slot().switch_active_graph_label("coarse"));
  ASSERT_TRUE(switched.ok());
  EXPECT_EQ(*switched, nullptr);
  EXPECT_TRUE(run(gm_.slot().maybe_switch_graph_for_waypoints({{47.7, 8.5}})).ok());
  EXPECT_EQ(run(gm_.active_label()), std::nullopt);
  EXPECT_EQ(run(gm_.slot().routing_manifest()), nullptr);
  EXPECT_EQ(run(gm_.charging_station_count()), 0u);
  EXPECT_EQ(run(gm_.settings().ev_config()), velmora_routing::EvConfig{});
}

TEST_F(GraphManagerTest, GraphFileLoadReplacesOnlyTheGraph) {
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  auto size = run(gm_.load_mapped_graph(file("single.bin")));
  ASSERT_TRUE(size.ok()) << size.error().debug();
  EXPECT_EQ(*size, (GraphSize{5, 8}));
  EXPECT_TRUE(run(gm_.has_mapped_graph()));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO Loading memory-mapped graph from: " + file("single.bin"),
                                                    "INFO MappedGraph loaded: 5 nodes, 8 edges"}));

  // A failing load names the path and leaves the previous graph active.
  auto failed = run(gm_.load_mapped_graph(file("missing.bin")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().what(), "Failed to open graph file: " + file("missing.bin"));
  EXPECT_EQ(active_node_count(), 5u);
  EXPECT_EQ(run(gm_.active_label()), std::nullopt);
}

TEST_F(GraphManagerTest, FailedLoadsLogTheirCauseAtWarn) {
  std::ofstream(file("text.bin")) << "not a graph";
  std::ofstream(file("text.json")) << "not json";
  std::filesystem::create_directory(file("dir.bin"));
  struct Case {
    std::string name, path, want_cause;
    bool manifest;
  };
  const std::vector<Case> cases{
      {"missing file", file("missing.bin"), "No such file or directory", false},
      {"a directory", file("dir.bin"), file("dir.bin"), false},
      {"not a graph", file("text.bin"), "too small", false},
      {"manifest not JSON", file("text.json"), "Failed to load routing manifest: " + file("text.json") + ": ", true},
  };
  for (const Case& c : cases) {
    ostrane_test::LogCapture logs("ostrane::routing::graph", "warn");
    auto failed = run(c.manifest ? gm_.load_mapped_graph_from_manifest(c.path) : gm_.load_mapped_graph(c.path));
    ASSERT_FALSE(failed.ok()) << c.name;
    ASSERT_EQ(logs.lines().size(), 1u) << c.name;
    const std::string line = logs.lines()[0];
    EXPECT_EQ(line.rfind("WARN ", 0), 0u) << c.name << ": " << line;
    EXPECT_NE(line.find(c.want_cause), std::string::npos) << c.name << ": " << line;
    EXPECT_NE(line.find(failed.error().root_cause()), std::string::npos) << c.name << ": " << line;
  }
}

TEST_F(GraphManagerTest, ManifestLoadInstallsCoarseAndSwitchesByLabel) {
  auto size = run(gm_.load_mapped_graph_from_manifest(manifest_));
  ASSERT_TRUE(size.ok()) << size.error().debug();
  EXPECT_EQ(size->node_count, 2u);
  EXPECT_EQ(run(gm_.active_label()), "coarse");
  ASSERT_NE(run(gm_.slot().routing_manifest()), nullptr);
  EXPECT_EQ(run(gm_.slot().routing_manifest())->dir, dir_.path());

  // The switch returns the graph it installed.
  auto a = run(gm_.slot().switch_active_graph_label("A"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->path(), file("a.bin"));
  EXPECT_EQ(run(gm_.active_label()), "A");

  // An id no partition has loads the coarse graph and records the id.
  auto unknown = run(gm_.slot().switch_active_graph_label("Z"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ((*unknown)->path(), file("coarse.bin"));
  EXPECT_EQ(run(gm_.active_label()), "Z");
}

TEST_F(GraphManagerTest, SwitchToTheActiveLabelLoadsNothing) {
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  ASSERT_TRUE(run(gm_.slot().switch_active_graph_label("A")).ok());
  // A single graph file loaded on top keeps the label "A" ...
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("single.bin"))).ok());
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  // ... and a switch to "A" then changes nothing.
  auto same = run(gm_.slot().switch_active_graph_label("A"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ((*same)->path(), file("single.bin"));
  EXPECT_TRUE(logs.lines().empty());
  // A different label loads its file again.
  ASSERT_TRUE(run(gm_.slot().switch_active_graph_label("B")).ok());
  EXPECT_EQ(logs.lines().front(), "INFO Switching active mapped graph to 'B' (" + file("b.bin") + ")");
  EXPECT_EQ(active_node_count(), 4u);
}

// A label switch installs a graph the partition cache or an earlier switch
// holds as it is: switching back and forth maps each file once, and a
// partition preloaded into the cache is never mapped again.
TEST_F(GraphManagerTest, SwitchesMapEachFileOnce) {
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  EXPECT_EQ(gm_.slot().graph_files_mapped(), 1u);
  ASSERT_TRUE(run(gm_.slot().get_partition_graph_cached(file("b.bin"))).ok());
  EXPECT_EQ(gm_.slot().graph_files_mapped(), 2u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = run(gm_.slot().switch_active_graph_label("A"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(active_node_count(), 3u);
    auto b = run(gm_.slot().switch_active_graph_label("B"));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ((*b)->path(), file("b.bin"));
    EXPECT_EQ(active_node_count(), 4u);
    EXPECT_EQ(run(gm_.active_label()), "B");
  }
  EXPECT_EQ(gm_.slot().graph_files_mapped(), 3u);  // coarse, b, a
  // The partition cache holds only what was put there.
  EXPECT_FALSE(gm_.slot().partition_cache_contains(file("a.bin")));
  // A reused graph keeps its id index.
  EXPECT_TRUE(run(gm_.active_graph())->osm_id_index_built());
  // A manifest load may follow files renamed over old ones: switches map
  // their files again.
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  ASSERT_TRUE(run(gm_.slot().switch_active_graph_label("A")).ok());
  EXPECT_EQ(gm_.slot().graph_files_mapped(), 5u);
}

TEST_F(GraphManagerTest, FailedSwitchKeepsGraphAndLabel) {
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  const std::string broken = write_manifest("broken.json", "coarse.bin", {make_partition("A", "gone.bin", 47.5, 8, 48, 9)});
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(broken)).ok());
  auto failed = run(gm_.slot().switch_active_graph_label("A"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().what(), "Failed to open graph file: gone.bin");  // by its name within the map directory
  EXPECT_EQ(run(gm_.active_label()), "coarse");
  EXPECT_EQ(active_node_count(), 2u);
}

TEST_F(GraphManagerTest, FailedCoarseLoadStillInstallsTheManifest) {
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("single.bin"))).ok());
  const std::string no_coarse = write_manifest("no-coarse.json", "missing-coarse.bin",
                                               {make_partition("A", "a.bin", 47.5, 8, 48, 9)});
  auto failed = run(gm_.load_mapped_graph_from_manifest(no_coarse));
  ASSERT_FALSE(failed.ok());
  // The coarse load's own error, without a manifest context.
  EXPECT_EQ(failed.error().what(), "Failed to open graph file: " + file("missing-coarse.bin"));
  EXPECT_EQ(run(gm_.active_label()), "coarse");
  EXPECT_EQ(run(gm_.slot().routing_manifest())->manifest.coarse_graph_file, "missing-coarse.bin");
  EXPECT_EQ(active_node_count(), 5u);
  // A later switch to a partition works.
  ASSERT_TRUE(run(gm_.slot().switch_active_graph_label("A")).ok());
  EXPECT_EQ(active_node_count(), 3u);
}

TEST_F(GraphManagerTest, ManifestPathsAndFailures) {
  // A bare file name resolves every graph file against the working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto bare = run(gm_.load_mapped_graph_from_manifest("manifest.json"));
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(bare.ok()) << bare.error().debug();
  EXPECT_EQ(run(gm_.active_graph())->path(), "coarse.bin");
  EXPECT_EQ(run(gm_.slot().routing_manifest())->dir, "");

  auto root = run(gm_.load_mapped_graph_from_manifest("/"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().what(), "Failed to load routing manifest: /");

  auto missing = run(gm_.load_mapped_graph_from_manifest(file("none.json")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain()[0], "Failed to load routing manifest: " + file("none.json"));
  EXPECT_EQ(missing.error().chain()[1], "Failed to read manifest: " + file("none.json"));
  // Nothing of the failed manifests remains.
  EXPECT_EQ(run(gm_.slot().routing_manifest())->manifest.coarse_graph_file, "coarse.bin");
}

TEST_F(GraphManagerTest, TwoPartitionsWithOneIdActivateTheFirst) {
  const std::string twice = write_manifest("twice.json", "coarse.bin",
                                           {make_partition("A", "b.bin", 0, 0, 1, 1), make_partition("A", "a.bin", 47.5, 8, 48, 9)});
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(twice)).ok());
  ASSERT_TRUE(run(gm_.slot().switch_active_graph_label("A")).ok());
  EXPECT_EQ(active_node_count(), 4u);
}

TEST_F(GraphManagerTest, WaypointsChooseTheLabel) {
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  struct Case {
    const char* name;
    std::vector<LatLon> waypoints;
    const char* want_label;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"one waypoint on A's max_lat", {{48.0, 8.5}}, "A"},
      {"waypoints in two partitions", {{47.7, 8.5}, {47.2, 8.5}}, "coarse"},
      {"on the shared edge: the first partition wins", {{47.5, 8.5}}, "A"},
      {"both in B", {{47.2, 8.5}, {47.1, 8.1}}, "B"},
      {"NaN lies in no box", {{nan, 8.5}}, "coarse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(gm_.slot().maybe_switch_graph_for_waypoints(c.waypoints)).ok());
    EXPECT_EQ(run(gm_.active_label()), c.want_label);
  }
  // No waypoints: no change.
  ASSERT_TRUE(run(gm_.slot().maybe_switch_graph_for_waypoints({})).ok());
  EXPECT_EQ(run(gm_.active_label()), "coarse");
}

TEST_F(GraphManagerTest, RestoreAfterEvRoute) {
  const std::string broken = write_manifest("broken.json", "coarse.bin",
                                            {make_partition("A", "a.bin", 47.5, 8, 48, 9),
                                             make_partition("B\"x", "gone.bin", 47, 8, 47.5, 9)});
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(broken)).ok());
  ostrane_test::LogCapture logs("ostrane::routing::graph", "warn");
  run(gm_.restore_graph_label_after_ev_route("A", {}));
  EXPECT_EQ(run(gm_.active_label()), "A");
  // A failing restore logs the label in its quoted form and the outermost error.
  run(gm_.restore_graph_label_after_ev_route("B\"x", {}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARN Could not restore active graph label \"B\\\"x\": Failed to "
                                                    "open graph file: gone.bin"}));
  EXPECT_EQ(run(gm_.active_label()), "A");
  // Without a label the waypoints choose; a failure there is silent.
  run(gm_.restore_graph_label_after_ev_route(std::nullopt, {{47.2, 8.5}}));
  EXPECT_EQ(run(gm_.active_label()), "A");
  run(gm_.restore_graph_label_after_ev_route(std::nullopt, {{40.0, 8.5}}));
  EXPECT_EQ(run(gm_.active_label()), "coarse");
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(GraphManagerTest, CacheEvictsTheLeastRecentlyUsedAndHandlesOutliveEviction) {
  std::vector<std::string> paths;
  for (int i = 0; i < 33; ++i) {
    paths.push_back(file("p" + std::to_string(i) + ".bin"));
    test_support::write_chain_graph(paths.back(), 2 + uint32_t(i));
  }
  auto first = run(gm_.slot().get_partition_graph_cached(paths[0]));
  ASSERT_TRUE(first.ok());
  GraphHandle held = *first;
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(run(gm_.slot().get_partition_graph_cached(paths[size_t(i)])).ok());
  // A hit returns the same mapping and promotes it, so p1 is now the oldest.
  auto again = run(gm_.slot().get_partition_graph_cached(paths[0]));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), held.get());
  ASSERT_TRUE(run(gm_.slot().get_partition_graph_cached(paths[32])).ok());
  EXPECT_TRUE(gm_.slot().partition_cache_contains(paths[0]));
  EXPECT_FALSE(gm_.slot().partition_cache_contains(paths[1]));

  // Push p0 out as well; the handle taken before still reads its graph.
  for (int i = 1; i <= 32; ++i) ASSERT_TRUE(run(gm_.slot().get_partition_graph_cached(paths[size_t(i)])).ok());
  EXPECT_FALSE(gm_.slot().partition_cache_contains(paths[0]));
  EXPECT_EQ(held->node_count(), 2u);
  EXPECT_EQ(held->node_osm_id(1), 1001);

  auto missing = run(gm_.slot().get_partition_graph_cached(file("nope.bin")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "Failed to open partition graph nope.bin");
  EXPECT_NE(missing.error().chain_text().find(file("nope.bin")), std::string::npos) << missing.error().chain_text();
  EXPECT_FALSE(gm_.slot().partition_cache_contains(file("nope.bin")));
  // The cache is apart from the active graph.
  EXPECT_FALSE(run(gm_.has_mapped_graph()));
}

TEST_F(GraphManagerTest, TollAvoidanceKeysAreTrimmedAndUpperCased) {
  run(gm_.set_toll_avoidance_overrides({{" de", true}, {"DE", true}, {"ch\t", false}, {"\xc3\x9f", true}}));
  EXPECT_EQ(run(gm_.settings().toll_avoidance()), (velmora_routing::FlagByName{{"CH", false}, {"DE", true}, {"SS", true}}));
  // Of two keys that become one, the later in the map's order wins.
  run(gm_.set_toll_avoidance_overrides({{" at", true}, {"AT", false}}));
  EXPECT_EQ(run(gm_.settings().toll_avoidance()), (velmora_routing::FlagByName{{"AT", false}}));
}

TEST_F(GraphManagerTest, EvConfigIsReplacedWhole) {
  velmora_routing::EvConfig config;
  config.battery_capacity_kwh = 60;
  config.initial_charge_kwh = 30;
  run(gm_.set_ev_config(config));
  EXPECT_EQ(run(gm_.settings().ev_config()), config);
  EXPECT_EQ(run(gm_.settings().ev_battery_capacity_kwh()), 60.0f);
}

TEST_F(GraphManagerTest, LoadPreparesTheGraphAndFreesIdleWorkspaces) {
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("single.bin"))).ok());
  GraphHandle graph = run(gm_.active_graph());
  EXPECT_TRUE(graph->osm_id_index_built());
  // A search leaves its workspace in the pool; the next load frees it.
  const auto profile = velmora_routing::RoutingProfile::by_name_with_config("car-fast", velmora_routing::EvConfig{});
  (void)velmora_routing::router::find_route_bidirectional(*graph, 0, 4, profile, 1000);
  EXPECT_GT(velmora_routing::idle_search_workspace_bytes(), 0u);
  ASSERT_TRUE(run(gm_.load_mapped_graph(file("a.bin"))).ok());
  EXPECT_EQ(velmora_routing::idle_search_workspace_bytes(), 0u);
}

TEST_F(GraphManagerTest, DefaultEvParamsFromTheVehicle) {
  velmora_routing::EvConfig config;
  config.battery_capacity_kwh = 60;
  config.charge_target_fraction = 0.85f;  // not exact in 32 bits
  run(gm_.set_ev_config(config));
  velmora_routing::EvBatteryParams p = run(gm_.settings().default_ev_params(std::nullopt));
  EXPECT_EQ(p.battery_capacity_kwh, 60.0);
  EXPECT_EQ(p.initial_charge_kwh, 60.0);
  EXPECT_EQ(p.min_charge_kwh, 6.0);
  // Widened first, multiplied in 64 bits.
  EXPECT_EQ(p.charge_target_kwh, 60.0 * double(0.85f));
  EXPECT_NE(p.charge_target_kwh, double(60.0f * 0.85f));
  EXPECT_EQ(p.max_charge_power_kw, std::nullopt);
  EXPECT_EQ(p.max_charge_stops, 20u);

  config.initial_charge_kwh = 30;
  config.min_charge_kwh = 4.5f;
  config.max_charge_power_kw = 150;
  run(gm_.set_ev_config(config));
  p = run(gm_.settings().default_ev_params(std::nullopt));
  EXPECT_EQ(p.initial_charge_kwh, 30.0);
  EXPECT_EQ(p.min_charge_kwh, 4.5);
  EXPECT_EQ(p.max_charge_power_kw, 150.0);
  // A start charge given by the caller wins over the vehicle's.
  EXPECT_EQ(run(gm_.settings().default_ev_params(20.0)).initial_charge_kwh, 20.0);
}

}  // namespace
}  // namespace ostrane::routing
