#include "ostrane/base/service_status.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/graph_shorthand.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/router.h"

namespace ostrane {
namespace {

TEST(ServiceStatusTest, ErrorsBecomeStatusesWithTheOutermostText) {
  ostrane_test::LogCapture log("ostrane::test");
  const common::Error error = common::Error("disk on fire").context("Failed to load graph: g.bin");

  const grpc::Status in = internal("ostrane::test", error, "LoadGraphFile failed: ");
  EXPECT_EQ(in.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(in.error_message(), "LoadGraphFile failed: Failed to load graph: g.bin");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("disk on fire"), std::string::npos);  // the whole chain is logged

  EXPECT_EQ(invalid_argument("limit", "must be positive").error_message(), "limit: must be positive");
  EXPECT_EQ(invalid_argument("exact text").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  const auto steps = route_find_error(velmora_routing::RouteFindError::steps_exhausted(5), "Route failed: ");
  EXPECT_EQ(steps.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(steps.error_message(), "Route failed: " + velmora_routing::RouteFindError::steps_exhausted(5).text());
}

TEST(ServiceStatusTest, IndicesOutsideTheGraphAreRefusedBeforeAnyRead) {
  ostrane_test::TempDir dir;
  ostrane_test::GraphSpec spec;
  spec.nodes = {ostrane_test::node_at(42.5f, 1.5f, 1), ostrane_test::node_at(42.5f, 1.51f, 2)};
  spec.edges = {ostrane_test::edge_of(0, 1)};
  const auto graph = ostrane_test::open_graph(dir, spec);
  ASSERT_NE(graph, nullptr);

  struct Case {
    const char* name;
    std::vector<uint32_t> nodes, edges;
    std::string want;  // empty: accepted
  } cases[] = {
      {"inside", {0, 1}, {0}, ""},
      {"node past the end", {0, 2}, {}, "route names node 2 but the graph has 2 nodes"},
      {"edge past the end", {1}, {1}, "route names edge 1 but the graph has 1 edges"},
      {"huge node", {0xFFFFFFFFu}, {}, "route names node 4294967295 but the graph has 2 nodes"},
  };
  for (const Case& c : cases) {
    auto r = require_indices(*graph, c.nodes, c.edges);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL) << c.name;
      EXPECT_EQ(r.error().error_message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrane
