// routing.RoutingRuntimeService in-process: EstimateRouteTimesV2 on a small
// graph with known drive times, its own refusal and the model's failure
// texts, all in the reply with 0 m and 0 s.
#include "ostrane/routing/routing_runtime_service.h"

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "tests/ostrane/routing/runtime_state_fixture.h"
#include "tests/support/graph_shorthand.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

using ostrane_test::edge_of;
using ostrane_test::node_at;

// An edge of `length_m` with the speed byte `speed_kmh`.
ostrane_test::EdgeSpec timed_edge(uint32_t source, uint32_t target, float length_m, uint8_t speed_kmh) {
  ostrane_test::EdgeSpec e = edge_of(source, target, length_m);
  // A speed byte of 0 goes in as it is; the estimate for such an edge is the one for 35 km/h, as
  // the first test checks on edge 10 to 11.
  e.maxspeed_kmh = speed_kmh;
  return e;
}

// Each test starts with an empty runtime state and calls load_graph itself if it needs a graph, so
// the refusal without a graph can be tested too.
class RoutingRuntimeServiceTest : public ::testing::Test {
 protected:

  // OSM ids 10 to 13 joined as drawn, one strongly connected component;
  // 14 has no edges.
  //
  //   10 --100 m, speed 0--> 11 --80 m, 80 km/h--> 12 --30 m, 30 km/h--> 13      14
  //   10 <--250 m, 100 km/h-- 11 <--80 m, 80 km/h-- 12
  //   10 <--------------------50 m, 50 km/h---------------------------- 13
  void load_graph() {
    ostrane_test::GraphSpec spec;
    // Edges name nodes by index and requests name them by OSM id: index i has id 10 + i, so
    // timed_edge(2, 3, ...) is the edge from 12 to 13.
    for (int64_t i = 0; i < 5; ++i) spec.nodes.push_back(node_at(47.0f + 0.001f * float(i), 8.0f, 10 + i));
    spec.edges = {timed_edge(0, 1, 100, 0), timed_edge(1, 0, 250, 100), timed_edge(1, 2, 80, 80),
                  timed_edge(2, 1, 80, 80), timed_edge(2, 3, 30, 30), timed_edge(3, 0, 50, 50)};
    // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void.
    auto written = velmora_routing::testing::write_graph_file(dir_.file("g.bin"), spec);
    ASSERT_TRUE(written.ok()) << written.error().debug();
    auto loaded = rt_.block_on(state_.graph_manager->load_mapped_graph(dir_.file("g.bin")));
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  }

  ::routing::EstimateRouteTimesV2Response estimate(const std::vector<int64_t>& ids) {
    ::routing::EstimateRouteTimesV2Request request;
    // Ids go in with their order and repeats kept, because both change the reply.
    for (int64_t id : ids) request.add_route_node_ids(id);
    auto outcome = rt_.block_on(service_.estimate_route_times_v2(std::move(request)));
    // EXPECT_TRUE is used because this function returns a value; on a failed outcome the caller
    // gets a default reply and its own checks still run.
    EXPECT_TRUE(outcome.ok()) << "never a status";
    return outcome.ok() ? *outcome : ::routing::EstimateRouteTimesV2Response();
  }

  runtime::Runtime rt_{2};
  ostrane_test::TempDir dir_{"routing_runtime_service"};
  // service_ is built from state_, so state_ must be declared before it. Members are destroyed in
  // reverse order, so the directory with the graph file outlives both.
  RuntimeState state_ = test_support::empty_runtime_state();
  RoutingRuntimeServiceImpl service_{state_};
};

