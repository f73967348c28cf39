// Fixture of the route-outcome and EV-route tests: straight roads going east
// along latitude 47 with one node per kilometre (OpenStreetMap id 1000 + km,
// edges of 1000 m both ways), written as coarse or partition graph files,
// small graphs of free-standing nodes, partition boxes along a road, and a
// charger overlay.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "ostrane/routing/graph_manager.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/graph_shorthand.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace ostrane::routing::test_support {

inline constexpr double road_lat = 47.0;
// About 1001 m of longitude at latitude 47.
inline constexpr double km_lon = 0.0132;

// Longitude of the node at `km` as the graph file stores it.
inline double lon_at(double km) { return double(float(8.0 + km * km_lon)); }
inline LatLon at_km(double km, double lat = road_lat) { return LatLon{double(float(lat)), lon_at(km)}; }

struct RoadSpec {
  int first_km = 0;
  int last_km = 0;
  double lat = road_lat;
  int64_t osm_base = 1000;
  uint8_t access = 0;  // 5 and above: no vehicle may drive it
};

inline void write_road(const std::string& path, const RoadSpec& road) {
  velmora_routing::testing::GraphSpec spec;
  for (int km = road.first_km; km <= road.last_km; ++km) {
    spec.nodes.push_back(ostrane_test::node_at(float(road.lat), float(8.0 + km * km_lon), road.osm_base + km));
  }
  for (uint32_t i = 0; i + 1 < spec.nodes.size(); ++i) {
    spec.edges.push_back(ostrane_test::edge_of(i, i + 1, 1000.0f));
    spec.edges.push_back(ostrane_test::edge_of(i + 1, i, 1000.0f));
  }
  for (auto& e : spec.edges) e.access = road.access;
  auto written = velmora_routing::testing::write_graph_file(path, spec);
  ASSERT_TRUE(written.ok()) << written.error().debug();
}

struct FreeNode {
  int64_t osm_id = 0;
  double lat = 0;
  double lon = 0;
};

// Nodes joined in a chain, both ways, in the given order.
inline void write_chain(const std::string& path, const std::vector<FreeNode>& nodes) {
  velmora_routing::testing::GraphSpec spec;
  for (const FreeNode& n : nodes) spec.nodes.push_back(ostrane_test::node_at(float(n.lat), float(n.lon), n.osm_id));
  for (uint32_t i = 0; i + 1 < spec.nodes.size(); ++i) {
    spec.edges.push_back(ostrane_test::edge_of(i, i + 1, 100.0f));
    spec.edges.push_back(ostrane_test::edge_of(i + 1, i, 100.0f));
  }
  auto written = velmora_routing::testing::write_graph_file(path, spec);
  ASSERT_TRUE(written.ok()) << written.error().debug();
}

// The 35 km road as coarse.bin and in three partitions sharing their end
// nodes: r1.bin (km 0..9), m.bin (km 9..22), r2.bin (km 22..35).
inline void write_split_road(const std::string& dir) {
  write_road(dir + "/coarse.bin", RoadSpec{0, 35});
  write_road(dir + "/r1.bin", RoadSpec{0, 9});
  write_road(dir + "/m.bin", RoadSpec{9, 22});
  write_road(dir + "/r2.bin", RoadSpec{22, 35});
}

// A partition box over the road from `first_km` to `last_km`, optionally
// moved north by `north_deg` (a box that names the file but lies elsewhere).
inline routing_store::PartitionMeta road_box(const std::string& id, const std::string& file, double first_km,
                                             double last_km, double north_deg = 0, double lat = road_lat) {
  return routing_store::testing::make_partition(id, file, lat - 0.005 + north_deg, 8.0 + first_km * km_lon - 1e-6,
                                                lat + 0.005 + north_deg, 8.0 + last_km * km_lon + 1e-6);
}

// The boxes of r1, m and r2 of write_split_road, on the road.
inline std::vector<routing_store::PartitionMeta> split_road_boxes() {
  return {road_box("r1", "r1.bin", 0, 9), road_box("m", "m.bin", 9, 22), road_box("r2", "r2.bin", 22, 35)};
}

// The lines of `lines` that begin with `prefix`.
inline std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) found.push_back(l);
  }
  return found;
}

// A longitude or latitude as log lines print it.
inline std::string printed(double v) { return common::log::format_value(common::log::FieldValue(v)); }

inline std::vector<int64_t> km_ids(int first_km, int last_km, int64_t base = 1000) {
  std::vector<int64_t> ids;
  for (int km = first_km; km <= last_km; ++km) ids.push_back(base + km);
  return ids;
}

// Writes a charger overlay with these records and points
// CHARGER_OVERLAY_MANIFEST at it (the caller unsets it).
inline void use_overlay(const std::string& records_path, const std::string& manifest_path,
                        const std::vector<routing_store::ChargerOverlayRecord>& records) {
  using namespace routing_store::testing;
  ASSERT_TRUE(write_text_file(records_path, charger_overlay_records_json(records)).ok());
  ASSERT_TRUE(write_text_file(manifest_path, charger_overlay_manifest_json(make_charger_overlay_manifest(records_path)))
                  .ok());
  ::setenv("CHARGER_OVERLAY_MANIFEST", manifest_path.c_str(), 1);
}

}  // namespace ostrane::routing::test_support
