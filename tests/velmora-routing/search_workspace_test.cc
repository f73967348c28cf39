#include "velmora-routing/search_workspace_pool.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/graph_shorthand.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"
#include "velmora-routing/search_workspace.h"

namespace velmora_routing {
namespace {

// A workspace that only claims a size, so that the pool's limits can be
// tested without the memory behind them.
struct ClaimedWorkspace {
  size_t bytes = 0;
  size_t memory_bytes() const { return bytes; }
};

WorkspaceLease<ClaimedWorkspace> take_claiming(size_t bytes) {
  WorkspaceLease<ClaimedWorkspace> w = take_workspace<ClaimedWorkspace>();
  w->bytes = bytes;
  return w;
}

TEST(SearchWorkspacePool, IdleBytesStayWithinTheCap) {
  trim_search_workspaces();
  take_claiming(idle_workspace_cap_bytes + 1).reset();
  EXPECT_EQ(idle_search_workspace_bytes(), 0u);
  const size_t half = idle_workspace_cap_bytes / 2 + 1;
  {
    auto a = take_claiming(half);
    auto b = take_claiming(half);
  }
  // The second one back would pass the cap: it is freed.
  EXPECT_EQ(idle_search_workspace_bytes(), half);
  // Taking the idle one takes its bytes off the count.
  auto again = take_workspace<ClaimedWorkspace>();
  EXPECT_EQ(again->bytes, half);
  EXPECT_EQ(idle_search_workspace_bytes(), 0u);
}

TEST(SearchWorkspacePool, TrimFreesIdleWorkspacesAndThoseInUse) {
  trim_search_workspaces();
  take_claiming(1000).reset();
  ASSERT_EQ(idle_search_workspace_bytes(), 1000u);

  auto in_use = take_workspace<ClaimedWorkspace>();  // the idle one
  take_claiming(500).reset();
  EXPECT_EQ(idle_search_workspace_bytes(), 500u);
  trim_search_workspaces();
  EXPECT_EQ(idle_search_workspace_bytes(), 0u);
  // Taken before the trim: freed when given back, not kept.
  in_use.reset();
  EXPECT_EQ(idle_search_workspace_bytes(), 0u);
  EXPECT_EQ(take_workspace<ClaimedWorkspace>()->bytes, 0u);
}

// The route searches give their real workspaces back to the same pool.
TEST(SearchWorkspacePool, RouteSearchesKeepTheirWorkspaceUntilATrim) {
  ostrane_test::TempDir dir;
  ostrane_test::GraphSpec spec;
  spec.nodes = {ostrane_test::node_at(42.5f, 1.5f, 1), ostrane_test::node_at(42.501f, 1.5f, 2)};
  spec.edges = {ostrane_test::edge_of(0, 1, 120), ostrane_test::edge_of(1, 0, 120)};
  const auto graph = ostrane_test::open_graph(dir, spec);
  ASSERT_TRUE(graph);

  trim_search_workspaces();
  const RouteSearchResult r = router::find_route_with_approach(
      *graph, 0, 1, CarProfile::car_short(), 100, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(idle_search_workspace_bytes(), 0u);
  trim_search_workspaces();
  EXPECT_EQ(idle_search_workspace_bytes(), 0u);
}

// Labels start unreached on fresh (zero) pages, and a label of an earlier
// search is unreached in the next one, also when the array has grown (its
// pages are replaced) in between.
TEST(LabelArray, EarlierSearchesLeaveNothingBehind) {
  LabelArray<2, true> labels;
  labels.begin(10);
  EXPECT_FALSE(labels.reached(0, 9));
  EXPECT_EQ(labels.cost(1, 9), unreached_cost);
  labels.reach(0, 3, 5.0, 2, 1.0);
  labels.close(0, 3);
  EXPECT_TRUE(labels.closed(0, 3));
  EXPECT_EQ(labels.cost(0, 3), 5.0);
  EXPECT_FALSE(labels.reached(1, 3));
  for (const size_t next : {size_t(10), size_t(1) << 20}) {
    SCOPED_TRACE(next);
    labels.begin(next);
    EXPECT_FALSE(labels.reached(0, 3));
    EXPECT_FALSE(labels.closed(0, 3));
    EXPECT_EQ(labels.parent(0, 3), invalid_node);
    EXPECT_FALSE(labels.reached(0, uint32_t(next - 1)));
    labels.set(0, 3, 7.0, 1);
    EXPECT_EQ(labels.cost(0, 3), 7.0);
  }
  EXPECT_GE(labels.memory_bytes(), (size_t(1) << 20) * 48);
}

}  // namespace
}  // namespace velmora_routing
