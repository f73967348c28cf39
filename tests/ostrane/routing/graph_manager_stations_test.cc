// GraphManager's charging-station list: loading from CHARGER_OVERLAY_MANIFEST,
// lookup by id and by box.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "ostrane/routing/graph_manager.h"
#include "tests/ostrane/routing/graph_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace ostrane::routing {
namespace {

using routing_store::ChargerOverlayRecord;
using routing_store::testing::charger_overlay_manifest_json;
using routing_store::testing::charger_overlay_records_json;
using routing_store::testing::make_charger_overlay_manifest;
using routing_store::testing::make_charger_record;
using routing_store::testing::write_text_file;

// Checks how the charging-station list is filled from the overlay files and then queried. Tests
// write a records file with a manifest beside it, set an environment variable to the manifest's
// path, call load_charging_stations, and look at the result through the stations() lookups, the
// count and the captured log. A load that succeeds replaces the list, even with nothing, while one
// that fails leaves the earlier list in place. The variable belongs to the whole process, so it
// has to be set before the load and cleared after each test.
class GraphManagerStationsTest : public test_support::GraphManagerFixture {
 protected:
  void TearDown() override { ::unsetenv("CHARGER_OVERLAY_MANIFEST"); }

  // Writes the records and an overlay manifest beside them and points
  // CHARGER_OVERLAY_MANIFEST at it.
  void use_overlay(const std::vector<ChargerOverlayRecord>& records) {
    // A failed ASSERT returns from this helper only, not from the calling test, and leaves the
    // variable unset.
    ASSERT_TRUE(write_text_file(file("records.json"), charger_overlay_records_json(records)).ok());
    // The manifest gives the records file by bare name, and the expected log texts show it
    // resolved to the manifest's directory.
    ASSERT_TRUE(write_text_file(file("overlay.json"),
                                charger_overlay_manifest_json(make_charger_overlay_manifest("records.json")))
                    .ok());
    ::setenv("CHARGER_OVERLAY_MANIFEST", file("overlay.json").c_str(), 1);
  }
};

TEST_F(GraphManagerStationsTest, LoadSortsStablyAndFindsTheFirstOfAnId) {
  // The ids are out of order and 7 occurs twice. The latitudes 1, 2 and 3 tell the records apart,
  // so the checks can see which 7 is returned.
  std::vector<ChargerOverlayRecord> records = {make_charger_record(7, 1, 1), make_charger_record(-3, 2, 2),
                                               make_charger_record(7, 3, 3)};
  use_overlay(records);
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  auto count = run(gm_.load_charging_stations());
  ASSERT_TRUE(count.ok()) << count.error().debug();
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO Loaded 3 charging stations from overlay artifact " +
                                                    file("records.json")}));
  auto seven = run(gm_.stations().find_charging_station(7));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->lat, 1.0);
  EXPECT_EQ(run(gm_.stations().find_charging_station(-3))->lat, 2.0);
  // 8 is above every loaded id, so the search reaches the end of the sorted list without a match.
  EXPECT_FALSE(run(gm_.stations().find_charging_station(8)).has_value());
  // In list order: -3, then the two 7s in file order.
  auto all = run(gm_.stations().charging_stations_in_bbox(-180, -90, 180, 90, 10));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::vector<double>({all[0].lat, all[1].lat, all[2].lat}), std::vector<double>({2, 1, 3}));
}

