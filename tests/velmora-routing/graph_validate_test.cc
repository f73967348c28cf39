// Structurally broken files: rejected at open with a message naming what is
// wrong, or, for a broken embedded reverse adjacency, rebuilt.
#include <cmath>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "graph_test_support.h"

namespace velmora_routing {
namespace {

using test_support::GraphSpec;
using test_support::GraphTest;
using test_support::le_bytes;
using test_support::small_graph;
using velmora_routing::testing::BytePatch;
using velmora_routing::testing::GraphFileLayout;

// small_graph(7): 4 nodes with first_edge 0, 1, 2, 4; edges 0->1, 1->2,
// 2->0, 2->3; node records of 20 bytes, edge records of 32.
TEST_F(GraphTest, MalformedFilesAreRejected) {
  // This unpatched write only serves to learn the byte offsets. The layout is copied because each
  // later write() that succeeds overwrites layout_. The offsets stay valid for the cases below,
  // since they start from the same spec and patches replace bytes in place.
  write(small_graph(7));
  const GraphFileLayout l = layout_;
  // first_edge lies 8 bytes into its record, so that of node 2 is at node_records + 48. An edge's
  // target is the first field of its record.
  auto first_edge_at = [&](uint64_t n) { return l.node_records + 20 * n + 8; };
  auto target_at = [&](uint64_t e) { return l.edge_records + 32 * e; };
  struct Case {
    std::string name;
    std::vector<BytePatch> patches;
    std::string want;
  };
  // Each case breaks one value, so the message it must produce is fixed. Setting node 2's
  // first_edge to 0 gives 0, 1, 0, 4, a decrease at node 2. For the cell offsets, entry 1 is
  // raised to 5 and the smaller entry 2 after it is the one reported. The last cell offset sits
  // just before the cell list, hence cell_nodes - 4.
  const Case cases[] = {
      {"first node's first_edge", {{first_edge_at(0), le_bytes<uint32_t>(1)}},
       "first_edge of node 0 is 1, expected 0"},
      {"first_edge decreases", {{first_edge_at(2), le_bytes<uint32_t>(0)}},
       "first_edge decreases at node 2 (0 after 1)"},
      {"first_edge beyond the edges", {{first_edge_at(3), le_bytes<uint32_t>(5)}},
       "first_edge of node 3 is 5, beyond the edge count 4"},
      {"edge target", {{target_at(1), le_bytes<uint32_t>(4)}}, "edge 1 targets node 4, beyond the node count 4"},
      {"edge target far away", {{target_at(3), le_bytes<uint32_t>(0xFFFFFFFF)}},
       "edge 3 targets node 4294967295, beyond the node count 4"},
      {"cell offsets decrease", {{l.cell_offsets + 4, le_bytes<uint32_t>(5)}},
       "grid cell offset 2 decreases"},
      {"cell offsets end", {{l.cell_nodes - 4, le_bytes<uint32_t>(3)}}, "grid cell offsets end at 3"},
      {"cell list entry", {{l.cell_nodes + 8, le_bytes<uint32_t>(4)}},
       "cell list entry 2 is node 4, beyond the node count 4"},
      {"edges but no nodes", {{8, le_bytes<uint32_t>(0)}}, "4 edges but no nodes"},
      {"cell size 0", {{16, le_bytes<float>(0.0f)}}, "grid cell size 0 is not a positive finite number"},
      {"cell size negative", {{16, le_bytes<float>(-0.5f)}}, "grid cell size -0.5 is not a positive finite number"},
      {"cell size NaN", {{16, le_bytes<float>(std::nanf(""))}}, "grid cell size nan is not a positive finite number"},
      {"cell size infinite", {{16, le_bytes<float>(INFINITY)}}, "grid cell size inf is not a positive finite number"},
  };
  for (const Case& c : cases) {
    // A fresh spec per case keeps patches from piling up.
    GraphSpec spec = small_graph(7);
    spec.breakage.patches = c.patches;
    const std::string err = open_error(write(spec));
    EXPECT_THAT(err, ::testing::StartsWith("Graph file malformed: " + c.want)) << c.name;
    // open_error() clears the capture first, so this checks that a rejected open itself logs
    // nothing at INFO or above.
    EXPECT_TRUE(lines().empty()) << c.name;
  }
}

// An "RCSR" that passes the header checks but points outside the graph is
// not used; the graph opens with the reverse adjacency rebuilt.
TEST_F(GraphTest, OutOfRangeReverseSectionIsRebuilt) {
  write(small_graph(5));
  const GraphFileLayout l = layout_;
  // The row offsets start 12 bytes into the section. Four nodes need five of them at 4 bytes each,
  // and the (source, edge) pairs follow.
  const uint64_t rows = l.reverse_csr + 12;
  const uint64_t entries = rows + 4 * 5;
  struct Case {
    std::string name;
    BytePatch patch;
  };
  // The intact rows are 0, 1, 2, 3, 4, and valid sources and edges are 0 to 3. Row 2 set to 0
  // falls below row 1, and row 1 set to 9 exceeds the 4 edges.
  const Case cases[] = {
      {"entry source", {entries, le_bytes<uint32_t>(4)}},
      {"entry edge", {entries + 4, le_bytes<uint32_t>(4)}},
      {"rows decrease", {rows + 8, le_bytes<uint32_t>(0)}},
      {"row beyond the edges", {rows + 4, le_bytes<uint32_t>(9)}},
  };
  for (const Case& c : cases) {
    GraphSpec spec = small_graph(5);
    spec.breakage.patches = {c.patch};
    auto g = open_ok(write(spec));
    ASSERT_TRUE(g) << c.name;
    EXPECT_FALSE(g->reverse_adjacency_in_file()) << c.name;
    // Only the reverse adjacency is dropped; the main component still comes from the file.
    EXPECT_TRUE(g->main_component_in_file()) << c.name;
    ASSERT_GE(lines().size(), 2u);
    EXPECT_EQ(lines()[1], fmt::format("WARN V4+ graph: embedded reverse CSR at offset {} invalid; "
                                      "rebuilding from forward CSR",
                                      l.reverse_csr))
        << c.name;
    // Entry 0, which the first two cases corrupt, belongs to node 0. Its only in-edge is edge 2
    // from node 2, so a patched 4 would show up here.
    ASSERT_EQ(g->in_edges(0).size(), 1u);
    EXPECT_EQ(g->in_edges(0)[0], (InEdge{2, 2}));
  }
}

// Offsets in the header that only 128-bit arithmetic keeps from wrapping.
TEST_F(GraphTest, HugeHeaderValuesDoNotWrap) {
  struct Case {
    std::string name;
    std::function<void(GraphSpec&)> change;
    std::string want_prefix;  // "" = opens
  };
  // A grid of (2^32 - 1)^2 cells at 4 bytes each exceeds 64 bits. The offsets 2^64 - 3 and 2^64 -
  // 6 would wrap to small values once a few bytes are added, yet these files must still open.
  const std::vector<Case> cases = {
      {"huge counts", [](GraphSpec& g) {
         g.breakage.header_node_count = 0xFFFFFFFF;
         g.breakage.header_edge_count = 0xFFFFFFFF;
       }, "Graph file truncated: "},
      {"huge grid", [](GraphSpec& g) {
         g.breakage.patches = {{28, le_bytes<uint32_t>(0xFFFFFFFF)}, {32, le_bytes<uint32_t>(0xFFFFFFFF)}};
       }, "Graph file truncated: "},
      {"payload offset near 2^64", [](GraphSpec& g) {
         g.breakage.restriction_payload_offset = ~uint64_t(0) - 2;
       }, ""},
      {"RCSR offset near 2^64", [](GraphSpec& g) { g.breakage.reverse_csr_offset = ~uint64_t(0) - 5; }, ""},
  };
  for (const Case& c : cases) {
    GraphSpec spec = small_graph(7);
    spec.string_pools[0] = std::vector<std::string>{"a"};
    c.change(spec);
    const std::string err = open_error(write(spec));
    // An empty prefix would match any error, so the cases that must open compare for equality with
    // the "" that open_error() returns on success.
    if (c.want_prefix.empty()) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_THAT(err, ::testing::StartsWith(c.want_prefix)) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora_routing
