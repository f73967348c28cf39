// The graph file as the reader sees it: header errors, versions, edge
// decoding, the restriction payload, the optional sections and the exact
// log lines of open.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "graph_test_support.h"

namespace velmora_routing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::edge_of;
using test_support::GraphSpec;
using test_support::GraphTest;
using test_support::le_bytes;
using test_support::node_at;
using test_support::small_graph;
using velmora_routing::testing::EdgeSpec;

// Builds a bare 64-byte header: four magic bytes, the version at offset 4 in the host's byte
// order, and zeros for everything else, so all counts read as 0. `magic` must have at least four
// characters, because memcpy takes four without looking for the end of the string.
std::vector<uint8_t> header(const char* magic, uint32_t version) {
  std::vector<uint8_t> h(64, 0);
  std::memcpy(h.data(), magic, 4);
  std::memcpy(h.data() + 4, &version, 4);
  return h;
}

// Each bad file must fail with its exact message. The files differ from a readable header by as
// little as possible, so that each one reaches a particular check of the reader.
TEST_F(GraphTest, HeaderErrors) {
  GraphSpec truncated = small_graph(2);
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  };
  std::vector<uint8_t> short_file = header("VLMR", 1);
  short_file.pop_back();
  GraphSpec base = small_graph(3);
  write(base, "full.bin");
  // The cut position comes from the layout that the write of full.bin left in layout_, so that
  // write has to come first. One byte less than the base data is the closest miss.
  truncated.breakage.truncate_to = layout_.base_file_end - 1;
  const std::string truncated_path = write(truncated, "truncated.bin");
  std::filesystem::create_directory(path("dir.bin"));
  // A FIFO with no writer would block a plain read-only open, so a reader that doesn't guard
  // against special files hangs here instead of failing the comparison. A directory can be opened
  // read-only on Linux, so it too needs more than a successful open call to be refused.
  ASSERT_EQ(::mkfifo(path("fifo.bin").c_str(), 0600), 0);

  // Even with all counts at 0 the base data takes 4 bytes behind the header, hence 64 + 4 = 68 in
  // the third case. The magic is reported as byte values: 'X' is 88. Versions 0 and 8 are the
  // nearest values on either side of the accepted range.
  const Case cases[] = {
      {"empty", write_bytes({}, "empty.bin"), "Graph file too small for header (0 bytes)"},
      {"63 bytes", write_bytes(short_file, "63.bin"), "Graph file too small for header (63 bytes)"},
      {"64 bytes, all counts 0", write_bytes(header("VLMR", 1), "64.bin"),
       "Graph file truncated: 64 bytes, expected at least 68"},
      {"bad magic", write_bytes(header("XXXX", 1), "magic.bin"), "Invalid magic bytes: [88, 88, 88, 88]"},
      {"version 0", write_bytes(header("VLMR", 0), "v0.bin"),
       "Unsupported graph format version: 0 (expected 1\u20137)"},
      {"version 8", write_bytes(header("VLMR", 8), "v8.bin"),
       "Unsupported graph format version: 8 (expected 1\u20137)"},
      {"one byte short", truncated_path,
       fmt::format("Graph file truncated: {} bytes, expected at least {}", layout_.base_file_end - 1,
                   layout_.base_file_end)},
      {"missing", path("missing.bin"), "Failed to open graph file: " + path("missing.bin")},
      {"directory", path("dir.bin"), "Failed to open graph file: " + path("dir.bin")},
      {"fifo", path("fifo.bin"), "Failed to open graph file: " + path("fifo.bin")},
  };
  for (const Case& c : cases) {
    // A failed open reports through its returned error alone; the next check makes sure that
    // nothing was logged as well.
    EXPECT_EQ(open_error(c.file), c.want) << c.name;
    EXPECT_TRUE(lines().empty()) << c.name;
  }
  // The outer message names just the path, as the table above shows. The operating system's reason
  // is kept underneath as the root cause and has to survive the wrapping.
  auto missing = MappedGraph::open(path("missing.bin"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().root_cause(), HasSubstr("No such file or directory"));
}

