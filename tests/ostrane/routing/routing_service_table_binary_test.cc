// routing.RoutingService through the real binary: every method of the
// service's descriptor answers with its own handler (never the
// unknown-method answer) and a reply of its descriptor's type, and the map
// layers read a partition without making it the active graph.
#include <map>
#include <memory>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "proto/routing.grpc.pb.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

using routing::test_support::write_chain_graph;
using routing_store::testing::write_text_file;

// Methods whose handlers have not landed yet: they still get the
// unknown-method answer. Remove a method here when it is served.
const std::set<std::string> not_yet_answering = {};

// gtest builds a new fixture for each test, so each test gets its own server process in which P
// has not been read yet. A test can therefore check what the first read of P changes, whatever ran
// before it.
class RoutingServiceTableBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The graphs and the manifest have to be on disk before the server starts, because it is
    // handed the manifest through its environment. The coarse chain starts at (40, 3), far from
    // P's box, while P's five nodes run from latitude 47.000 to 47.004 inside it.
    write_chain_graph(dir_.file("coarse.bin"), 4, 40.0f, 3.0f);
    write_chain_graph(dir_.file("p.bin"), 5, 47.0f, 8.0f);
    ASSERT_TRUE(write_text_file(dir_.file("routing.json"),
                                routing_store::testing::routing_manifest_json(routing_store::testing::make_routing_manifest(
                                    "coarse.bin", {routing_store::testing::make_partition("P", "p.bin", 46.9, 7.9,
                                                                                          47.1, 8.1)})))
                    .ok());
    server_ = std::make_unique<testing::ServerProcess>(
        std::map<std::string, std::string>{{"ROUTING_MANIFEST", dir_.file("routing.json")}});
    ASSERT_TRUE(server_->wait_ready()) << server_->stdout_text() << server_->stderr_text();
    channel_ = testing::loopback_channel(server_->port());
  }

  ::routing::GetRoutingFinePartitionOverlaysResponse overlays() {
    auto stub = ::routing::RoutingService::NewStub(channel_);
    grpc::ClientContext context;
    ::routing::GetRoutingFinePartitionOverlaysResponse reply;
    // EXPECT rather than ASSERT, since a fatal assertion cannot leave a function that returns a
    // value. After a failed call the reply has no overlays, and the caller's ASSERT on
    // overlays_size() stops the test.
    EXPECT_TRUE(stub->GetRoutingFinePartitionOverlays(&context, {}, &reply).ok());
    return reply;
  }

  // Members are destroyed in reverse order: the channel and the server go before the directory
  // that holds the server's files.
  ostrane_test::TempDir dir_;
  std::unique_ptr<testing::ServerProcess> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Walks the generated descriptor and calls each method by its wire path. An empty payload decodes
// to default values, so FindNodesByCoordinates looks up (0, 0), far from the coarse chain and
// outside P, and still answers OK.
TEST_F(RoutingServiceTableBinaryTest, EveryMethodOfTheDescriptorAnswers) {
  // What each method answers to an empty request on this server.
  const std::map<std::string, grpc::StatusCode> answers = {
      {"LoadArea", grpc::StatusCode::FAILED_PRECONDITION},
      {"LoadGraphFile", grpc::StatusCode::INTERNAL},  // no path: the file does not open
      {"FindNodesByAddress", grpc::StatusCode::FAILED_PRECONDITION},
      {"FindNodesByNode", grpc::StatusCode::FAILED_PRECONDITION},
      {"FindNodesByCoordinates", grpc::StatusCode::OK},
      {"CalculateRoute", grpc::StatusCode::FAILED_PRECONDITION},
      {"CalculateRouteByCoordinates", grpc::StatusCode::INVALID_ARGUMENT},  // no waypoints
      {"CalculateEvRoute", grpc::StatusCode::INVALID_ARGUMENT},
      {"EnsureNodesLoaded", grpc::StatusCode::FAILED_PRECONDITION},
      {"GetRoadSegments", grpc::StatusCode::OK},
      {"GetChargingStationsInBox", grpc::StatusCode::OK},
      {"GetRoutingFinePartitionOverlays", grpc::StatusCode::OK},
  };
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("routing.RoutingService");
  ASSERT_NE(service, nullptr);
  // Pins the count: a method added to the proto fails here first, and once the number is raised
  // the lookup in the loop asks for its expected answer.
  ASSERT_EQ(service->method_count(), 12);
  for (int m = 0; m < service->method_count(); ++m) {
    const google::protobuf::MethodDescriptor* method = service->method(m);
    const std::string path = "/routing.RoutingService/" + method->name();
    const testing::CallResult call = testing::unary_call(*channel_, path, "");
    if (not_yet_answering.count(method->name())) {
      EXPECT_EQ(call.status.error_code(), grpc::StatusCode::UNIMPLEMENTED)
          << path << " is served now: remove it from not_yet_answering";
      continue;
    }
    // Has to come before at(), which throws for a missing key; this way the failure names the
    // path.
    ASSERT_TRUE(answers.count(method->name())) << path << " has no expected answer";
    EXPECT_EQ(call.status.error_code(), answers.at(method->name())) << path << ": " << call.status.error_message();
    if (call.status.ok()) {
      ASSERT_EQ(call.messages.size(), 1u) << path;
      // The reply type is known only at run time, so the message is built from the descriptor. The
      // prototype belongs to the factory, but what New() returns belongs to the caller.
      std::unique_ptr<google::protobuf::Message> reply(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->output_type())->New());
      EXPECT_TRUE(reply->ParseFromString(call.messages[0])) << path;
    }
  }
}

TEST_F(RoutingServiceTableBinaryTest, RoadSegmentsReadThePartitionWithoutActivatingIt) {
  auto before = overlays();
  ASSERT_EQ(before.overlays_size(), 1);
  EXPECT_EQ(before.overlays(0).id(), "P");
  EXPECT_FALSE(before.overlays(0).loaded());
  EXPECT_FALSE(before.overlays(0).active());

  auto stub = ::routing::RoutingService::NewStub(channel_);
  grpc::ClientContext context;
  ::routing::GetRoadSegmentsRequest request;
  // The box spans 0.02 degrees around (47.0, 8.0): it holds the whole chain, up to 47.004, and
  // lies inside P's box.
  request.set_min_longitude(7.99);
  request.set_min_latitude(46.99);
  request.set_max_longitude(8.01);
  request.set_max_latitude(47.01);
  request.set_zoom_level(15);
  ::routing::GetRoadSegmentsResponse reply;
  ASSERT_TRUE(stub->GetRoadSegments(&context, request, &reply).ok());
  // The chain of five nodes: four two-way streets, one segment each.
  EXPECT_EQ(reply.segments_size(), 4);

  // A second snapshot: loaded has turned true because the segments came from P's graph, while
  // active is as before.
  auto after = overlays();
  ASSERT_EQ(after.overlays_size(), 1);
  EXPECT_TRUE(after.overlays(0).loaded());
  EXPECT_FALSE(after.overlays(0).active());
}

}  // namespace
}  // namespace ostrane