TEST_F(RoutingRuntimeServiceTest, EstimatesAlongTheDirectedEdges) {
  load_graph();
  // Per edge: L / (v x f_v x f_L / 3.6) + p.
  const double e10_11 = 100.0 / (35 * 0.52 * 0.9 / 3.6) + 12;
  // 100 x 0.85 / 3.6 is 23.611 m/s, so 250 m take 10.588 s, and 3 s are added: 13.588 s.
  const double e11_10 = 250.0 / (100 * 0.85 * 1.0 / 3.6) + 3;
  // 80 x 0.78 x 0.8 / 3.6 is 13.867 m/s: 5.769 s plus 5 s gives 10.769 s.
  const double e11_12 = 80.0 / (80 * 0.78 * 0.8 / 3.6) + 5;
  // 30 x 0.52 x 0.7 / 3.6 is 3.033 m/s: 9.890 s plus 12 s gives 21.890 s. With the edge before it
  // that is 32.659 s, printed as 1 min.
  const double e12_13 = 30.0 / (30 * 0.52 * 0.7 / 3.6) + 12;
  struct Case {
    std::string name;
    std::vector<int64_t> ids;
    double metres;
    double seconds;
    std::string message;
  };
  const Case cases[] = {
      {"same node twice", {10, 10}, 0, 0, "Drive stats along 2 nodes: 0.0 km, 0 min"},
      {"speed 0 counts as 35 km/h", {10, 11}, 100, e10_11, "Drive stats along 2 nodes: 0.1 km, 1 min"},
      // 0.35 km lies just below its decimal and prints 0.3.
      {"there and back", {10, 11, 10}, 350, e10_11 + e11_10, "Drive stats along 3 nodes: 0.3 km, 1 min"},
      {"consecutive repeat counted in the text", {10, 10, 11}, 100, e10_11,
       "Drive stats along 3 nodes: 0.1 km, 1 min"},
      {"thresholds take the higher row", {11, 12, 13}, 110, e11_12 + e12_13,
       "Drive stats along 3 nodes: 0.1 km, 1 min"},
  };
  for (const Case& c : cases) {
    const auto reply = estimate(c.ids);
    EXPECT_TRUE(reply.success()) << c.name << ": " << reply.message();
    EXPECT_EQ(reply.message(), c.message) << c.name;
    // The field distance_km is compared with metres and duration_min with seconds, such as 350 and
    // 47.566 for the way there and back. Only the message text is in km and min.
    EXPECT_NEAR(reply.distance_km(), c.metres, 1e-3) << c.name;
    EXPECT_NEAR(reply.duration_min(), c.seconds, 1e-9) << c.name;
  }
  // These two pin the formulas above to numbers worked by hand: 100 m at 4.55 m/s is 21.978 s,
  // plus 12 s.
  EXPECT_NEAR(e10_11, 33.978, 1e-3);
  EXPECT_NEAR(e11_10, 13.588, 1e-3);
}

TEST_F(RoutingRuntimeServiceTest, FailuresAreRepliesWithTheirTexts) {
  struct Case {
    std::string name;
    bool graph;
    std::vector<int64_t> ids;
    std::string message;
  };
  // The empty list is refused for its length although no graph is loaded either, so the length is
  // checked first. Node 14 is in the file but gets the same text as an unknown id. Nodes 10 and 12
  // are joined through 11, yet the pair fails: consecutive ids need an edge of their own.
  const Case cases[] = {
      {"empty list", false, {}, "At least 2 route_node_ids required"},
      {"no graph", false, {10, 11}, "No binary graph loaded. Call LoadGraphFile first."},
      {"one id", true, {10}, "At least 2 route_node_ids required"},
      {"unknown id", true, {10, -99}, "OSM node -99 not found on active routable graph"},
      {"node without edges", true, {10, 14}, "OSM node 14 not found on active routable graph"},
      {"only the opposite direction", true, {13, 12}, "No directed edge from OSM 13 to 12 on active graph"},
      {"no edge at all", true, {10, 12}, "No directed edge from OSM 10 to 12 on active graph"},
  };
  // Cases without a graph come first.
  for (const Case& c : cases) {
    // The graph is loaded once, at the first case that needs it, and stays for the rest.
    if (c.graph && !rt_.block_on(state_.graph_manager->has_mapped_graph())) load_graph();
    const auto reply = estimate(c.ids);
    EXPECT_FALSE(reply.success()) << c.name;
    EXPECT_EQ(reply.message(), c.message) << c.name;
    EXPECT_EQ(reply.distance_km(), 0.0) << c.name;
    EXPECT_EQ(reply.duration_min(), 0.0) << c.name;
  }
}

}  // namespace
}  // namespace ostrane