// Writes the same four nodes and four edges in each version from 1 to 7 and expects the same graph
// back. What a version doesn't store must read as zero, empty or absent, and must not shift the
// fields around it.
TEST_F(GraphTest, EveryVersionReadsTheSameGraph) {
  for (uint32_t v = 1; v <= 7; ++v) {
    GraphSpec spec = small_graph(v);
    spec.nodes[1].node_extra[0] = 11;
    spec.nodes[1].node_extra[1] = 12;
    spec.edges[1].edge_extra[0] = 21;
    spec.edges[1].edge_extra[3] = 24;
    spec.edges[1].edge_extra_byte = 25;
    // Optional content is added only from the version that can hold it: restrictions from 3,
    // string pools from 6. The edge extras are set for every version, and the checks below expect
    // 0 from versions that don't carry them.
    if (v >= 3) spec.restriction_pairs = {{1, 2}};
    if (v >= 6) spec.string_pools[0] = std::vector<std::string>{"a", "bc"};
    auto g = open_ok(write(spec, fmt::format("v{}.bin", v)));
    ASSERT_TRUE(g) << v;
    EXPECT_EQ(g->version(), v);
    EXPECT_EQ(g->node_count(), 4u);
    EXPECT_EQ(g->edge_count(), 4u);
    EXPECT_EQ(g->node_osm_id(3), 103);
    EXPECT_FLOAT_EQ(g->node_lat_deg(2), 42.51f);
    EXPECT_FLOAT_EQ(g->node_lon_deg(1), 1.51f);
    // Edges are numbered by source node, so node 2 owns edges 2 and 3 (2 -> 0 and 2 -> 3). Node 3
    // has no out-edges and must give an empty range, although it is the last node.
    EXPECT_EQ(g->out_edges(2).first, 2u);
    EXPECT_EQ(g->out_edges(2).size(), 2u);
    EXPECT_EQ(g->out_edges(3).size(), 0u);
    const GraphEdge e = g->edge(1);
    EXPECT_EQ(e.target, 2u);
    // The extras arrive in two steps: edge_extra_a is read from version 6 on, edge_extra_d and
    // edge_extra_byte from version 7 on. In version 6, edge 1 therefore gives 21, 0 and 0.
    EXPECT_EQ(e.edge_extra_a, v >= 6 ? 21u : 0u) << v;
    EXPECT_EQ(e.edge_extra_d, v >= 7 ? 24u : 0u) << v;
    EXPECT_EQ(e.edge_extra_byte, v >= 7 ? 25 : 0) << v;
    EXPECT_EQ(g->reverse_adjacency_in_file(), v >= 4) << v;
    EXPECT_EQ(g->main_component_in_file(), v >= 5) << v;
    EXPECT_EQ(g->restriction_pairs().size(), v >= 3 ? 1u : 0u) << v;
    const StringPoolLocation& tref = g->string_pool(StringPoolId::tref);
    EXPECT_EQ(tref.present, v >= 6) << v;
    if (tref.present) {
      EXPECT_EQ(tref.string_count, 2u);
      // The offset table starts 8 bytes into the pool. Two strings need three 4-byte offsets, one
      // more than there are strings, so the text follows 12 bytes later.
      EXPECT_EQ(tref.offsets_offset, layout_.pools[0] + 8);
      EXPECT_EQ(tref.text_offset, layout_.pools[0] + 8 + 12);
    }
    // 0 -> 1 -> 2 -> 0 is the main component; 3 only has an in-edge.
    EXPECT_EQ(g->main_component_size(), 3u) << v;
    EXPECT_FALSE(g->in_main_component(3)) << v;
    ASSERT_EQ(g->in_edges(0).size(), 1u);
    // The one edge into node 0 is edge 2, which comes from node 2. The same entry is expected
    // whether the reverse adjacency was read from the file (version 4 on) or built at open.
    EXPECT_EQ(g->in_edges(0)[0], (InEdge{2, 2}));
  }
}

