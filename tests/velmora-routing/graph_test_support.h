// Helpers shared by the graph reader tests: a temporary directory, a log
// capture for the reader's target, and small graph specs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace velmora_routing::test_support {

using testing::EdgeSpec;
using testing::GraphSpec;
using testing::NodeSpec;

// One log line as "LEVEL message".
inline std::vector<std::string>& captured_lines() {
  static std::vector<std::string> lines;
  return lines;
}

// Each test gets a fresh directory and an empty log capture with the graph
// target at INFO.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/graph_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    common::log::test_clear_sinks();
    common::log::set_filter("velmora_routing::graph=info");
    captured_lines().clear();
    common::log::add_sink([](const common::log::Event& e) {
      captured_lines().push_back(std::string(common::log::level_name(e.level)) + " " +
                                 std::string(e.message));
    });
  }
  void TearDown() override {
    common::log::test_clear_sinks();
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes `spec` to a file named `name` and returns its path.
  std::string write(const GraphSpec& spec, const std::string& name = "g.bin") {
    const std::string p = path(name);
    auto layout = testing::write_graph_file(p, spec);
    EXPECT_TRUE(layout.ok()) << (layout.ok() ? "" : layout.error().debug());
    if (layout.ok()) layout_ = *layout;
    return p;
  }

  // Writes raw bytes to a file named `name` and returns its path.
  std::string write_bytes(const std::vector<uint8_t>& bytes, const std::string& name = "raw.bin") {
    const std::string p = path(name);
    FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return p;
  }

  std::shared_ptr<const MappedGraph> open_ok(const std::string& p) {
    captured_lines().clear();
    auto g = MappedGraph::open(p);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().debug());
    return g.ok() ? *g : nullptr;
  }

  // The outermost error message of opening `p`, or "" when it opens.
  std::string open_error(const std::string& p) {
    captured_lines().clear();
    auto g = MappedGraph::open(p);
    return g.ok() ? "" : g.error().what();
  }

  static const std::vector<std::string>& lines() { return captured_lines(); }

  std::string dir_;
  testing::GraphFileLayout layout_;
};

// Little-endian bytes of a value, for BytePatch.
template <class T>
std::vector<uint8_t> le_bytes(T v) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

inline NodeSpec node(float lat, float lon, OsmId osm_id) { return testing::node_at(lat, lon, osm_id); }

inline EdgeSpec edge(NodeIdx source, NodeIdx target, float length_m = 100) {
  return testing::edge_between(source, target, length_m);
}

// A directed cycle 0 -> 1 -> 2 -> 0 plus a node 3 reached from 2 only:
//
//   0 --> 1
//   ^    /
//   |   v
//   2 <-       2 --> 3
inline GraphSpec small_graph(uint32_t version) {
  GraphSpec g;
  g.version = version;
  g.nodes = {node(42.50f, 1.50f, 100), node(42.50f, 1.51f, 101), node(42.51f, 1.50f, 102),
             node(42.52f, 1.52f, 103)};
  g.edges = {edge(0, 1), edge(1, 2), edge(2, 0), edge(2, 3)};
  return g;
}

}  // namespace velmora_routing::test_support
