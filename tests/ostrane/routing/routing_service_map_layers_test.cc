// routing.RoutingService map layers in-process: road segments of a box from
// the partition under it (the active graph untouched), their order, fields
// and zoom limits; charging stations of a box with their limits and names;
// partition outlines with their cache and active flags.
#include "ostrane/routing/routing_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/graph_shorthand.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/profile.h"

namespace ostrane {
namespace {

using ostrane_test::edge_of;
using ostrane_test::node_at;
using routing::test_support::write_chain_graph;
using routing_store::ChargerOverlayRecord;
using routing_store::testing::make_partition;
using routing_store::testing::write_text_file;
using velmora_routing::testing::EdgeSpec;
using velmora_routing::testing::GraphSpec;

constexpr const char* log_target = "ostrane::routing::routing_service";

class MapLayersTest : public ::testing::Test {
 protected:
  // Takes over the coroutine and blocks the test thread until its result is there, so the tests
  // read as plain sequential code.
  template <class T>
  T run(asio::awaitable<T> operation) {
    return rt_.block_on(std::move(operation));
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Writes routing.json into the test directory and returns its path. The graph files are named
  // without a directory, so tests write them next to the manifest.
  std::string write_manifest(const std::string& coarse, std::vector<routing_store::PartitionMeta> partitions) {
    const std::string path = file("routing.json");
    EXPECT_TRUE(write_text_file(path, routing_store::testing::routing_manifest_json(
                                          routing_store::testing::make_routing_manifest(coarse, std::move(partitions))))
                    .ok());
    return path;
  }

  ::routing::GetRoadSegmentsResponse segments(double min_lon, double min_lat, double max_lon, double max_lat,
                                              int32_t zoom, double capacity_kwh = 0, double soc = 0) {
    ::routing::GetRoadSegmentsRequest request;
    // This helper takes longitude before latitude, while make_partition takes latitude first: the
    // same box is 8.0, 47.0, 8.01, 47.01 here and would be 47.0, 8.0, 47.01, 8.01 there.
    request.set_min_longitude(min_lon);
    request.set_min_latitude(min_lat);
    request.set_max_longitude(max_lon);
    request.set_max_latitude(max_lat);
    request.set_zoom_level(zoom);
    // Tests that don't look at the battery fields leave both values at 0.
    request.set_battery_capacity_kwh(capacity_kwh);
    request.set_reference_soc_percent(soc);
    auto reply = run(service_.get_road_segments(request));
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? *reply : ::routing::GetRoadSegmentsResponse();
  }

  ::routing::GetChargingStationsInBoxResponse stations(double min_lon, double min_lat, double max_lon,
                                                       double max_lat, int32_t max_results) {
    ::routing::GetChargingStationsInBoxRequest request;
    request.set_min_longitude(min_lon);
    request.set_min_latitude(min_lat);
    request.set_max_longitude(max_lon);
    request.set_max_latitude(max_lat);
    // The limit is passed on unchanged, also 0 and negative values, so that the service's own
    // handling of them is tested.
    request.set_max_results(max_results);
    auto reply = run(service_.get_charging_stations_in_box(request));
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? *reply : ::routing::GetChargingStationsInBoxResponse();
  }

  // Stations reach the graph manager through two files: the overlay manifest names the records
  // file, and an environment variable names the manifest. A second call writes both files again
  // under the same names.
  void load_stations(const std::vector<ChargerOverlayRecord>& records) {
    ASSERT_TRUE(write_text_file(file("records.json"), routing_store::testing::charger_overlay_records_json(records)).ok());
    ASSERT_TRUE(write_text_file(file("overlay.json"),
                                routing_store::testing::charger_overlay_manifest_json(
                                    routing_store::testing::make_charger_overlay_manifest("records.json")))
                    .ok());
    // The variable is set only while env lives, so the load has to finish inside this function.
    ostrane_test::ScopedEnv env("CHARGER_OVERLAY_MANIFEST", file("overlay.json").c_str());
    auto loaded = run(gm_->load_charging_stations());
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  }

  runtime::Runtime rt_{2};
  ostrane_test::TempDir dir_;
  // The service shares this manager. Tests load graphs and stations through gm_ and see the effect
  // in the service's replies, so gm_ must be declared before service_.
  std::shared_ptr<routing::GraphManager> gm_ = std::make_shared<routing::GraphManager>();
  RoutingServiceImpl service_{gm_};
};

// Partition P around the box 8.0..8.01 x 47.0..47.01, whose centre is node
// 0. Two-way streets: 0-1 residential 111 m north (e0, e3), 0=2 motorway
// 340 m east (e1, e4), 0-3 residential 55 m south (e2, e6); e5 2->4 has no
// class and ends outside the box.
//
//        1
//        |
//        0 ======= 2 --- 4 (outside, north-east)
//        |
//        3
GraphSpec partition_graph() {
  GraphSpec spec;
  // Nodes 0 to 3 lie inside the box of the drawing. Node 4 at latitude 47.02 is north of its edge
  // at 47.01, so e5 has one end inside and one outside.
  spec.nodes = {node_at(47.005f, 8.005f, 10), node_at(47.006f, 8.005f, 11), node_at(47.005f, 8.0095f, 12),
                node_at(47.0045f, 8.005f, 13), node_at(47.02f, 8.0095f, 14)};
  // The stored length of 500 m differs on purpose from the 340 m between the points, so a reply
  // that measured the distance itself would fail the length check.
  EdgeSpec motorway = edge_of(0, 2, 500);
  motorway.highway_code = 0;
  EdgeSpec motorway_back = edge_of(2, 0, 500);
  motorway_back.highway_code = 0;
  EdgeSpec unclassed = edge_of(2, 4, 1700);
  // Code 200 stands for an edge without a class here; the reply must call it "road".
  unclassed.highway_code = 200;
  // The position in this list is the edge's index, e0 to e6, and the expected segment ids rest on
  // it. Reordering the list changes the ids that the test compares.
  spec.edges = {edge_of(0, 1, 111), motorway,  edge_of(0, 3, 55), edge_of(1, 0, 111),
                motorway_back,      unclassed, edge_of(3, 0, 55)};
  return spec;
}

TEST_F(MapLayersTest, RoadSegmentsComeFromThePartitionUnderTheBoxAndLeaveTheActiveGraph) {
  ostrane_test::LogCapture log(log_target, "info");
  // Without a routing manifest: an empty list and a WARN, never a status.
  EXPECT_EQ(segments(8.0, 47.0, 8.01, 47.01, 15).segments_size(), 0);
  // The whole log is compared, so one more line at info level or above from this target fails the
  // test.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO GetRoadSegments request: (8, 47) to (8.01, 47.01), zoom=15",
                                                   "WARN GetRoadSegments failed: No routing manifest loaded"}));
  // Drops the lines of the first request; the comparison further down then holds those of the
  // second alone.
  log.clear();

