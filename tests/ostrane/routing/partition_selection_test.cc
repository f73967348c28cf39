// Partition selection over manifest boxes: the Moore halo, corridor
// partitions along a polyline, the label for a box and the file for a label.
#include "ostrane/routing/partition_selection.h"

#include <gtest/gtest.h>

#include <limits>

#include "routing_store/testing/routing_data_writer.h"

namespace ostrane::routing {
namespace {

using routing_store::PartitionMeta;
using routing_store::RoutingManifest;
using routing_store::testing::make_partition;
using routing_store::testing::make_routing_manifest;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A grid of `rows` x `cols` one-degree partitions from (40, 0), named
// "r<row>c<col>", listed row by row.
RoutingManifest grid(int rows, int cols) {
  std::vector<PartitionMeta> parts;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const std::string id = "r" + std::to_string(r) + "c" + std::to_string(c);
      parts.push_back(make_partition(id, id + ".bin", 40 + r, c, 41 + r, c + 1));
    }
  }
  return make_routing_manifest("coarse.bin", parts);
}

TEST(PartitionSelectionTest, MooreHalo) {
  const RoutingManifest g = grid(4, 4);
  struct Case {
    const char* name;
    const RoutingManifest& manifest;
    std::string id;
    std::vector<std::string> want;
  };
  const RoutingManifest isolated = make_routing_manifest(
      "c.bin", {make_partition("far", "f.bin", 0, 0, 1, 1), make_partition("alone", "a.bin", 10, 10, 11, 11)});
  // Overlapping boxes: the halo meets more than nine, all listed (the GPS
  // preload keeps the nine smallest ids).
  std::vector<PartitionMeta> many;
  for (int i = 0; i < 12; ++i) many.push_back(make_partition("m" + std::to_string(10 + i), "m.bin", 0, 0, 1, 1));
  const RoutingManifest crowded = make_routing_manifest("c.bin", many);
  const Case cases[] = {
      {"inner partition: 3x3 block", g, "r1c1", {"r0c0", "r0c1", "r0c2", "r1c0", "r1c1", "r1c2", "r2c0", "r2c1", "r2c2"}},
      {"corner partition", g, "r0c0", {"r0c0", "r0c1", "r1c0", "r1c1"}},
      {"isolated partition", isolated, "alone", {"alone"}},
      {"unknown id", g, "zz", {"zz"}},
      {"crowded", crowded, "m15",
       {"m10", "m11", "m12", "m13", "m14", "m15", "m16", "m17", "m18", "m19", "m20", "m21"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partition_ids_gps_moore_halo_one(c.manifest, c.id), c.want);
  }
}

TEST(PartitionSelectionTest, CorridorPartitionsAlongAPolyline) {
  const RoutingManifest g = grid(3, 3);
  // A point in the middle of r1c1 with no buffer meets only r1c1.
  auto only = corridor_partitions_for_polyline_bbox(g, "data", std::vector<LatLon>{{41.5, 1.5}}, 0);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0], (CorridorPartition{"r1c1", "data/r1c1.bin", 41, 1, 42, 2}));

  // 55.5 km is half a degree of latitude: the box spans 41.0..42.0 and
  // meets rows 0 and 2 on their edges (closed intervals); in longitude
  // 0.67 degrees at this latitude reaches columns 0 and 2.
  auto buffered = corridor_partitions_for_polyline_bbox(g, "", std::vector<LatLon>{{41.5, 1.5}}, 55.5);
  std::vector<std::string> ids;
  for (const auto& p : buffered) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r0c0", "r0c1", "r0c2", "r1c0", "r1c1", "r1c2", "r2c0", "r2c1", "r2c2"}));

  // NaN points are ignored by the bounds; the cosine is floored at 0.2.
  auto with_nan = corridor_partitions_for_polyline_bbox(g, "", std::vector<LatLon>{{nan, nan}, {40.5, 0.5}}, 0);
  ASSERT_EQ(with_nan.size(), 1u);
  EXPECT_EQ(with_nan[0].id, "r0c0");
  const RoutingManifest polar = make_routing_manifest("c.bin", {make_partition("east", "e.bin", 89, 10.9, 90, 12)});
  // At latitude 89.5 the cosine is below 0.2: 11.1 km is 0.5 degrees of longitude.
  EXPECT_EQ(corridor_partitions_for_polyline_bbox(polar, "", std::vector<LatLon>{{89.5, 10.41}}, 11.1).size(), 1u);
  EXPECT_EQ(corridor_partitions_for_polyline_bbox(polar, "", std::vector<LatLon>{{89.5, 10.39}}, 11.1).size(), 0u);
  EXPECT_TRUE(corridor_partitions_for_polyline_bbox(g, "", {}, 100).empty());
}

TEST(PartitionSelectionTest, LabelForABox) {
  const RoutingManifest g = grid(2, 2);
  struct Case {
    const char* name;
    double min_lon, min_lat, max_lon, max_lat;
    const char* want;
  };
  const Case cases[] = {
      {"inside one partition", 0.2, 40.2, 0.8, 40.8, "r0c0"},
      {"straddling: the centre's partition", 0.8, 40.2, 1.4, 40.8, "r0c1"},
      {"exactly a partition's box", 1, 41, 2, 42, "r1c1"},
      {"outside all", 5, 5, 6, 6, "coarse"},
      {"NaN", nan, 40.2, 0.8, 40.8, "coarse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desired_partition_label_for_bbox(g, c.min_lon, c.min_lat, c.max_lon, c.max_lat), c.want);
  }
  EXPECT_EQ(desired_partition_label_for_bbox(make_routing_manifest("c.bin", {}), 0, 0, 1, 1), "coarse");
}

TEST(PartitionSelectionTest, FileForALabel) {
  RoutingManifest m = make_routing_manifest(
      "coarse.bin", {make_partition("coarse", "p0.bin", 0, 0, 1, 1), make_partition("A", "a1.bin", 0, 0, 1, 1),
                     make_partition("A", "a2.bin", 0, 0, 1, 1)});
  EXPECT_EQ(graph_file_for_label(m, "coarse"), "coarse.bin");  // even with a partition of that id
  EXPECT_EQ(graph_file_for_label(m, "A"), "a1.bin");
  EXPECT_EQ(graph_file_for_label(m, "a"), "coarse.bin");  // exact text
  m.partitions.clear();
  EXPECT_EQ(graph_file_for_label(m, "A"), "coarse.bin");
}

}  // namespace
}  // namespace ostrane::routing
