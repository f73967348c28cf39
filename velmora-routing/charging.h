// Charging stations as EV planning sees them, and the test whether the
// vehicle can charge at one (plug compatibility).
//
// The graph manager builds its station list from the charger overlay and,
// before each EV plan, reduces it with filter_by_plug_types; the planners
// only ever see the reduced list. Everything here is synchronous and free of
// shared state; a station is a plain value that owns its strings (a copy is
// a deep copy).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_routing {

// Ten fields of a charger-overlay record, named after its keys.
struct ChargingStation {
  int64_t id = 0;  // the graph manager keeps its list sorted by id
  std::string source;
  double lat = 0;  // degrees
  double lon = 0;  // degrees
  std::optional<float> power_kw;
  std::optional<std::string> operator_name;  // the overlay key "operator"
  std::optional<std::string> network;
  // Plug types offered, names separated by commas ("Type2, CCS").
  std::optional<std::string> plug_types;
  bool is_fast_ac = false;  // carried, not read by the routing engine
  bool is_fast_dc = false;  // carried, not read by the routing engine

  bool operator==(const ChargingStation&) const = default;
};

// `text` without leading and trailing Unicode white space (the
// White_Space property, what a standard string trim removes). Invalid UTF-8
// ends the trim where it starts.
std::string_view trim_white_space(std::string_view text);

// True when one of the vehicle's plugs is among the station's plug types.
// Names are trimmed of Unicode white space and compared with ASCII letters
// lower-cased; a vehicle plug is one name even when it contains a comma.
bool station_has_compatible_plug(const ChargingStation& station,
                                 std::span<const std::string> vehicle_plugs);

// The stations the vehicle can use, in their order. An empty plug list keeps
// every station and logs nothing; otherwise one INFO line reports the counts.
std::vector<ChargingStation> filter_by_plug_types(std::vector<ChargingStation> stations,
                                                  std::span<const std::string> vehicle_plugs);

}  // namespace velmora_routing
