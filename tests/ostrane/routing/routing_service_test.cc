// routing.RoutingService in-process: LoadGraphFile on graph files, routing
// manifests and files that are not graphs, the charger overlay reloaded
// after it, FindNodesByCoordinates with its radius rules and error codes,
// and the five methods that are not offered.
#include "ostrane/routing/routing_service.h"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_scale.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;
using routing::test_support::write_chain_graph;
using routing_store::testing::charger_overlay_manifest_json;
using routing_store::testing::charger_overlay_records_json;
using routing_store::testing::make_charger_overlay_manifest;
using routing_store::testing::make_charger_record;
using routing_store::testing::make_partition;
using routing_store::testing::make_routing_manifest;
using routing_store::testing::routing_manifest_json;
using routing_store::testing::write_text_file;
using ::testing::Contains;

// Given to each LogCapture in these tests. The lines they compare hold the level and the text,
// without this prefix.
constexpr const char* log_prefix = "ostrane::routing::routing_service";

// Calls the service's coroutines directly, with no server or channel between. The tests keep gm_,
// the same manager the service works on, so they can check what a call did to the active graph and
// the stations as well as what it answered.
class RoutingServiceTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> operation) {
    // An awaitable is move-only and does not start until something runs it. block_on drives it to
    // its end on rt_ while the test thread waits, so each helper below returns a finished outcome.
    return rt_.block_on(std::move(operation));
  }

  common::Result<::routing::LoadGraphFileResponse, grpc::Status> load(const std::string& path) {
    ::routing::LoadGraphFileRequest request;
    request.set_graph_file_path(path);
    return run(service_.load_graph_file(std::move(request)));
  }

  common::Result<::routing::FindNodesResponse, grpc::Status> find(double lat, double lon, double radius_m,
                                                                  int32_t max_results = 0) {
    ::routing::FindNodesByCoordinatesRequest request;
    request.set_latitude(lat);
    request.set_longitude(lon);
    request.set_max_distance_m(radius_m);
    request.set_max_results(max_results);
    return run(service_.find_nodes_by_coordinates(std::move(request)));
  }

  // Returns 0 when no graph is active. The chains in these tests have at least three nodes, so 0
  // cannot be mistaken for a loaded graph.
  uint32_t active_node_count() {
    auto graph = run(gm_->active_graph());
    return graph ? graph->node_count() : 0;
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // Writes the records first and then a manifest that names them by file name alone; the warning
  // expected after a broken overlay shows that name resolved to this directory. The stations share
  // one position and differ in the number passed as the first argument, 0 to stations - 1.
  void write_overlay(int stations) {
    std::vector<routing_store::ChargerOverlayRecord> records;
    for (int i = 0; i < stations; ++i) records.push_back(make_charger_record(i, 47.0, 8.0));
    ASSERT_TRUE(write_text_file(file("records.json"), charger_overlay_records_json(records)).ok());
    ASSERT_TRUE(write_text_file(file("overlay.json"),
                                charger_overlay_manifest_json(make_charger_overlay_manifest("records.json")))
                    .ok());
  }

  // The order of these members matters: service_ is built from gm_, so gm_ comes first, and rt_,
  // which runs their coroutines, is destroyed after both.
  runtime::Runtime rt_{2};
  ostrane_test::TempDir dir_{"routing_service"};
  std::shared_ptr<routing::GraphManager> gm_ = std::make_shared<routing::GraphManager>();
  RoutingServiceImpl service_{gm_};
};

// Loads three times in a row on one manager: a graph file without an overlay, a manifest with a
// good overlay, then a graph file with a broken one. The station count goes 0, 2, 2, which shows
// that stations are reloaded by each load yet kept when the reload fails.
TEST_F(RoutingServiceTest, LoadGraphFileReplacesTheGraphAndReloadsStations) {
  write_chain_graph(file("three.bin"), 3);
  write_chain_graph(file("coarse.bin"), 4);
  ASSERT_TRUE(write_text_file(file("routing.json"), routing_manifest_json(make_routing_manifest("coarse.bin", {})))
                  .ok());
  write_overlay(2);
  {
    // The inner block ends this setting and this capture before the overlay is set for the later
    // loads.
    ostrane_test::ScopedEnv overlay("CHARGER_OVERLAY_MANIFEST", nullptr);
    ostrane_test::LogCapture log(log_prefix);
    auto loaded = load(file("three.bin"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().error_message();
    EXPECT_TRUE(loaded->success());
    // A chain has one edge in each direction between neighbours, 2 * (n - 1) in all: 4 for three
    // nodes and 6 for the four of the coarse graph.
    EXPECT_EQ(loaded->message(), "Graph loaded: 3 nodes, 4 edges");
    EXPECT_EQ(loaded->node_count(), 3u);
    EXPECT_EQ(loaded->edge_count(), 4u);
    // Compares the whole list, so an extra line or another order fails too. The station line is
    // logged even when there are none.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO LoadGraphFile request: " + file("three.bin"),
                                                     "INFO Loaded 0 charging stations for EV routing"}));
    EXPECT_EQ(run(gm_->charging_station_count()), 0u);
  }
  // Stays set to the end of the test, so the last load reads the same overlay manifest and meets
  // the broken records.
  ostrane_test::ScopedEnv overlay("CHARGER_OVERLAY_MANIFEST", file("overlay.json").c_str());
  // The extension "json", exactly, names a routing manifest: its coarse
  // graph becomes active under the label "coarse".
  auto manifest = load(file("routing.json"));
  ASSERT_TRUE(manifest.ok()) << manifest.error().error_message();
  EXPECT_EQ(manifest->message(), "Graph loaded: 4 nodes, 6 edges");
  EXPECT_EQ(run(gm_->active_label()), std::optional<std::string>("coarse"));
  EXPECT_EQ(run(gm_->charging_station_count()), 2u);
  // A broken overlay is a warning; the reply and the stations stay.
  ASSERT_TRUE(write_text_file(file("records.json"), "[{").ok());
  // Starts after the manifest load, so the warning looked for below can only come from the load
  // that follows.
  ostrane_test::LogCapture log(log_prefix);
  auto again = load(file("three.bin"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->message(), "Graph loaded: 3 nodes, 4 edges");
  EXPECT_EQ(run(gm_->charging_station_count()), 2u);
  EXPECT_THAT(log.lines(), Contains("WARN Could not load charging stations: Failed to load charger overlay records: " +
                                    file("records.json") + " (EV routing may be limited)"));
}

