// The charger overlay: manifest and records readers, and the station list
// built from them.
#include "routing_store/charger_overlay.h"

#include <gtest/gtest.h>

#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/temp_dir.h"

namespace routing_store {
namespace {

using testing::write_text_file;

// The cases edit this text by exact substring, so its spacing and line breaks matter: the
// "overlay_file missing" case searches for a comma, a newline, two spaces and the key.
// Reformatting the literal means updating those search strings as well.
constexpr const char* base_manifest = R"({
  "schema_version": 2,
  "created_at": "2024-05-01T10:00:00+01:00",
  "source_label": "ocm",
  "target_db": "db",
  "routing_manifest": "../routing/manifest.json",
  "overlay_file": "records.json"
})";

// One record with every key; the cases below change one piece of it.
constexpr const char* base_record = R"({"id": 5, "source": "ocm", "lat": 47.1, "lon": 8.2, "power_kw": 150,
  "connector_offers": [{"plug": "CCS", "count": 2, "power_kw": 150.5}], "type2_max_kw": 22,
  "type2_cable_max_kw": null, "operator": "Op", "network": null, "plug_types": "CCS, Type2",
  "is_fast_ac": false, "is_fast_dc": true, "nearest_node_id": 9, "nearest_edge_from_node": -1,
  "nearest_edge_to_node": null, "edge_offset_m": 3.5})";

