/*
 * Turns errors and bad graph indices into gRPC statuses and checks the code and text a client
 * would receive. Two tests build common::Error chains or route-finding errors, pass them to the
 * status helpers, and keep a LogCapture alive to see which calls also log. The third opens a
 * two-node graph from a temporary directory and hands lists of indices to require_indices. The
 * tests share no state.
 */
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
  // The text given last to context() is the outermost one, so the client is to see "Failed to load
  // graph: g.bin" after the prefix, while the cause "disk on fire" reaches only the log.
  const common::Error error = common::Error("disk on fire").context("Failed to load graph: g.bin");

  const grpc::Status in = internal("ostrane::test", error, "LoadGraphFile failed: ");
  EXPECT_EQ(in.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(in.error_message(), "LoadGraphFile failed: Failed to load graph: g.bin");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("disk on fire"), std::string::npos);  // the whole chain is logged

  EXPECT_EQ(invalid_argument("limit", "must be positive").error_message(), "limit: must be positive");
  EXPECT_EQ(invalid_argument("exact text").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The expected text is built from the error's own text(), so only the prefix and the code are
  // fixed here, not the wording for exhausted steps.
  const auto steps = route_find_error(velmora_routing::RouteFindError::steps_exhausted(5), "Route failed: ");
  EXPECT_EQ(steps.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(steps.error_message(), "Route failed: " + velmora_routing::RouteFindError::steps_exhausted(5).text());
}

TEST(ServiceStatusTest, AnErrorsKindChoosesItsCodeThroughEveryContext) {
  ostrane_test::LogCapture log;
  const struct {
    common::ErrorKind kind;
    grpc::StatusCode code;
  } cases[] = {
      {common::ErrorKind::internal, grpc::StatusCode::INTERNAL},
      {common::ErrorKind::invalid_argument, grpc::StatusCode::INVALID_ARGUMENT},
      {common::ErrorKind::failed_precondition, grpc::StatusCode::FAILED_PRECONDITION},
      {common::ErrorKind::not_found, grpc::StatusCode::NOT_FOUND},
      {common::ErrorKind::cancelled, grpc::StatusCode::CANCELLED},
      {common::ErrorKind::unavailable, grpc::StatusCode::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    // Two contexts lie over the root, so the kind has to survive both wraps, while of the three
    // texts only "outermost" may appear in the status.
    const common::Error error = common::Error::of_kind(c.kind, "root cause").context("outer").context("outermost");
    const grpc::Status status = status_of(error, "Call failed: ");
    EXPECT_EQ(status.error_code(), c.code) << int(c.kind);
    EXPECT_EQ(status.error_message(), "Call failed: outermost") << int(c.kind);
    EXPECT_EQ(status_of(error).error_message(), "outermost") << int(c.kind);
  }
  // An error made without a kind is a fault inside the server.
  EXPECT_EQ(status_of(common::Error("plain")).error_code(), grpc::StatusCode::INTERNAL);
  // status_of writes no line, unlike internal() when given a log target and an error. The check
  // covers only the calls above it.
  EXPECT_TRUE(log.lines().empty());  // handlers log what they need themselves

  // The named statuses for failures a handler detects itself.
  EXPECT_EQ(failed_precondition("a").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(not_found("b").error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(cancelled("c").error_code(), grpc::StatusCode::CANCELLED);
  const grpc::Status in = internal("d");
  EXPECT_EQ(in.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(in.error_message(), "d");
}

TEST(ServiceStatusTest, IndicesOutsideTheGraphAreRefusedBeforeAnyRead) {
  ostrane_test::TempDir dir;
  ostrane_test::GraphSpec spec;
  // Two nodes and one edge make 0 and 1 the valid node indices and 0 the only valid edge index.
  // The smallest refused index therefore equals the count: node 2 of 2, edge 1 of 1.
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
      // An index outside the graph is reported as INTERNAL, not as INVALID_ARGUMENT.
      EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL) << c.name;
      EXPECT_EQ(r.error().error_message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrane
