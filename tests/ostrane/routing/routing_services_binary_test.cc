// routing.RoutingService and routing.SearchService through the real binary
// and generated clients: graph loading (graph files, a routing manifest and
// files that are not graphs, a named pipe among them), node lookup, place
// search, the methods that are not offered and paths that name no method.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/routing.grpc.pb.h"
#include "routing_store/testing/core_search_index_writer.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

using routing::test_support::write_chain_graph;
using testing::ServerProcess;
using testing::unary_call;

// One server process serves the whole suite, so a graph loaded by one test is still active in the
// next. A test that depends on a certain graph loads it itself and does not rely on the order of
// tests.
class RoutingServicesBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ostrane_test::TempDir("routing_services_binary");
    write_chain_graph(dir_->file("three.bin"), 3);
    write_chain_graph(dir_->file("coarse.bin"), 4);
    ASSERT_TRUE(routing_store::testing::write_text_file(
                    dir_->file("routing.json"),
                    routing_store::testing::routing_manifest_json(
                        routing_store::testing::make_routing_manifest("coarse.bin", {})))
                    .ok());
    // No process writes to this pipe, so a plain open for reading would wait. The load has to
    // refuse it instead.
    ASSERT_EQ(::mkfifo(dir_->file("pipe.bin").c_str(), 0600), 0);
    std::filesystem::create_directory(dir_->file("search"));
    // Each entry gives id, latitude, longitude, three codes and the text. The first one's 0xFFFF
    // is what SearchLocations later expects back as code_c -1.
    auto manifest = routing_store::testing::write_core_search_index(
        dir_->file("search"), {{7, 47.5f, 8.25f, 3, 4, 0xFFFF, "Ringstraße Nord"}, {8, 47.0f, 8.0f, 0, 0, 12, "Markt"}});
    ASSERT_TRUE(manifest.ok());
    // The search index comes in through the environment and the first graph through the command
    // line, so both services have data from the start.
    server_ = new ServerProcess({{"CORE_SEARCH_MANIFEST", *manifest}}, testing::any_port,
                                {"--graph-file", dir_->file("three.bin")});
    ASSERT_TRUE(server_->wait_ready()) << server_->stdout_text() << server_->stderr_text();
  }
  // The server goes before the directory that holds its files. The pointers are reset so that a
  // later SetUpTestSuite starts from a clean state.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static std::unique_ptr<::routing::RoutingService::Stub> routing_stub() {
    return ::routing::RoutingService::NewStub(testing::loopback_channel(server_->port()));
  }

  // Turns a call that hangs into DEADLINE_EXCEEDED after 20 s, so the test fails and does not
  // block. It fills in the caller's context because a ClientContext cannot be copied and serves a
  // single call.
  static void with_deadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }

  // `reply` has content only when the returned status is OK; otherwise the text to check is in the
  // status.
  grpc::Status load(const std::string& path, ::routing::LoadGraphFileResponse& reply) {
    grpc::ClientContext context;
    with_deadline(context);
    ::routing::LoadGraphFileRequest request;
    request.set_graph_file_path(path);
    return routing_stub()->LoadGraphFile(&context, request, &reply);
  }

  // Skips the test while start-up does not serve the method at `path`
  // (every call gets UNIMPLEMENTED then).
  static bool served(const std::string& path) {
    // Any status other than UNIMPLEMENTED counts as served: LoadArea answers FAILED_PRECONDITION
    // and gives true. This only reports, because GTEST_SKIP returns from the function it is
    // written in and so has to stand in the test body.
    auto call = unary_call(*testing::loopback_channel(server_->port()), path, "");
    return call.status.error_code() != grpc::StatusCode::UNIMPLEMENTED;
  }

  static ostrane_test::TempDir* dir_;
  static ServerProcess* server_;
};

ostrane_test::TempDir* RoutingServicesBinaryTest::dir_ = nullptr;
ServerProcess* RoutingServicesBinaryTest::server_ = nullptr;