// A three-node graph is loaded first, and each failing load must leave it active. The cut file is
// made from a five-node chain, so taking it in would change the count that is checked after each
// failure.
TEST_F(RoutingServiceTest, LoadGraphFileFailuresLeaveTheGraph) {
  write_chain_graph(file("three.bin"), 3);
  ASSERT_TRUE(load(file("three.bin")).ok());
  write_chain_graph(file("cut.bin"), 5);
  fs::resize_file(file("cut.bin"), fs::file_size(file("cut.bin")) / 2);
  fs::create_directory(file("dir.bin"));
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
  // load that waited for one would hang, which is why the loop also measures time.
  ASSERT_EQ(::mkfifo(file("pipe.bin").c_str(), 0600), 0);
  // Valid graphs under names that are not manifests: loaded as graph files.
  write_chain_graph(file("routing.JSON"), 3);
  // A leading dot starts a file name and not an extension, so this name has none; the next one has
  // the extension "bak". Both have to be opened as graph files.
  write_chain_graph(file(".json"), 3);
  write_chain_graph(file("routing.json.bak"), 3);
  struct Case {
    std::string name;
    std::string path;
    std::string message;  // "" when the load succeeds
  };
  // The reply puts this prefix before the cause, while the log line carries the cause alone. For
  // the missing file the reply is "Failed to load graph file: Failed to open graph file: <path>"
  // and the log says "LoadGraphFile failed: Failed to open graph file: <path>".
  const std::string prefix = "Failed to load graph file: ";
  const Case cases[] = {
      {"empty path", "", prefix + "Failed to open graph file: "},
      {"missing", file("missing.bin"), prefix + "Failed to open graph file: " + file("missing.bin")},
      {"truncated", file("cut.bin"), prefix + "Failed to open graph file: " + file("cut.bin")},
      {"directory", file("dir.bin"), prefix + "Failed to open graph file: " + file("dir.bin")},
      {"named pipe", file("pipe.bin"), prefix + "Failed to open graph file: " + file("pipe.bin")},
      {"missing manifest", file("none.json"), prefix + "Failed to load routing manifest: " + file("none.json")},
      {"upper-case extension", file("routing.JSON"), ""},
      {"only a dot", file(".json"), ""},
      {"longer extension", file("routing.json.bak"), ""},
  };
  // The failing cases come first, so the graph they must preserve is still the one loaded above.
  // The successful ones follow and replace it with chains of the same size.
  for (const Case& c : cases) {
    ostrane_test::LogCapture log(log_prefix);
    const auto started = std::chrono::steady_clock::now();
    auto loaded = load(c.path);
    // Measured for each case, though the pipe is the one likely to block. The limit goes through
    // scaled() so that it can differ between environments.
    EXPECT_LT(std::chrono::steady_clock::now() - started, ostrane_test::scaled(std::chrono::seconds(5))) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(loaded.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(loaded.error().error_message(), c.message) << c.name;
    EXPECT_THAT(log.lines(), Contains("ERROR LoadGraphFile failed: " + c.message.substr(prefix.size()))) << c.name;
    EXPECT_EQ(active_node_count(), 3u) << c.name;
  }
}

// Nodes 1000 at (47.0, 8.0), 1001 at (47.001, 8.0) and 1002 at (47.002, 8.0).
TEST_F(RoutingServiceTest, FindNodesByCoordinatesAnswersTheNearestRoutableNode) {
  // Has to run before the first load: with no graph active, even a valid point and radius get an
  // error instead of an empty list.
  auto none = find(47.0, 8.0, 100);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(none.error().error_message(), "No binary graph loaded. Call LoadGraphFile first.");

  write_chain_graph(file("three.bin"), 3);
  ASSERT_TRUE(load(file("three.bin")).ok());
  // About 38 m east of node 1000.
  const double lat = 47.0;
  // 0.0005 degrees of longitude at latitude 47 is 0.0005 * 111.2 km * cos(47°), about 37.9 m.
  // Radii of 40 m and 30 m therefore fall on either side of node 1000.
  const double lon = 8.0005;
  struct Case {
    std::string name;
    double radius_m;
    int32_t max_results;
    bool found;
  };
  // Zero, negative and NaN radii become 100 m, and smaller positive ones are raised to 1 m. Node
  // 1001 is about 117 m from the point, beyond the default, so node 1000 is the only candidate.
  // The reply has that one node for a max_results of 0, 1 or 50.
  const Case cases[] = {
      {"radius 0 searches 100 m", 0, 0, true},          {"negative radius searches 100 m", -5, 1, true},
      {"NaN radius searches 100 m", std::nan(""), 50, true}, {"radius 40 m", 40, 1, true},
      {"radius 30 m", 30, 1, false},                     {"radius 0.5 searches 1 m", 0.5, 1, false},
  };
  for (const Case& c : cases) {
    auto found = find(lat, lon, c.radius_m, c.max_results);
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().error_message();
    if (!c.found) {
      EXPECT_EQ(found->nodes_size(), 0) << c.name;
      continue;
    }
    ASSERT_EQ(found->nodes_size(), 1) << c.name;
    const ::routing::RoutableNode& node = found->nodes(0);
    EXPECT_EQ(node.node_id(), 1000) << c.name;
    // Coordinates are stored as float and widened for the reply, so the expected value goes
    // through float as well.
    EXPECT_EQ(node.latitude(), double(47.0f)) << c.name;
    EXPECT_EQ(node.longitude(), double(8.0f)) << c.name;
    EXPECT_NEAR(node.distance_m(), 37.9, 0.5) << c.name;
    EXPECT_TRUE(node.name().empty()) << c.name;
  }
  // Outside the graph's grid: nothing, not an error.
  auto far = find(10.0, 10.0, 50'000);
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(far->nodes_size(), 0);
}

// A lookup can change state: a point inside a partition's box makes that partition's graph the
// active one before searching. The manifest loads although p2's file does not exist, because that
// file is opened only when a point needs it.
TEST_F(RoutingServiceTest, FindNodesByCoordinatesSwitchesToThePartitionUnderThePoint) {
  write_chain_graph(file("coarse.bin"), 4);
  write_chain_graph(file("part.bin"), 3, 47.0f, 8.0f);
  ASSERT_TRUE(write_text_file(file("routing.json"),
                              routing_manifest_json(make_routing_manifest(
                                  "coarse.bin", {make_partition("p1", "part.bin", 46.9, 7.9, 47.1, 8.1),
                                                 make_partition("p2", "gone.bin", 50.0, 10.0, 51.0, 11.0)})))
                  .ok());
  ASSERT_TRUE(load(file("routing.json")).ok());
  // The coarse chain has a node 1001 at this same position, so the id does not tell which graph
  // answered. The label "p1" and the count, 3 instead of 4, do.
  auto found = find(47.001, 8.0, 10);
  ASSERT_TRUE(found.ok()) << found.error().error_message();
  ASSERT_EQ(found->nodes_size(), 1);
  EXPECT_EQ(found->nodes(0).node_id(), 1001);
  EXPECT_EQ(run(gm_->active_label()), std::optional<std::string>("p1"));
  EXPECT_EQ(active_node_count(), 3u);
  // A partition whose graph cannot be opened: INTERNAL naming the file by
  // its name, not by the server's path to the map; the graph stays.
  auto failed = find(50.5, 10.5, 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
  // LoadGraphFile, by contrast, repeats the full path in its error, since there the caller
  // supplied it.
  EXPECT_EQ(failed.error().error_message(), "Failed to open graph file: gone.bin");
  EXPECT_EQ(active_node_count(), 3u);
}

// The refusals do not depend on what is loaded: each method gives the same code and text before
// and after a graph becomes active. Clients see these texts, so they are compared in full.
TEST_F(RoutingServiceTest, MethodsNotOfferedAnswerFailedPrecondition) {
  struct Case {
    std::string name;
    // A function that makes the awaitable, not the awaitable itself: a coroutine can run only
    // once, and each case is called twice.
    std::function<asio::awaitable<grpc::Status>()> call;
    std::string message;
  };
  // Each call keeps only the status of its outcome.
  auto status_of = [](auto outcome) { return outcome.ok() ? grpc::Status::OK : outcome.error(); };
  ::routing::FindNodesByNodeRequest by_node;
  by_node.set_node_id(42);
  // A coroutine lambda reads its captures through the closure object, so the closure has to live
  // until the coroutine ends. Here it sits in `cases`, which outlives the loops, and so do by_node
  // and status_of, captured by reference.
  const Case cases[] = {
      {"LoadArea",
       [&]() -> asio::awaitable<grpc::Status> { co_return status_of(co_await service_.load_area({})); },
       "LoadArea (PostgreSQL graph) is not available on this ostrane; load a binary graph via LoadGraphFile, "
       "ROUTING_MANIFEST, or --graph-file"},
      {"FindNodesByNode",
       [&]() -> asio::awaitable<grpc::Status> { co_return status_of(co_await service_.find_nodes_by_node(by_node)); },
       "FindNodesByNode is not available without a DB-loaded routable graph; use coordinate-based routing on the "
       "binary graph"},
      {"EnsureNodesLoaded",
       [&]() -> asio::awaitable<grpc::Status> { co_return status_of(co_await service_.ensure_nodes_loaded({})); },
       "EnsureNodesLoaded is not available without PostgreSQL; routing uses the loaded binary graph only"},
      {"FindNodesByAddress",
       [&]() -> asio::awaitable<grpc::Status> { co_return status_of(co_await service_.find_nodes_by_address({})); },
       "FindNodesByAddress is not available without OSM/PostGIS; use SearchLocations or another geocoding source"},
      {"CalculateRoute",
       [&]() -> asio::awaitable<grpc::Status> { co_return status_of(co_await service_.calculate_route({})); },
       "CalculateRoute (node-id / PostgreSQL graph) is not available; use CalculateRouteByCoordinates or "
       "CalculateRouteV2"},
  };
  write_chain_graph(file("three.bin"), 3);
  // The round without a graph goes first, as nothing here unloads one again.
  for (bool with_graph : {false, true}) {
    if (with_graph) ASSERT_TRUE(load(file("three.bin")).ok());
    for (const Case& c : cases) {
      const grpc::Status status = run(c.call());
      EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.name;
      EXPECT_EQ(status.error_message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrane
