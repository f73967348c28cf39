// Fixture of the graph manager tests: a runtime to run the manager's
// coroutines on, a temporary directory, and writers of small graph files and
// routing manifests. Graph files differ in node count so that a test can
// tell which file is active.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace ostrane::routing::test_support {

// A chain of `node_count` nodes (at least 2) going north from (lat, lon),
// 0.001 degrees apart, joined both ways.
inline void write_chain_graph(const std::string& path, uint32_t node_count, float lat = 47.0f,
                              float lon = 8.0f) {
  velmora_routing::testing::GraphSpec spec;
  for (uint32_t i = 0; i < node_count; ++i) {
    velmora_routing::testing::NodeSpec node;
    node.lat_deg = lat + 0.001f * float(i);
    node.lon_deg = lon;
    node.osm_id = 1000 + i;
    spec.nodes.push_back(node);
  }
  for (uint32_t i = 0; i + 1 < node_count; ++i) {
    velmora_routing::testing::EdgeSpec forward;
    forward.source = i;
    forward.target = i + 1;
    forward.length_m = 111.0f;
    velmora_routing::testing::EdgeSpec back = forward;
    std::swap(back.source, back.target);
    spec.edges.push_back(forward);
    spec.edges.push_back(back);
  }
  auto written = velmora_routing::testing::write_graph_file(path, spec);
  ASSERT_TRUE(written.ok()) << written.error().debug();
}

class GraphManagerFixture : public ::testing::Test {
 protected:
  // Runs one of the manager's operations to its end.
  template <class T>
  T run(asio::awaitable<T> operation) {
    return rt_.block_on(std::move(operation));
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // Writes a manifest with these partitions into the directory.
  std::string write_manifest(const std::string& name, const std::string& coarse_file,
                             std::vector<routing_store::PartitionMeta> partitions) {
    const std::string path = file(name);
    auto manifest = routing_store::testing::make_routing_manifest(coarse_file, std::move(partitions));
    EXPECT_TRUE(routing_store::testing::write_text_file(path, routing_store::testing::routing_manifest_json(manifest)).ok());
    return path;
  }

  // The node count of the active graph (0 when none), through a read.
  uint32_t active_node_count() {
    GraphHandle graph = run(gm_.active_graph());
    return graph ? graph->node_count() : 0;
  }

  runtime::Runtime rt_{2};
  ostrane_test::TempDir dir_;
  GraphManager gm_;
};

}  // namespace ostrane::routing::test_support