// Packs one special case into each of nine parallel edges and reads them back in versions 1 and 2,
// which differ in how they treat the length of an edge with elevation.
TEST_F(GraphTest, EdgeDecoding) {
  GraphSpec spec;
  spec.nodes = {node_at(10, 10, 1), node_at(10.001f, 10, 2)};
  // The table starts with this one entry, and the 7,000 m edge appends a second when the file is
  // written. That makes indices 0 and 1 valid and 2 the first invalid one.
  spec.long_lengths_m = {1234.5f};
  std::vector<EdgeSpec> edges(9, edge_of(0, 1));
  // 0: elevation 10 m -> 50 m over 30 m: three-dimensional in version 1 only.
  edges[0].length_m = 30;
  // The climb is 50 - 10 = 40 m over 30 m, so the three-dimensional length is sqrt(30² + 40²) = 50
  // m. Version 2 keeps the stored 30 m.
  edges[0].has_elevation = true;
  edges[0].elevation_start_m = 10;
  edges[0].elevation_end_m = 50;
  // 1: long-length index equal to L (2 entries after the automatic one): 0 m.
  edges[1].raw_length_dm = 2;
  // Bit 4 makes the reader take the raw length as an index into the long-length table instead of
  // as decimetres. Without it this edge would be 2 dm long rather than 0 m.
  edges[1].raw_flags = 1u << 4;
  // 2: the largest plain length.
  edges[2].raw_length_dm = 65535;
  // 3: a long edge goes to the table automatically (index 1).
  edges[3].length_m = 7000;
  // 4: explicit table entry 0; class 14 and country 0 mean none.
  edges[4].long_length_index = 0;
  edges[4].highway_code = 14;
  edges[4].country_code = 0;
  // 5: the last class and the last country; country 47 is none (edge 6).
  edges[5].highway_code = 13;
  edges[5].country_code = 46;
  // Class 0 is a real class, "motorway", whereas country 0 means none. The two codes can't share
  // one test for zero.
  edges[6].highway_code = 0;
  edges[6].country_code = 47;
  // 7: every flag, access class 7, speed and elevations.
  edges[7].toll = edges[7].flag_bit1 = edges[7].flag_bit2 = true;
  edges[7].access = 7;
  edges[7].maxspeed_kmh = 130;
  // The start elevation is set while has_elevation stays unset. The stored value must still come
  // back, and the flag must stay false. 6553.5 m is 65535 tenths of a metre.
  edges[7].elevation_start_m = 6553.5f;
  edges[7].country_code = 38;
  // Overrides the whole flag word, so every flag of this edge must read false and its access class
  // 0.
  edges[8].raw_flags = 0;
  spec.edges = edges;

  for (uint32_t v : {1u, 2u}) {
    spec.version = v;
    auto g = open_ok(write(spec, fmt::format("v{}.bin", v)));
    ASSERT_TRUE(g);
    // One entry was given explicitly and one was added for edge 3. Edge 1 relies on this count:
    // its index 2 must lie just past the end.
    EXPECT_EQ(g->long_length_count(), 2u);
    EXPECT_FLOAT_EQ(g->edge(0).length_m, v == 1 ? 50.0f : 30.0f) << v;
    EXPECT_FLOAT_EQ(g->edge(0).elevation_end_m, 50.0f);
    EXPECT_TRUE(g->edge(0).has_elevation);
    EXPECT_EQ(g->edge(1).length_m, 0.0f);
    EXPECT_EQ(g->edge(2).length_m, 6553.5f);
    EXPECT_EQ(g->edge(3).length_m, 7000.0f);
    EXPECT_EQ(g->edge(4).length_m, 1234.5f);
    EXPECT_EQ(g->edge(4).highway, std::nullopt);
    EXPECT_EQ(g->edge(4).highway_code, no_road_class);
    EXPECT_EQ(g->edge(4).country, std::nullopt);
    EXPECT_EQ(g->edge(5).highway, "living_street");
    EXPECT_EQ(g->edge(5).country, "TR");
    EXPECT_EQ(g->edge(6).highway, "motorway");
    EXPECT_EQ(g->edge(6).country, std::nullopt);
    const GraphEdge e7 = g->edge(7);
    EXPECT_TRUE(e7.toll && e7.flag_bit1 && e7.flag_bit2);
    EXPECT_FALSE(e7.has_elevation);
    EXPECT_EQ(e7.access, 7);
    EXPECT_EQ(e7.maxspeed_kmh, 130);
    EXPECT_EQ(e7.elevation_start_m, 6553.5f);
    EXPECT_EQ(e7.country, "AD");
    EXPECT_EQ(e7.highway, "residential");
    const GraphEdge e8 = g->edge(8);
    EXPECT_FALSE(e8.toll || e8.flag_bit1 || e8.flag_bit2 || e8.has_elevation);
    EXPECT_EQ(e8.access, 0);
  }
}