  ASSERT_TRUE(velmora_routing::testing::write_graph_file(file("p.bin"), partition_graph()).ok());
  // The coarse graph lies at latitude 40, longitude 3, far from the box, so segments in the reply
  // can't have come from it.
  write_chain_graph(file("coarse.bin"), 2, 40.0f, 3.0f);
  ASSERT_TRUE(run(gm_->load_mapped_graph_from_manifest(
                      write_manifest("coarse.bin", {make_partition("P", "p.bin", 46.9, 7.9, 47.1, 8.1)})))
                  .ok());
  // The partition must not be active before the request, or the check afterwards that the active
  // graph is unchanged would prove nothing.
  ASSERT_EQ(run(gm_->active_label()), "coarse");

  const auto reply = segments(8.0, 47.0, 8.01, 47.01, 15, 50, 80);
  std::vector<std::string> got;
  // The expected ids fit the source node times 2^32 plus the edge index. Edges 0, 1 and 2 leave
  // node 0, so their ids are the bare indexes; e5 leaves node 2 and has 8589934597. Of the
  // residential streets, edge 2 comes before edge 0 because it reaches 55 m from the centre and
  // edge 0 reaches 111 m.
  for (const ::routing::RoadSegment& s : reply.segments()) got.push_back(std::to_string(s.id()) + " " + s.highway());
  // Motorway first whatever its distance; residential nearest the centre
  // first; the two-way street once, in the direction met first; the
  // class-less edge last as "road".
  EXPECT_EQ(got, (std::vector<std::string>{"1 motorway", "2 residential", "0 residential",
                                           std::to_string((int64_t(2) << 32) + 5) + " road"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO GetRoadSegments request: (8, 47) to (8.01, 47.01), zoom=15",
                                                   "INFO GetRoadSegments: 4 segments from artifact graph"}));
  // The active graph stays the coarse one.
  EXPECT_EQ(run(gm_->active_label()), "coarse");
  // The chain graph written above has two nodes and the partition five, so the count tells the
  // graphs apart even if the label were right by chance.
  EXPECT_EQ(run(gm_->active_graph())->node_count(), 2u);

  // Stops the test here if the count is wrong, before segments are read by index.
  ASSERT_EQ(reply.segments_size(), 4);
  const ::routing::RoadSegment& motorway = reply.segments(0);
  EXPECT_EQ(motorway.name(), "");
  EXPECT_TRUE(motorway.marker());
  // Points are flat pairs, longitude first. The graph stores floats, so the expected values are
  // floats widened to double: double(8.005f) is not equal to 8.005, and this comparison is exact.
  EXPECT_EQ(std::vector<double>(motorway.coordinates().begin(), motorway.coordinates().end()),
            (std::vector<double>{double(8.005f), double(47.005f), double(8.0095f), double(47.005f)}));
  EXPECT_EQ(motorway.length_m(), 500);
  // The expected energy comes from the same profile function with a default EvConfig, since this
  // test sets no vehicle. That makes the exact comparison below possible.
  const double energy =
      double(velmora_routing::EvProfile::from_config(velmora_routing::EvConfig{}).compute_energy_inline(
          "motorway", 0, false, 500, 0, 0));
  EXPECT_EQ(motorway.energy_wh(), energy);
  // 500 m is 0.5 km, so the use per km is twice the energy of the segment.
  EXPECT_DOUBLE_EQ(motorway.wh_per_km(), energy / 0.5);
  // partition_graph sets no heights; the reply then has -1 at both ends and a grade of 0.
  EXPECT_EQ(motorway.elevation_start_m(), -1);
  EXPECT_EQ(motorway.elevation_end_m(), -1);
  EXPECT_EQ(motorway.grade_percent(), 0);
  // The capacity of 50 kWh is 50,000 Wh. An energy of 100 Wh, for example, would be a change of
  // -0.2 percent and leave 79.8 of the 80 percent asked for.
  EXPECT_DOUBLE_EQ(motorway.soc_delta_percent(), -energy / 50000 * 100);
  EXPECT_DOUBLE_EQ(motorway.soc_after_percent(), 80 - energy / 50000 * 100);
  // A reference charge above 100 gives no charge after the segment.
  EXPECT_EQ(segments(8.0, 47.0, 8.01, 47.01, 15, 50, 150).segments(0).soc_after_percent(), 0);
}