TEST_F(GraphManagerStationsTest, UnsetEmptiesTheListAndFailuresKeepIt) {
  use_overlay({make_charger_record(1, 1, 1)});
  ASSERT_TRUE(run(gm_.load_charging_stations()).ok());

  // Set but empty: the manifest cannot be read; the list stays.
  ::setenv("CHARGER_OVERLAY_MANIFEST", "", 1);
  auto empty_path = run(gm_.load_charging_stations());
  ASSERT_FALSE(empty_path.ok());
  EXPECT_EQ(empty_path.error().what(), "Failed to load charger overlay manifest: ");
  EXPECT_EQ(run(gm_.charging_station_count()), 1u);

  // A bad records file: the whole file is refused and the list stays.
  ASSERT_TRUE(write_text_file(file("records.json"), R"([{"id": 2, "source": "x", "lat": 1, "lon": 1,
      "is_fast_ac": true, "is_fast_dc": false}, {"id": 3, "source": "x", "lat": 1, "lon": 1, "is_fast_ac": true}])")
                  .ok());
  ::setenv("CHARGER_OVERLAY_MANIFEST", file("overlay.json").c_str(), 1);
  // The manifest on disk is unchanged; only the records file was rewritten. Its first record is
  // complete and its second lacks is_fast_dc, so finding id 1 afterwards shows that the new file
  // did not replace the list.
  auto bad = run(gm_.load_charging_stations());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().what(), "Failed to load charger overlay records: " + file("records.json"));
  EXPECT_EQ(run(gm_.stations().find_charging_station(1))->id, 1);

  ::unsetenv("CHARGER_OVERLAY_MANIFEST");
  // Capturing starts only now, so the exact comparison below covers this load alone.
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  auto unset = run(gm_.load_charging_stations());
  ASSERT_TRUE(unset.ok());
  // Unlike the failures above, an unset variable counts as a successful load, and the count drops
  // from 1 to 0.
  EXPECT_EQ(*unset, 0u);
  EXPECT_EQ(run(gm_.charging_station_count()), 0u);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"INFO No CHARGER_OVERLAY_MANIFEST set; charging station list empty"}));
}

TEST_F(GraphManagerStationsTest, EmptyRecordsFileLoadsNoStations) {
  use_overlay({});
  ostrane_test::LogCapture logs("ostrane::routing::graph");
  auto count = run(gm_.load_charging_stations());
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0u);
  // Both this load and one with the variable unset return 0; the log line tells them apart.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO Loaded 0 charging stations from overlay artifact " +
                                                    file("records.json")}));
}

TEST_F(GraphManagerStationsTest, BoxQueries) {
  std::vector<ChargerOverlayRecord> records;
  // 6000 stations at one point exceed the 5000 limit, so the cut is visible, and ids from 0 make
  // the expected first result 0.
  for (int i = 0; i < 6000; ++i) records.push_back(make_charger_record(i, 47.0, 8.0));
  records.push_back(make_charger_record(9000, 47.5, 8.5));  // on the box's corner
  records.push_back(make_charger_record(9001, 47.5000001, 8.0));
  use_overlay(records);
  ASSERT_TRUE(run(gm_.load_charging_stations()).ok());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // Boxes give longitude before latitude, whereas make_charger_record takes latitude first.
    double min_lon, min_lat, max_lon, max_lat;
    size_t max_results;
    size_t want_count;
    int64_t want_first_id;
  };
  // The 7..9 by 46..48 box holds all 6002 stations, so its counts of 1 and 5000 come from the
  // limit alone. In the edge case, 9000 sits exactly on the minimum corner, while 9001 is left out
  // by its longitude, 8.0 < 8.5. With bounds 9 to 7 no longitude fits, so the box does not wrap
  // around.
  const Case cases[] = {
      {"max_results 0 gives one", 7, 46, 9, 48, 0, 1, 0},
      {"10000 is cut to 5000", 7, 46, 9, 48, 10000, 5000, 0},
      {"edges are inside", 8.5, 47.5, 9, 48, 10, 1, 9000},
      {"NaN bound matches nothing", nan, 46, 9, 48, 10, 0, -1},
      {"inverted box matches nothing", 9, 46, 7, 48, 10, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = run(gm_.stations().charging_stations_in_bbox(c.min_lon, c.min_lat, c.max_lon, c.max_lat, c.max_results));
    EXPECT_EQ(found.size(), c.want_count);
    // EXPECT_EQ does not stop the test, and front() on an empty vector is undefined, hence the
    // guard. The -1 entries are therefore placeholders for cases that expect no station.
    if (!found.empty()) EXPECT_EQ(found.front().id, c.want_first_id);
  }
}

}  // namespace
}  // namespace ostrane::routing
