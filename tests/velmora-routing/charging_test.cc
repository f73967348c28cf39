/*
 * Pins down how charging stations are matched to a vehicle's plugs, first for one station at a
 * time and then for a whole list. A table pairs a station's plug text with the vehicle's plug
 * names, and a second test runs the list filter and reads back what it logged. Both build their
 * stations with the same helper, which sets just the id, source and plug text.
 */
#include "velmora-routing/charging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace velmora_routing {
namespace {

ChargingStation station(int64_t id, std::optional<std::string> plugs) {
  ChargingStation s;
  s.id = id;
  s.source = "test";
  s.plug_types = std::move(plugs);
  return s;
}

// The station side is one comma-separated text, while a vehicle entry is one whole name, so the
// vehicle plug "CCS,Type2" matches nothing. Empty pieces never match each other. The literals are
// split after \x9c and \xbc because a hex escape would otherwise swallow the "be" of "ber".
TEST(Charging, PlugCompatibility) {
  const struct {
    const char* name;
    std::optional<std::string> station_plugs;
    std::vector<std::string> vehicle_plugs;
    bool want;
  } cases[] = {
      {"trimmed and lower-cased", "Type2, CCS", {" ccs "}, true},
      {"CCS2 is not CCS", "Type2, CCS", {"CCS2"}, false},
      {"Type 2 is not Type2", "Type 2", {"Type2"}, false},
      {"second vehicle plug matches", "CHAdeMO,Type2", {"ccs", "TYPE2"}, true},
      {"only commas and blanks", " , ,, ", {"", " "}, false},
      {"empty plug text", "", {"Type2"}, false},
      {"no plug text", std::nullopt, {"Type2"}, false},
      {"blank vehicle plug", "Type2", {"  "}, false},
      {"empty vehicle list", "Type2", {}, false},
      {"non-ASCII letters are not folded", "\xc3\x9c" "ber", {"\xc3\xbc" "ber"}, false},
      {"non-ASCII letters equal byte for byte", "\xc3\x9c" "ber", {"\xc3\x9c" "BER"}, true},
      {"vehicle plug is one name", "CCS,Type2", {"CCS,Type2"}, false},
      {"Unicode white space trimmed", "\xe3\x80\x80" "Type2\xc2\xa0", {"\xe2\x80\x83type2\t"}, true},
      {"other Unicode space kept", "\xe2\x80\x8b" "Type2", {"type2"}, false},  // U+200B is no White_Space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(station_has_compatible_plug(station(1, c.station_plugs), c.vehicle_plugs), c.want);
  }
}

TEST(Charging, FilterKeepsOrderAndLogs) {
  ostrane_test::LogCapture log("velmora_routing::charging", "info");
  std::vector<ChargingStation> stations;
  for (int64_t id = 1; id <= 10; ++id) {
    // Ids 3, 6 and 9 get a plug; the other seven have no plug text and must drop out.
    stations.push_back(station(id, id % 3 == 0 ? std::optional<std::string>("CCS") : std::nullopt));
  }
  stations[0].operator_name = "Op";

  // An empty plug list switches the filter off and logs nothing, although the single-station check
  // answers false for an empty list. The filter therefore cannot simply apply that check to each
  // station.
  const std::vector<ChargingStation> all = filter_by_plug_types(stations, {});
  EXPECT_EQ(all, stations);
  EXPECT_TRUE(log.messages().empty());

  const std::vector<std::string> plugs = {"Type2", " CCS"};
  const std::vector<ChargingStation> kept = filter_by_plug_types(stations, plugs);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].id, 3);
  EXPECT_EQ(kept[1].id, 6);
  EXPECT_EQ(kept[2].id, 9);
  // The log shows the vehicle plugs as given, not trimmed, hence the two blanks before CCS.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Plug filter: 10 -> 3 stations (vehicle supports: Type2,  CCS)"});
}

}  // namespace
}  // namespace velmora_routing