// The restriction payload of a version 3 file: every warning, and what stays
// loaded. A payload of one pair (0, 1) and one triple (1, 2, 3).
TEST_F(GraphTest, RestrictionPayload) {
  GraphSpec base = small_graph(3);
  base.restriction_pairs = {{0, 1}};
  base.osm_triples = {{1, 2, 3}};
  // This file is written only to learn the offsets, which the cases then use in their breakages
  // and in the expected messages. They hold for every case because all of them start from the same
  // base graph.
  write(base, "probe.bin");
  // The payload is a 4-byte pair count, 8 bytes per pair, a 4-byte triple count and 24 bytes per
  // triple. With one pair the triples start at payload + 4 + 8 + 4, the +16 in the last case.
  const uint64_t payload = layout_.base_file_end;
  const uint64_t length = layout_.file_length;
  const std::string p0 = "V3 graph " + path("g.bin") + ": ";

  struct Case {
    std::string name;
    std::function<void(GraphSpec&)> breakage;
    size_t want_pairs;
    size_t want_triples;
    std::vector<std::string> want_warnings;
  };
  const std::vector<Case> cases = {
      {"valid", [](GraphSpec&) {}, 1, 1, {}},
      {"offset at the file's end",
       [&](GraphSpec& g) { g.breakage.restriction_payload_offset = length; }, 0, 0,
       {fmt::format("WARN {}restriction_payload_offset {} invalid (base_file_end={}, len={}); header "
                    "lists 1 pairs + 1 triples \u2014 turn restrictions were NOT loaded (routing "
                    "behaves like unrestricted)",
                    p0, length, payload, length)}},
      {"offset inside the base data",
       [&](GraphSpec& g) { g.breakage.restriction_payload_offset = payload - 1; }, 0, 0,
       {fmt::format("WARN {}restriction_payload_offset {} invalid (base_file_end={}, len={}); header "
                    "lists 1 pairs + 1 triples \u2014 turn restrictions were NOT loaded (routing "
                    "behaves like unrestricted)",
                    p0, payload - 1, payload, length)}},
      {"header counts disagree",
       [](GraphSpec& g) {
         // The payload's own counts decide what is loaded; the header's counts are only compared
         // with the result. Here 1 + 1 are still loaded against a header that says 5 + 0, and the
         // difference costs one warning.
         g.breakage.header_pair_count = 5;
         g.breakage.header_triple_count = 0;
       },
       1, 1,
       {"WARN " + p0 +
        "restriction payload/header mismatch \u2014 loaded 1 pairs + 1 triples vs header 5 + 0 (file "
        "may be corrupt or from an incompatible writer)"}},
      // The position stays behind the pair count, so the triple count is
      // read from the first pair's first word (0).
      {"pairs truncated", [](GraphSpec& g) { g.breakage.payload_pair_count = 1000; }, 0, 0,
       {fmt::format("WARN {}restriction pairs truncated at offset {} (expected 8000 bytes past count)",
                    p0, payload + 4),
        "WARN " + p0 +
            "restriction payload/header mismatch \u2014 loaded 0 pairs + 0 triples vs header 1 + 1 "
            "(file may be corrupt or from an incompatible writer)"}},
      {"triples truncated", [](GraphSpec& g) { g.breakage.payload_triple_count = 2; }, 1, 0,
       {fmt::format("WARN {}restriction triples truncated at offset {} (expected 48 bytes past count)",
                    p0, payload + 16),
        "WARN " + p0 +
            "restriction payload/header mismatch \u2014 loaded 1 pairs + 0 triples vs header 1 + 1 "
            "(file may be corrupt or from an incompatible writer)"}},
  };
  for (const Case& c : cases) {
    GraphSpec spec = base;
    c.breakage(spec);
    // No damage to the payload makes open fail. The graph stays usable, with whatever was read
    // before the damage: truncated triples leave the pair loaded.
    auto g = open_ok(write(spec));
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g->restriction_pairs().size(), c.want_pairs) << c.name;
    EXPECT_EQ(g->osm_triples().size(), c.want_triples) << c.name;
    std::vector<std::string> warnings;
    for (const std::string& l : lines()) {
      if (l.rfind("WARN", 0) == 0) warnings.push_back(l);
    }
    // Compares the complete list, so an extra, missing or reordered warning fails too. A truncated
    // block gives two warnings: the truncation first, then the count mismatch that follows from
    // it.
    EXPECT_EQ(warnings, c.want_warnings) << c.name;
  }
}