TEST_F(MapLayersTest, ZoomLevelLimitsTheSegments) {
  // A 130 x 130 street grid: 33,540 two-way streets, more than any limit.
  GraphSpec grid;
  constexpr uint32_t side = 130;
  for (uint32_t r = 0; r < side; ++r) {
    for (uint32_t c = 0; c < side; ++c) {
      // Index r x 130 + c is also the OSM id. The steps of 0.0005 degrees north and 0.0007 degrees
      // east are about 56 m and 53 m at this latitude, matching the edge lengths below.
      grid.nodes.push_back(node_at(47.0f + 0.0005f * float(r), 8.0f + 0.0007f * float(c), r * side + c));
    }
  }
  for (uint32_t r = 0; r < side; ++r) {
    for (uint32_t c = 0; c < side; ++c) {
      const uint32_t i = r * side + c;
      // Without this check the last node of a row would be joined to the first of the next, such
      // as 129 to 130 across the whole grid.
      if (c + 1 < side) {
        grid.edges.push_back(edge_of(i, i + 1, 53));
        grid.edges.push_back(edge_of(i + 1, i, 53));
      }
      // The last row has no row above it; i + side would be past the last node.
      if (r + 1 < side) {
        grid.edges.push_back(edge_of(i, i + side, 56));
        grid.edges.push_back(edge_of(i + side, i, 56));
      }
    }
  }
  ASSERT_TRUE(velmora_routing::testing::write_graph_file(file("grid.bin"), grid).ok());
  write_chain_graph(file("coarse.bin"), 2, 40.0f, 3.0f);
  ASSERT_TRUE(run(gm_->load_mapped_graph_from_manifest(
                      write_manifest("coarse.bin", {make_partition("G", "grid.bin", 46.9, 7.9, 47.2, 8.2)})))
                  .ok());
  // The pairs 15 and 14, 12 and 11, and 10 and 9 stand on both sides of each step in the limit.
  // 20, 0 and -4 show that the outer limits go on beyond the steps, also below zero.
  const std::pair<int32_t, int> cases[] = {{20, 30'000}, {15, 30'000}, {14, 18'000}, {12, 18'000}, {11, 10'000},
                                           {10, 10'000}, {9, 5'000},   {0, 5'000},   {-4, 5'000}};
  for (const auto& [zoom, want] : cases) {
    // The grid ends at about 47.0645 and 8.0903, so the box holds all of it and the zoom limit
    // alone decides the count.
    EXPECT_EQ(segments(7.999, 46.999, 8.1, 47.07, zoom).segments_size(), want) << "zoom " << zoom;
  }
}

// Forty junctions all joined to each other both ways: 780 roads from far
// more edges per node than a street grid has, each given once.
TEST_F(MapLayersTest, EveryRoadOnceWhereJunctionsHaveManyRoads) {
  GraphSpec spec;
  constexpr uint32_t n = 40;
  for (uint32_t i = 0; i < n; ++i) {
    // Eight rows by five columns: node 39 is in row 7, column 4. Every node has its own position,
    // which lets the check below tell roads apart by their end points.
    spec.nodes.push_back(node_at(47.0f + 0.0002f * float(i % 8), 8.0f + 0.0003f * float(i / 8), i));
  }
  for (uint32_t a = 0; a < n; ++a) {
    for (uint32_t b = 0; b < n; ++b) {
      // Both directions of each pair are added and a node is never joined to itself: 40 x 39 =
      // 1,560 edges for 780 roads.
      if (a != b) spec.edges.push_back(edge_of(a, b, 50));
    }
  }
  ASSERT_TRUE(velmora_routing::testing::write_graph_file(file("k.bin"), spec).ok());
  write_chain_graph(file("coarse.bin"), 2, 40.0f, 3.0f);
  ASSERT_TRUE(run(gm_->load_mapped_graph_from_manifest(
                      write_manifest("coarse.bin", {make_partition("K", "k.bin", 46.9, 7.9, 47.1, 8.1)})))
                  .ok());
  const auto reply = segments(7.999, 46.999, 8.01, 47.01, 15);
  std::set<std::pair<double, double>> roads;  // by the unordered pair of end points
  for (const ::routing::RoadSegment& s : reply.segments()) {
    // One number per end point. Columns differ by 0.3 in it and rows by at most 0.0014, so two
    // junctions can't get the same number.
    const double a = s.coordinates(0) * 1000 + s.coordinates(1);
    const double b = s.coordinates(2) * 1000 + s.coordinates(3);
    // Smaller value first, so a road gives the same key in either direction and a second copy
    // would not enlarge the set.
    roads.insert({std::min(a, b), std::max(a, b)});
  }
  // The two counts work together: 780 segments with 780 different end point pairs means none is
  // missing and none is given twice. The limit of 30,000 at zoom 15 is not reached.
  EXPECT_EQ(reply.segments_size(), int(n * (n - 1) / 2));
  EXPECT_EQ(roads.size(), size_t(n * (n - 1) / 2));
}

TEST_F(MapLayersTest, StationsInTheBoxByIdWithTheirLimitsAndNames) {
  auto record = [](int64_t id, double lat, double lon) {
    ChargerOverlayRecord r = routing_store::testing::make_charger_record(id, lat, lon);
    r.source = "osm";
    return r;
  };
  std::vector<ChargerOverlayRecord> records;
  ChargerOverlayRecord named = record(4, 47.5, 8.5);
  named.operator_name = "Ionity";
  named.network = "Net";
  named.power_kw = 150;
  ChargerOverlayRecord networked = record(2, 47.2, 8.2);
  networked.network = "Net";
  // The ids are out of order on purpose, 4, 2, 9, 7, 3, 5, so the rising order in the replies
  // can't come from the file. The station on the corner counts as inside.
  records = {named, networked, record(9, 48.0, 9.0) /* on the box corner */, record(7, 47.1, 8.1),
             record(3, 46.9, 8.5) /* south of the box */, record(5, 47.3, 8.3)};
  load_stations(records);

  ostrane_test::LogCapture log(log_target, "debug");
  struct Case {
    int32_t max_results;
    std::vector<int64_t> ids;
  };
  // A limit of 3 gives the three lowest ids, so the cut comes after the sorting. 0 and negative
  // limits are not taken as "none".
  const Case cases[] = {{0, {2, 4, 5, 7, 9}}, {-5, {2, 4, 5, 7, 9}}, {3, {2, 4, 5}}, {10'000, {2, 4, 5, 7, 9}}};
  for (const Case& c : cases) {
    const auto reply = stations(8.0, 47.0, 9.0, 48.0, c.max_results);
    std::vector<int64_t> ids;
    for (const auto& s : reply.stations()) ids.push_back(s.id());
    EXPECT_EQ(ids, c.ids) << c.max_results;
  }
  // The line is logged at debug level, hence the level of the capture above. It is the last case's
  // line, and all five stations fit its limit.
  EXPECT_EQ(log.lines().back(), "DEBUG GetChargingStationsInBox: bbox (8, 47)-(9, 48), 5 stations");

  const auto all = stations(8.0, 47.0, 9.0, 48.0, 0);
  // Replies are sorted by id, so index 0 is station 2, index 1 is station 4 and index 2 is station
  // 5.
  ASSERT_EQ(all.stations_size(), 5);
  EXPECT_EQ(all.stations(0).name(), "Net");                   // network without an operator
  EXPECT_EQ(all.stations(1).name(), "Ionity");                // operator before network
  EXPECT_EQ(all.stations(2).name(), "osm \u00b7 5");          // neither: source and id
  EXPECT_EQ(all.stations(1).power_kw(), 150);
  EXPECT_EQ(all.stations(0).power_kw(), 0);
  EXPECT_EQ(all.stations(1).latitude(), 47.5);
  EXPECT_EQ(all.stations(1).longitude(), 8.5);

  // No more than 5,000 in one reply; 800 when no limit is asked.
  std::vector<ChargerOverlayRecord> many;
  // 5,100 stations at one point are more than the largest reply, so each of the three counts below
  // is set by a limit and not by the data.
  for (int64_t id = 1; id <= 5'100; ++id) many.push_back(record(id, 47.5, 8.5));
  load_stations(many);
  EXPECT_EQ(stations(8.0, 47.0, 9.0, 48.0, 10'000).stations_size(), 5'000);
  EXPECT_EQ(stations(8.0, 47.0, 9.0, 48.0, 0).stations_size(), 800);
  // One below the maximum passes unchanged, so the cap applies only to larger requests.
  EXPECT_EQ(stations(8.0, 47.0, 9.0, 48.0, 4'999).stations_size(), 4'999);
}

TEST_F(MapLayersTest, PartitionOutlinesWithTheirCacheAndActiveFlags) {
  // Asks the service anew at each call, so the flags are those of that moment. std::to_string
  // prints six decimals, which is why the expected text has 8.000000.
  auto overlays = [this] {
    auto reply = run(service_.get_routing_fine_partition_overlays({}));
    EXPECT_TRUE(reply.ok());
    std::vector<std::string> out;
    for (const auto& o : reply->overlays()) {
      out.push_back(o.id() + " " + std::to_string(o.min_lon()) + " " + std::to_string(o.min_lat()) + " " +
                    std::to_string(o.max_lon()) + " " + std::to_string(o.max_lat()) + (o.loaded() ? " loaded" : "") +
                    (o.active() ? " active" : ""));
    }
    return out;
  };
  // No manifest is loaded yet, and the reply is an empty list rather than a status.
  EXPECT_TRUE(overlays().empty());

  write_chain_graph(file("coarse.bin"), 2, 40.0f, 3.0f);
  write_chain_graph(file("a.bin"), 3, 47.6f, 8.5f);
  write_chain_graph(file("b.bin"), 4, 47.2f, 8.5f);
  write_chain_graph(file("c.bin"), 5, 48.2f, 8.5f);
  // The partitions are listed as B, A, C, and the outlines are expected in just that order: they
  // follow the manifest and are not sorted by id.
  ASSERT_TRUE(run(gm_->load_mapped_graph_from_manifest(write_manifest(
                      "coarse.bin", {make_partition("B", "b.bin", 47, 8, 47.5, 9), make_partition("A", "a.bin", 47.5, 8, 48, 9),
                                     make_partition("C", "c.bin", 48, 8, 48.5, 9)})))
                  .ok());
  // The coarse graph is active: no partition is.
  EXPECT_EQ(overlays(), (std::vector<std::string>{"B 8.000000 47.000000 9.000000 47.500000",
                                                  "A 8.000000 47.500000 9.000000 48.000000",
                                                  "C 8.000000 48.000000 9.000000 48.500000"}));
  // A switch to a partition maps it as the active graph, outside the
  // cache; road segments of a box bring its partition into the cache.
  ASSERT_TRUE(run(gm_->slot().switch_active_graph_label("A")).ok());
  // Called for its effect only. The box lies inside B, so B becomes loaded, while A is active
  // without being loaded and C, which nothing has touched, has neither flag.
  segments(8.4, 47.1, 8.6, 47.3, 15);
  EXPECT_EQ(overlays(), (std::vector<std::string>{"B 8.000000 47.000000 9.000000 47.500000 loaded",
                                                  "A 8.000000 47.500000 9.000000 48.000000 active",
                                                  "C 8.000000 48.000000 9.000000 48.500000"}));
}

}  // namespace
}  // namespace ostrane