TEST_F(RoutingServicesBinaryTest, LoadGraphFileAndFindNodes) {
  // LoadArea serves as the probe since it is refused without touching the active graph.
  if (!served("/routing.RoutingService/LoadArea")) GTEST_SKIP() << "routing.RoutingService is not served yet";
  struct Case {
    std::string name;
    std::string path;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string open_failed = "Failed to load graph file: Failed to open graph file: ";
  // The two loads that succeed come first and end with three.bin. The failures after them must
  // leave it active, as the node lookup below still needs a graph.
  const Case cases[] = {
      {"manifest", dir_->file("routing.json"), grpc::StatusCode::OK, "Graph loaded: 4 nodes, 6 edges"},
      {"graph file", dir_->file("three.bin"), grpc::StatusCode::OK, "Graph loaded: 3 nodes, 4 edges"},
      {"missing", dir_->file("missing.bin"), grpc::StatusCode::INTERNAL, open_failed + dir_->file("missing.bin")},
      {"directory", dir_->path(), grpc::StatusCode::INTERNAL, open_failed + dir_->path()},
      {"named pipe", dir_->file("pipe.bin"), grpc::StatusCode::INTERNAL, open_failed + dir_->file("pipe.bin")},
  };
  for (const Case& c : cases) {
    ::routing::LoadGraphFileResponse reply;
    const grpc::Status status = load(c.path, reply);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.ok() ? reply.message() : status.error_message(), c.message) << c.name;
  }
  grpc::ClientContext context;
  with_deadline(context);
  ::routing::FindNodesByCoordinatesRequest request;
  // About 7.6 m east of node 1001. No radius is set, so the search uses 100 m, and the neighbours
  // at 111 m north and south stay out of reach.
  request.set_latitude(47.001);
  request.set_longitude(8.0001);
  ::routing::FindNodesResponse reply;
  ASSERT_TRUE(routing_stub()->FindNodesByCoordinates(&context, request, &reply).ok());
  ASSERT_EQ(reply.nodes_size(), 1);
  EXPECT_EQ(reply.nodes(0).node_id(), 1001);
  // 47.001 has no exact float form, so a comparison with the plain double would fail; the expected
  // value is rounded to float in the same way as the stored one.
  EXPECT_EQ(reply.nodes(0).latitude(), double(47.001f));
}

