// The fixture of the graph reader tests (a temporary directory, a log
// capture of the reader's target at INFO, writing and opening files) and
// small graph specs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/graph_shorthand.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace velmora_routing::test_support {

using ostrane_test::edge_of;
using ostrane_test::node_at;
using testing::EdgeSpec;
using testing::GraphSpec;
using testing::NodeSpec;

// Each test gets a fresh directory and an empty log capture with the graph
// target at INFO.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    log_.emplace("", "velmora_routing::graph=info");
  }
  void TearDown() override { log_.reset(); }

  std::string path(const std::string& name) const { return dir_.file(name); }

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
    log_->clear();
    auto g = MappedGraph::open(p);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().debug());
    return g.ok() ? *g : nullptr;
  }

  // The outermost error message of opening `p`, or "" when it opens.
  std::string open_error(const std::string& p) {
    log_->clear();
    auto g = MappedGraph::open(p);
    return g.ok() ? "" : g.error().what();
  }

  // The log lines since the last open, as "LEVEL message".
  std::vector<std::string> lines() const { return log_->lines(); }

  ostrane_test::TempDir dir_{"graph_test"};
  std::optional<ostrane_test::LogCapture> log_;
  testing::GraphFileLayout layout_;
};

// Little-endian bytes of a value, for BytePatch.
template <class T>
std::vector<uint8_t> le_bytes(T v) {
  std::vector<uint8_t> b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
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
  g.nodes = {node_at(42.50f, 1.50f, 100), node_at(42.50f, 1.51f, 101),
             node_at(42.51f, 1.50f, 102), node_at(42.52f, 1.52f, 103)};
  g.edges = {edge_of(0, 1), edge_of(1, 2), edge_of(2, 0), edge_of(2, 3)};
  return g;
}

}  // namespace velmora_routing::test_support