// Returns a copy of `text` with the first occurrence of `from` replaced by `to`; later occurrences
// stay. Passing an empty `to` cuts the piece out, and the caller must then include a neighbouring
// comma in `from` so that the rest is still valid JSON.
std::string with(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  // A piece that is not found fails the test here. Otherwise a case whose search string no longer
  // matches would load the unedited text, and the "it loads" cases would pass without testing
  // anything. EXPECT is used because ASSERT cannot return from a function with a return value.
  EXPECT_NE(at, std::string::npos) << from;
  // `replace` at npos would throw std::out_of_range, so the text goes back unchanged after the
  // failure has been recorded.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each case goes through a real file and the public loader, so the error context added around the
// parser's message is tested along with it. An absent and a null routing_manifest both load, while
// overlay_file is required.
TEST(ChargerOverlayTest, ManifestFixtureTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // the innermost message; "" when it loads
  };
  const std::string b = base_manifest;
  const Case cases[] = {
      {"complete", b, ""},
      {"routing_manifest absent", with(b, "\"routing_manifest\": \"../routing/manifest.json\",", ""), ""},
      {"routing_manifest null", with(b, "\"../routing/manifest.json\"", "null"), ""},
      {"overlay_file missing", with(b, ",\n  \"overlay_file\": \"records.json\"", ""),
       "missing field `overlay_file`"},
      {"duplicate key", with(b, "\"target_db\": \"db\"", "\"target_db\": \"db\", \"target_db\": \"x\""),
       "duplicate field `target_db`"},
      {"bad created_at", with(b, "2024-05-01T10:00:00+01:00", "yesterday"),
       "invalid value: string, expected an RFC 3339 date-time with an offset at created_at"},
      {"not an object", "\"records.json\"", "invalid type: string, expected struct ChargerOverlayManifest"},
  };
  ostrane_test::TempDir dir;
  // One path serves all cases; each write replaces the previous case's text, and the path is part
  // of the expected message.
  const std::string path = dir.file("overlay.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_text_file(path, c.text).ok());
    auto m = load_charger_overlay_manifest(path);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(m.ok()) << m.error().debug();
      continue;
    }
    // Stops the whole test, not just this case, because the next line needs an error to look at.
    ASSERT_FALSE(m.ok());
    // The chain runs from the outermost context to the cause. Comparing the whole vector also
    // fails when a context is added or lost between the two.
    EXPECT_EQ(m.error().chain(), (std::vector<std::string>{"Failed to parse charger manifest: " + path, c.want}));
  }
  // A file that cannot be read has a different outer message from one that cannot be parsed:
  // "read" here, "parse" in the table above.
  auto missing = load_charger_overlay_manifest(dir.file("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().what(), "Failed to read charger manifest: " + dir.file("none.json"));
}

TEST(ChargerOverlayTest, ManifestKeepsItsOffsetAndOptionalManifest) {
  ostrane_test::TempDir dir;
  ASSERT_TRUE(write_text_file(dir.file("m.json"), base_manifest).ok());
  auto m = load_charger_overlay_manifest(dir.file("m.json"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->created_at.offset_minutes, 60);
  // 10:00 at +01:00 is 09:00 UTC. The offset of 60 minutes is kept beside the time, so the
  // original local time can still be recovered.
  EXPECT_EQ(m->created_at.to_utc(), *common::parse_rfc3339("2024-05-01T09:00:00Z"));
  // Kept exactly as written: the loader does not resolve the "../" against the manifest's
  // directory.
  EXPECT_EQ(m->routing_manifest, "../routing/manifest.json");
  EXPECT_EQ(m->overlay_file, "records.json");
}

// Checks which keys a record may lack and how an error names its place, as [element].key[element].
// connector_offers may be absent but not null, and power_kw may be absent, while is_fast_dc is
// required.
TEST(ChargerOverlayTest, RecordsFixtureTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // the innermost message; "" when it loads
  };
  const std::string r = base_record;
  // Some cases put a good record in front of the bad element, so the expected index is [1]; this
  // shows that the position is counted and not fixed at [0]. The "not an array" case passes the
  // bare record without brackets.
  const Case cases[] = {
      {"empty array", "[ ]", ""},
      {"two records", "[" + r + ",\n" + r + "]", ""},
      {"connector_offers absent",
       "[" + with(r, "\"connector_offers\": [{\"plug\": \"CCS\", \"count\": 2, \"power_kw\": 150.5}],", "") + "]", ""},
      {"power_kw absent", "[" + with(r, "\"power_kw\": 150,", "") + "]", ""},
      {"connector_offers null",
       "[" + r + "," + with(r, "[{\"plug\": \"CCS\", \"count\": 2, \"power_kw\": 150.5}]", "null") + "]",
       "invalid type: null, expected a sequence at [1].connector_offers"},
      {"offer without count", "[" + with(r, "\"count\": 2, ", "") + "]",
       "missing field `count` at [0].connector_offers[0]"},
      {"offer not an object", "[" + with(r, "[{\"plug\": \"CCS\", \"count\": 2, \"power_kw\": 150.5}]", "[1]") + "]",
       "invalid type: integer, expected struct ConnectorOffer at [0].connector_offers[0]"},
      {"is_fast_dc missing", "[" + with(r, "\"is_fast_dc\": true,", "") + "]", "missing field `is_fast_dc` at [0]"},
      {"flag as a number", "[" + with(r, "\"is_fast_ac\": false", "\"is_fast_ac\": 0") + "]",
       "invalid type: integer, expected a boolean at [0].is_fast_ac"},
      {"fractional node id", "[" + with(r, "\"nearest_node_id\": 9", "\"nearest_node_id\": 9.5") + "]",
       "invalid type: floating point number, expected an integer from -9223372036854775808 to "
       "9223372036854775807 at [0].nearest_node_id"},
      {"duplicate key", "[" + with(r, "\"id\": 5", "\"id\": 5, \"id\": 6") + "]", "duplicate field `id` at [0]"},
      {"element not an object", "[" + r + ", []]", "invalid type: sequence, expected struct ChargerOverlayRecord at [1]"},
      {"not an array", r, "invalid type: map, expected a sequence"},
      {"text after the array", "[]]",
       "parse error at line 1, column 3: syntax error while parsing value - unexpected ']'; expected end of input"},
  };
  ostrane_test::TempDir dir;
  const std::string path = dir.file("records.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_text_file(path, c.text).ok());
    auto records = load_charger_overlay_records(path);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(records.ok()) << records.error().debug();
      continue;
    }
    ASSERT_FALSE(records.ok());
    // The path sits in the outer message and the position inside the JSON in the inner one.
    EXPECT_EQ(records.error().chain(),
              (std::vector<std::string>{"Failed to parse charger overlay records: " + path, c.want}));
  }
}

