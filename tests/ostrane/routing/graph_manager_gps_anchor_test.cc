// GraphManager's GPS anchor: following the partition under the car and
// preloading its neighbourhood into the partition cache.
#include <gtest/gtest.h>

#include <limits>

#include "ostrane/routing/graph_manager.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace ostrane::routing {
namespace {

using routing_store::PartitionMeta;
using routing_store::testing::make_partition;

// SetUp only writes files; the manager starts without a manifest, so each test loads one itself
// before it moves the anchor.
class GraphManagerGpsAnchorTest : public test_support::GraphManagerFixture {
 protected:
  // A 4 x 4 grid of one-degree partitions "r<row>c<col>" from (40, 0), each
  // with its own small graph file, plus an isolated partition "solo".
  void SetUp() override {
    test_support::write_chain_graph(file("coarse.bin"), 2);
    std::vector<PartitionMeta> parts;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        const std::string id = "r" + std::to_string(r) + "c" + std::to_string(c);
        test_support::write_chain_graph(file(id + ".bin"), 2);
        // The box is given as south, west, north, east: r1c1 spans latitude 41 to 42 and longitude
        // 1 to 2, so the point (41.5, 1.5) is at its centre.
        parts.push_back(make_partition(id, id + ".bin", 40 + r, c, 41 + r, c + 1));
      }
    }
    test_support::write_chain_graph(file("solo.bin"), 2);
    parts.push_back(make_partition("solo", "solo.bin", 10, 10, 11, 11));
    // No test writes missing.bin, so this partition can be found by position but its graph cannot
    // be opened.
    parts.push_back(make_partition("broken", "missing.bin", 20, 20, 21, 21));
    manifest_ = write_manifest("manifest.json", "coarse.bin", parts);
  }

  std::string manifest_;
};

TEST_F(GraphManagerGpsAnchorTest, WithoutManifestOrOutsideNothingHappens) {
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  run(gm_.update_gps_anchor_partition(41.5, 1.5));
  EXPECT_EQ(run(gm_.slot().gps_anchor_partition()), std::nullopt);
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  // Drops whatever loading the manifest logged, so the final check sees only the updates below.
  logs.clear();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first three positions are no valid coordinates: latitude above 90, longitude above 180,
  // and NaN. The last is valid but lies in no partition.
  for (auto [lat, lon] : {std::pair{90.5, 1.5}, {41.5, 180.5}, {nan, 1.5}, {0.0, 0.0}}) {
    run(gm_.update_gps_anchor_partition(lat, lon));
  }
  EXPECT_EQ(run(gm_.slot().gps_anchor_partition()), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(GraphManagerGpsAnchorTest, PreloadsTheNeighbourhoodOncePerPartition) {
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  run(gm_.update_gps_anchor_partition(41.5, 1.5));
  EXPECT_EQ(run(gm_.slot().gps_anchor_partition()), "r1c1");
  // The halo is the 3 x 3 block around r1c1, listed in id order. Partitions that touch only at a
  // corner count: r0c0 meets r1c1 just at (41, 1).
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO GPS anchor neighborhood mmap-preloaded: center='r1c1' partitions=9 (r0c0, r0c1, "
                              "r0c2, r1c0, r1c1, r1c2, r2c0, r2c1, r2c2)"}));
  // The manifest holds the bare file name, while the cache is asked by the full path in the
  // temporary directory. r3c3 starts at (43, 3), a degree beyond the north-east corner of r1c1, so
  // it stays out.
  EXPECT_TRUE(gm_.slot().partition_cache_contains(file("r2c2.bin")));
  EXPECT_FALSE(gm_.slot().partition_cache_contains(file("r3c3.bin")));
  // The active graph stays the coarse graph.
  EXPECT_EQ(run(gm_.active_label()), "coarse");
  EXPECT_EQ(run(gm_.active_graph())->path(), file("coarse.bin"));

  // Another position in the same partition preloads nothing.
  logs.clear();
  run(gm_.update_gps_anchor_partition(41.2, 1.9));
  EXPECT_TRUE(logs.lines().empty());

  // An isolated partition has a halo of one.
  run(gm_.update_gps_anchor_partition(10.5, 10.5));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"INFO GPS anchor neighborhood mmap-preloaded: center='solo' partitions=1 (solo)"}));
}

TEST_F(GraphManagerGpsAnchorTest, FailedPreloadIsReportedInOneWarning) {
  // Loading succeeds although one listed file is absent; the failure shows only when the anchor
  // reaches that partition.
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(manifest_)).ok());
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  run(gm_.update_gps_anchor_partition(20.5, 20.5));
  // The anchor moves to the partition even though its graph could not be loaded.
  EXPECT_EQ(run(gm_.slot().gps_anchor_partition()), "broken");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"WARN GPS anchor neighborhood preload: center='broken' loaded 0/1 partitions; "
                                      "first error: broken: Failed to open partition graph missing.bin"}));
}

TEST_F(GraphManagerGpsAnchorTest, OnlyTheNineSmallestIdsArePreloaded) {
  // "zz" holds the car and comes first in the manifest; ten overlapping
  // partitions sort before it, so the nine preloaded leave it out.
  std::vector<PartitionMeta> parts = {make_partition("zz", "solo.bin", 30, 30, 31, 31)};
  // All eleven partitions share one box, so each of them contains the point and belongs to the
  // halo. In id order a0 to a8 fill the nine places, and a9 and zz drop out. They also share
  // solo.bin, yet the log counts nine, since it counts partitions and not files.
  for (int i = 0; i < 10; ++i) parts.push_back(make_partition("a" + std::to_string(i), "solo.bin", 30, 30, 31, 31));
  ASSERT_TRUE(run(gm_.load_mapped_graph_from_manifest(write_manifest("crowded.json", "coarse.bin", parts))).ok());
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  run(gm_.update_gps_anchor_partition(30.5, 30.5));
  // The anchor follows manifest order, not id order, and need not be among the preloaded
  // partitions.
  EXPECT_EQ(run(gm_.slot().gps_anchor_partition()), "zz");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO GPS anchor neighborhood mmap-preloaded: center='zz' "
                                                    "partitions=9 (a0, a1, a2, a3, a4, a5, a6, a7, a8)"}));
}

}  // namespace
}  // namespace ostrane::routing