// A version 3 file without restrictions is normal and must not look like a damaged one: both lists
// are empty and there is no warning.
TEST_F(GraphTest, EmptyPayloadLoadsNothingSilently) {
  auto g = open_ok(write(small_graph(3)));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->restriction_pairs().empty());
  EXPECT_TRUE(g->osm_triples().empty());
  for (const std::string& l : lines()) EXPECT_EQ(l.rfind("WARN", 0), std::string::npos) << l;
}

// The lists are written out of order and must come back sorted by their first, then second, then
// third member. Duplicates are kept: (0, 2) appears twice. OSM ids compare as signed numbers, so
// -7 comes before 5.
TEST_F(GraphTest, RestrictionsAreSortedAndLookedUp) {
  GraphSpec spec = small_graph(7);
  spec.restriction_pairs = {{3, 1}, {0, 2}, {3, 0}, {0, 2}};
  spec.osm_triples = {{5, 1, 1}, {-7, 2, 3}, {5, 0, 9}};
  auto g = open_ok(write(spec));
  ASSERT_TRUE(g);
  EXPECT_THAT(g->restriction_pairs(), ElementsAre(RestrictionPair{0, 2}, RestrictionPair{0, 2},
                                                  RestrictionPair{3, 0}, RestrictionPair{3, 1}));
  EXPECT_THAT(g->osm_triples(), ElementsAre(OsmTriple{-7, 2, 3}, OsmTriple{5, 0, 9}, OsmTriple{5, 1, 1}));
  EXPECT_TRUE(g->is_restricted_pair(3, 0));
  // Order matters in a restriction: (3, 0) is listed, (0, 3) is not. Likewise a triple must match
  // in all three members, so (5, 1, 0) is not found although (5, 1, 1) is there.
  EXPECT_FALSE(g->is_restricted_pair(0, 3));
  EXPECT_TRUE(g->is_restricted_triple(-7, 2, 3));
  EXPECT_FALSE(g->is_restricted_triple(5, 1, 0));
}

// Which sections are used, what is built, and the log lines in their order.
TEST_F(GraphTest, SectionsAndLogLines) {
  const std::string building = "INFO Building reverse adjacency (4 edges)...";
  const std::string computing = "INFO Computing main strongly connected component...";
  struct Case {
    std::string name;
    uint32_t version;
    std::function<void(GraphSpec&, const testing::GraphFileLayout&)> change;
    bool reverse_in_file;
    bool main_in_file;
  };
  using Layout = testing::GraphFileLayout;
  const std::vector<Case> cases = {
      {"v7 valid", 7, [](GraphSpec&, const Layout&) {}, true, true},
      {"v4 computes the component", 4, [](GraphSpec&, const Layout&) {}, true, false},
      {"v3 builds both", 3, [](GraphSpec&, const Layout&) {}, false, false},
      {"v5 without sections", 5, [](GraphSpec& g, const Layout&) { g.write_reverse_csr = false; }, false,
       false},
      {"v5 bad RCSR tag", 5,
       [](GraphSpec& g, const Layout&) { g.breakage.rcsr_tag = std::array{'R', 'C', 'S', 'X'}; }, false, true},
      {"v5 RCSR edge count", 5, [](GraphSpec& g, const Layout&) { g.breakage.rcsr_edge_count = 5; }, false,
       true},
      {"v5 bad MCCM tag", 5,
       [](GraphSpec& g, const Layout&) { g.breakage.mccm_tag = std::array{'M', 'C', 'C', 'X'}; }, true, false},
      {"v5 MCCM byte length", 5, [](GraphSpec& g, const Layout&) { g.breakage.mccm_byte_length = 2; }, true,
       false},
      {"v5 bitset cut off", 5,
       [](GraphSpec& g, const Layout& l) { g.breakage.truncate_to = l.file_length - 1; }, true, false},
  };
  for (const Case& c : cases) {
    GraphSpec spec = small_graph(c.version);
    // The first write only fills layout_, which a change may need for its cut position. The second
    // write replaces the file with the changed one and updates layout_ for the expectations below.
    write(spec);
    c.change(spec, layout_);
    auto g = open_ok(write(spec));
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g->reverse_adjacency_in_file(), c.reverse_in_file) << c.name;
    EXPECT_EQ(g->main_component_in_file(), c.main_in_file) << c.name;
    // The answer must not depend on where the component came from: read from the file or computed,
    // it has 3 nodes.
    EXPECT_EQ(g->main_component_size(), 3u) << c.name;

    const std::string opened = fmt::format(
        "INFO Opened graph: 4 nodes, 4 edges, {}x{} grid, 0 restriction pairs, 0 OSM triples, 0.0 MB",
        g->grid_rows(), g->grid_cols());
    std::vector<std::string> want = {opened};
    const uint64_t rcsr = layout_.reverse_csr;
    // The reverse section takes 16 + 16 + 32 = 64 bytes for this graph, so the sum has to change
    // if small_graph gets other node or edge counts. The result means nothing when rcsr is 0, and
    // the branches below don't use it then.
    const uint64_t mccm = rcsr + 16 + 4 * 4 + 8 * 4;
    if (c.reverse_in_file) {
      want.push_back(fmt::format("INFO Reverse CSR: mmap-backed at offset {} (zero-copy, 4 edges)", rcsr));
    } else {
      // Offset 0 stands for a section that was never written. That is rebuilt without a warning;
      // only a section that is there but invalid is worth one.
      if (rcsr != 0) {
        want.push_back(fmt::format(
            "WARN V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR", rcsr));
      }
      want.push_back(building);
      want.push_back("INFO Reverse adjacency built in");
    }
    if (c.main_in_file) {
      // "MCCM" is sought behind where "RCSR" should end, valid or not.
      want.push_back(fmt::format(
          "INFO Main SCC: mmap-backed bitset at offset {} \u2014 3 nodes (75.0%)", mccm + 12));
    } else {
      // The warning needs a version that can have the section and a file with embedded sections.
      // Version 4 and "v5 without sections" therefore go straight to computing.
      if (c.version >= 5 && rcsr != 0) {
        want.push_back(fmt::format("WARN V5 graph {}: embedded main SCC at offset {} invalid; computing at open",
                                   path("g.bin"), mccm));
      }
      want.push_back(computing);
      // All 4 nodes can be reached from the cycle 0 -> 1 -> 2 -> 0, but only its own 3 nodes lead
      // back to it, as node 3 has no way out. The component is what both sets share: 3 of 4, or
      // 75.0%.
      want.push_back("INFO Main SCC: 3 nodes (75.0%), fwd-reach=4, bwd-reach=3, computed in");
    }
    std::vector<std::string> got = lines();
    // Elapsed times vary: compare the timed lines up to " in ".
    for (std::string& l : got) {
      if (auto at = l.find(" in "); at != std::string::npos && l.back() == 's') {
        EXPECT_TRUE(l.ends_with("ms")) << l;
        // Keeps the three characters " in" and drops the time, which is why the expected lines
        // above end in "in" without a space.
        l.resize(at + 3);
      }
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// Pools are sought one behind another; an absent pool leaves its place to
// the next one.
TEST_F(GraphTest, StringPools) {
  struct Case {
    std::string name;
    uint32_t version;
    // Both arrays are in the order of the pool ids: TREF, TNAM, TDST, TJXR.
    std::array<bool, 4> write;
    std::optional<size_t> bad_tag;
    std::array<bool, 4> want;
  };
  const Case cases[] = {
      {"all four", 7, {true, true, true, true}, std::nullopt, {true, true, true, true}},
      {"no TNAM, TDST behind TREF", 7, {true, false, true, false}, std::nullopt, {true, false, true, false}},
      {"bad TNAM hides the rest", 7, {true, true, true, true}, 1, {true, false, false, false}},
      {"bad TREF, no pools", 7, {true, true, false, false}, 0, {false, false, false, false}},
      {"version 6 reads only TREF", 6, {true, false, false, false}, std::nullopt, {true, false, false, false}},
  };
  for (const Case& c : cases) {
    GraphSpec spec = small_graph(c.version);
    for (size_t i = 0; i < 4; ++i) {
      if (c.write[i]) spec.string_pools[i] = std::vector<std::string>{"x" + std::to_string(i), "", "yz"};
    }
    // The damaged pool keeps its bytes, and the reader doesn't step over them. With a bad TNAM it
    // looks for TDST at TNAM's place, finds the wrong tag again, and so misses two pools that are
    // intact.
    if (c.bad_tag) spec.breakage.pool_tags[*c.bad_tag] = std::array{'B', 'A', 'D', '!'};
    auto g = open_ok(write(spec));
    ASSERT_TRUE(g) << c.name;
    for (size_t i = 0; i < 4; ++i) {
      const StringPoolLocation& pool = g->string_pool(StringPoolId(i));
      EXPECT_EQ(pool.present, c.want[i]) << c.name << " pool " << i;
      if (pool.present) {
        EXPECT_EQ(pool.string_count, 3u);
        // Checks the place as well as the presence: with TNAM left out, TDST must be found
        // directly behind TREF, where the writer put it.
        EXPECT_EQ(pool.offsets_offset, layout_.pools[i] + 8) << c.name;
      }
    }
  }
}

// A pool whose offsets decrease or leave its text area is absent, like a
// pool with a bad tag: the next pool is sought where it was sought.
TEST_F(GraphTest, PoolWithBrokenOffsetsIsAbsent) {
  struct Case {
    const char* name;
    size_t pool;
    uint32_t offset_index;
    uint32_t value;
    std::array<bool, 4> want;
  };
  // Each pool holds "x<i>", "" and "yz": offsets 0, 2, 2, 4.
  const Case cases[] = {
      {"TREF offsets decrease", 0, 1, 3, {false, false, false, false}},
      {"TNAM offset beyond its text", 1, 2, 1000, {true, false, false, false}},
      {"TDST offset beyond its text", 2, 0, 5, {true, true, false, false}},
      {"TJXR offsets decrease", 3, 2, 1, {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphSpec spec = small_graph(7);
    for (size_t i = 0; i < 4; ++i) spec.string_pools[i] = std::vector<std::string>{"x" + std::to_string(i), "", "yz"};
    // Written once intact to learn where the pools lie, then again with one offset overwritten.
    // The offsets start 8 bytes into a pool at 4 bytes each, so offset 2 of TNAM is at
    // layout_.pools[1] + 16.
    write(spec);
    spec.breakage.patches.push_back(
        {layout_.pools[c.pool] + 8 + 4 * uint64_t(c.offset_index), le_bytes(c.value)});
    auto g = open_ok(write(spec));
    ASSERT_TRUE(g);
    for (size_t i = 0; i < 4; ++i) {
      // Pools before the broken one stay present. For TREF, setting offset 1 to 3 gives 0, 3, 2,
      // 4, which decreases at the third offset, and all four pools are lost.
      EXPECT_EQ(g->string_pool(StringPoolId(i)).present, c.want[i]) << "pool " << i;
    }
  }
}

// A pool whose text area runs past the file's end is absent.
TEST_F(GraphTest, PoolBeyondTheFileIsAbsent) {
  GraphSpec spec = small_graph(7);
  spec.string_pools[0] = std::vector<std::string>{"abc"};
  write(spec);
  // Cuts off just the last byte of "abc". Tag, count and offsets remain intact, so only a check of
  // the text's end against the file length can notice it. The graph itself must still open.
  spec.breakage.truncate_to = layout_.file_length - 1;
  auto g = open_ok(write(spec));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->string_pool(StringPoolId::tref).present);
}

}  // namespace
}  // namespace velmora_routing