TEST(ChargerOverlayTest, RecordKeepsEveryField) {
  ostrane_test::TempDir dir;
  ASSERT_TRUE(write_text_file(dir.file("r.json"), std::string("[") + base_record + "]").ok());
  auto records = load_charger_overlay_records(dir.file("r.json"));
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  // Fields not assigned below, such as network, type2_cable_max_kw and nearest_edge_to_node, keep
  // what the helper gives them. The comparison therefore also needs the helper's defaults to match
  // the nulls and the false flag in the base record.
  ChargerOverlayRecord want = testing::make_charger_record(5, 47.1, 8.2);
  want.source = "ocm";
  want.power_kw = 150.0f;
  // 150.5, like 3.5 and 22, is exact in binary floating point, so comparing with == needs no
  // tolerance.
  want.connector_offers = {ConnectorOffer{"CCS", 2, 150.5f}};
  want.type2_max_kw = 22.0f;
  want.operator_name = "Op";
  want.plug_types = "CCS, Type2";
  want.is_fast_dc = true;
  want.nearest_node_id = 9;
  // A negative node id is an ordinary value here and must not be read as an absent one.
  want.nearest_edge_from_node = -1;
  want.edge_offset_m = 3.5f;
  EXPECT_EQ(records->front(), want);

  // The writer's output reads back the same.
  ASSERT_TRUE(write_text_file(dir.file("w.json"), testing::charger_overlay_records_json(*records)).ok());
  // Compares with the records read first, not with `want`, so this checks that writer and reader
  // agree with each other.
  auto again = load_charger_overlay_records(dir.file("w.json"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *records);
}

TEST(ChargerOverlayTest, StationListIsSortedStablyAndResolvedBesideTheManifest) {
  ostrane_test::TempDir dir;
  // The file order is 7, -3, 7. The repeated id makes the order of equal ids visible, and the
  // different latitudes tell the two apart after sorting.
  std::vector<ChargerOverlayRecord> records = {testing::make_charger_record(7, 1, 1),
                                               testing::make_charger_record(-3, 2, 2),
                                               testing::make_charger_record(7, 3, 3)};
  // Only the two id-7 records are given a power, 50 and 11; the record with id -3 is left without
  // one for the filter check below.
  records[0].power_kw = 50;
  records[2].power_kw = 11;
  ASSERT_TRUE(write_text_file(dir.file("records.json"), testing::charger_overlay_records_json(records)).ok());
  ASSERT_TRUE(write_text_file(dir.file("overlay.json"),
                              testing::charger_overlay_manifest_json(testing::make_charger_overlay_manifest("records.json")))
                  .ok());

  // Without a minimum power nothing is filtered, so all three stations come back, the one without
  // a power included.
  auto overlay = load_charging_station_overlay(dir.file("overlay.json"), std::nullopt);
  ASSERT_TRUE(overlay.ok()) << overlay.error().debug();
  // The manifest says just "records.json"; the result is that name joined to the manifest's own
  // directory, not to the working directory.
  EXPECT_EQ(overlay->records_path, dir.file("records.json"));
  ASSERT_EQ(overlay->stations.size(), 3u);
  EXPECT_EQ(overlay->stations[0].id, -3);
  EXPECT_EQ(overlay->stations[1].lat, 1.0);  // the two id-7 stations keep their file order
  EXPECT_EQ(overlay->stations[2].lat, 3.0);

  // A minimum power leaves out stations without a power or below it.
  auto fast = load_charging_station_overlay(dir.file("overlay.json"), 20.0f);
  // With a minimum of 20, the 50 stays, the 11 is too low and id -3 has no power to compare, which
  // leaves one station.
  ASSERT_TRUE(fast.ok());
  ASSERT_EQ(fast->stations.size(), 1u);
  EXPECT_EQ(fast->stations[0].power_kw, 50.0f);

  // An absolute overlay_file is read from its own path.
  ostrane_test::TempDir other;
  // This manifest lies in another directory that holds no records file, so the load can succeed
  // only if the absolute path is used as it stands.
  ASSERT_TRUE(write_text_file(other.file("m.json"), testing::charger_overlay_manifest_json(
                                                        testing::make_charger_overlay_manifest(dir.file("records.json"))))
                  .ok());
  auto absolute = load_charging_station_overlay(other.file("m.json"), std::nullopt);
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute->records_path, dir.file("records.json"));

  // A failing records file names the resolved path in both contexts.
  ASSERT_TRUE(write_text_file(dir.file("records.json"), "[{}]").ok());
  // The manifest is still the valid one from above, so the failure comes from the records step.
  // That adds its own "load" context around the reader's "parse" context and the cause, three
  // messages in all.
  auto bad = load_charging_station_overlay(dir.file("overlay.json"), std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{"Failed to load charger overlay records: " + dir.file("records.json"),
                                      "Failed to parse charger overlay records: " + dir.file("records.json"),
                                      "missing field `id` at [0]"}));
  auto no_manifest = load_charging_station_overlay("", std::nullopt);
  ASSERT_FALSE(no_manifest.ok());
  // Only the two outer messages are compared; the cause below them is left open.
  EXPECT_EQ(no_manifest.error().chain()[0], "Failed to load charger overlay manifest: ");
  EXPECT_EQ(no_manifest.error().chain()[1], "Failed to read charger manifest: ");
}

}  // namespace
}  // namespace routing_store