TEST_F(RoutingServicesBinaryTest, MethodsNotOfferedAndPathsThatNameNone) {
  if (!served("/routing.RoutingService/LoadArea")) GTEST_SKIP() << "routing.RoutingService is not served yet";
  auto channel = testing::loopback_channel(server_->port());
  const std::map<std::string, std::string> refused = {
      {"LoadArea",
       "LoadArea (PostgreSQL graph) is not available on this ostrane; load a binary graph via LoadGraphFile, "
       "ROUTING_MANIFEST, or --graph-file"},
      {"FindNodesByNode",
       "FindNodesByNode is not available without a DB-loaded routable graph; use coordinate-based routing on the "
       "binary graph"},
      {"EnsureNodesLoaded",
       "EnsureNodesLoaded is not available without PostgreSQL; routing uses the loaded binary graph only"},
      {"FindNodesByAddress",
       "FindNodesByAddress is not available without OSM/PostGIS; use SearchLocations or another geocoding source"},
      {"CalculateRoute",
       "CalculateRoute (node-id / PostgreSQL graph) is not available; use CalculateRouteByCoordinates or "
       "CalculateRouteV2"},
  };
  for (const auto& [method, text] : refused) {
    // These methods are refused before any argument counts, so an empty payload is enough.
    auto call = unary_call(*channel, "/routing.RoutingService/" + method, "");
    EXPECT_EQ(call.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << method;
    EXPECT_EQ(call.status.error_message(), text) << method;
  }
  // Paths match exactly: another letter case, a trailing slash or a method of the other service is
  // an unknown method, not a refusal like those above.
  for (const std::string path : {"/routing.RoutingService/loadarea", "/routing.RoutingService/LoadArea/",
                                 "/routing.RoutingService/SearchLocations", "/routing.SearchService/SearchLocations/"}) {
    auto call = unary_call(*channel, path, "");
    EXPECT_EQ(call.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
}

TEST_F(RoutingServicesBinaryTest, SearchLocations) {
  if (!served("/routing.SearchService/SearchLocations")) GTEST_SKIP() << "routing.SearchService is not served yet";
  auto stub = ::routing::SearchService::NewStub(testing::loopback_channel(server_->port()));
  {
    grpc::ClientContext context;
    with_deadline(context);
    ::routing::SearchLocationsRequest request;
    // Spaces around the query and its letter case do not matter, and part of the text is enough:
    // this finds "Ringstraße Nord" and leaves out "Markt".
    request.set_query(" ringstraße ");
    ::routing::SearchLocationsResponse reply;
    ASSERT_TRUE(stub->SearchLocations(&context, request, &reply).ok());
    ASSERT_EQ(reply.hits_size(), 1);
    EXPECT_EQ(reply.hits(0).id(), 7);
    EXPECT_EQ(reply.hits(0).code_a(), 3);
    EXPECT_EQ(reply.hits(0).code_b(), 4);
    EXPECT_EQ(reply.hits(0).code_c(), -1);
    EXPECT_EQ(reply.hits(0).text(), "Ringstraße Nord");
  }
  grpc::ClientContext context;
  with_deadline(context);
  ::routing::SearchLocationsRequest request;
  // Three characters as sent but one after trimming, so it falls under the minimum of two. The
  // length is checked on the trimmed query.
  request.set_query(" x ");
  ::routing::SearchLocationsResponse reply;
  const grpc::Status status = stub->SearchLocations(&context, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "query must be at least 2 chars");
}

// Chain graph: 1000 -> 1001 is 111 m with no speed value (35 km/h).
TEST_F(RoutingServicesBinaryTest, EstimateRouteTimesV2) {
  if (!served("/routing.RoutingService/LoadArea") || !served("/routing.RoutingRuntimeService/EstimateRouteTimesV2")) {
    GTEST_SKIP() << "routing.RoutingService or routing.RoutingRuntimeService is not served yet";
  }
  ::routing::LoadGraphFileResponse loaded;
  // Loads the graph again even though the server started with it, because another test may have
  // replaced it.
  ASSERT_TRUE(load(dir_->file("three.bin"), loaded).ok());
  auto stub = ::routing::RoutingRuntimeService::NewStub(testing::loopback_channel(server_->port()));
  struct Case {
    std::string name;
    std::vector<int64_t> ids;
    bool success;
    std::string message;
  };
  // The last two differ in what is missing: 5 is no node of the graph, while 1000 and 1002 both
  // exist but are not neighbours, and the route is not completed through 1001.
  const Case cases[] = {
      {"two edges", {1000, 1001, 1002}, true, "Drive stats along 3 nodes: 0.2 km, 1 min"},
      {"empty list", {}, false, "At least 2 route_node_ids required"},
      {"unknown id", {1000, 5}, false, "OSM node 5 not found on active routable graph"},
      {"no edge", {1000, 1002}, false, "No directed edge from OSM 1000 to 1002 on active graph"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext context;
    with_deadline(context);
    ::routing::EstimateRouteTimesV2Request request;
    for (int64_t id : c.ids) request.add_route_node_ids(id);
    ::routing::EstimateRouteTimesV2Response reply;
    // A route that cannot be estimated is still an OK call; the failure is told by success and
    // message in the reply.
    ASSERT_TRUE(stub->EstimateRouteTimesV2(&context, request, &reply).ok()) << c.name;
    EXPECT_EQ(reply.success(), c.success) << c.name;
    EXPECT_EQ(reply.message(), c.message) << c.name;
    if (c.success) {
      EXPECT_NEAR(reply.distance_km(), 222.0, 0.01) << c.name;
      // Per edge, 35 * 0.52 * 0.9 is 16.38 km/h or 4.55 m/s, so 111 m takes 24.40 s; adding 12
      // gives 36.40, and the two edges come to 72.79.
      EXPECT_NEAR(reply.duration_min(), 2 * (111.0 / (35 * 0.52 * 0.9 / 3.6) + 12), 1e-3) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrane
