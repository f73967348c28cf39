// Files for EV route tests through the graph manager and the server: a
// straight two-way road going east at 47 N with a node every kilometre
// (edges of exactly 1,000 m, residential, 50 km/h), charging stations on
// road nodes in a charger overlay, and a configuration directory whose
// vehicle uses exactly 250 Wh per kilometre (no air drag, no elevation),
// holds 40 kWh, keeps 4 kWh in reserve and charges to 32 kWh.
//
//   node k = OSM id base + k, at kilometre k:   0 -- 1 -- 2 -- ... -- km
//
// Header-only; needs the graph-file and routing-data writers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/graph_shorthand.h"
#include "velmora-routing/config.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace ostrane::routing::test_support {

inline constexpr double road_lat_deg = 47.0;
inline constexpr double road_lon0_deg = 8.0;
inline constexpr uint8_t road_speed_kmh = 50;
inline constexpr uint8_t residential_code = 11;
inline constexpr double test_capacity_kwh = 40.0;

// Longitude of kilometre `k` (a kilometre of great-circle distance).
inline double road_lon_deg(int k) {
  const double lat_per_km = 1000.0 / (velmora_routing::earth_radius_m * velmora_routing::deg_to_rad);
  return road_lon0_deg + k * lat_per_km / std::cos(road_lat_deg * velmora_routing::deg_to_rad);
}

// The stored (32-bit) position of road node `k`, widened.
inline double stored_lat(int /*k*/) { return double(float(road_lat_deg)); }
inline double stored_lon(int k) { return double(float(road_lon_deg(k))); }

// Writes the road of `km` kilometres with ids base + k as `path`.
inline void write_ev_road(const std::string& path, int km, int64_t id_base = 2000) {
  velmora_routing::testing::GraphSpec spec;
  for (int k = 0; k <= km; ++k) {
    spec.nodes.push_back(ostrane_test::node_at(float(road_lat_deg), float(road_lon_deg(k)), id_base + k));
  }
  for (int k = 0; k < km; ++k) {
    for (auto [from, to] : {std::pair{k, k + 1}, std::pair{k + 1, k}}) {
      velmora_routing::testing::EdgeSpec e = ostrane_test::edge_of(uint32_t(from), uint32_t(to), 1000.0f);
      e.highway_code = residential_code;
      e.maxspeed_kmh = road_speed_kmh;
      spec.edges.push_back(e);
    }
  }
  auto written = velmora_routing::testing::write_graph_file(path, spec);
  ASSERT_TRUE(written.ok()) << written.error().debug();
}

// A station of the overlay: its id and the road kilometre it stands at.
struct RoadStation {
  int64_t id = 0;
  int km = 0;
  std::optional<std::string> operator_name;
  std::optional<std::string> network;
};

// Writes the overlay records and their manifest into `dir`; returns the
// manifest's path (for CHARGER_OVERLAY_MANIFEST).
inline std::string write_road_stations(const std::string& dir, const std::vector<RoadStation>& stations) {
  namespace rt = routing_store::testing;
  std::vector<routing_store::ChargerOverlayRecord> records;
  for (const RoadStation& s : stations) {
    routing_store::ChargerOverlayRecord r = rt::make_charger_record(s.id, stored_lat(s.km), stored_lon(s.km));
    r.power_kw = 50.0f;
    r.operator_name = s.operator_name;
    r.network = s.network;
    r.plug_types = "CCS";
    records.push_back(r);
  }
  const std::string manifest = dir + "/charger-overlay-manifest.json";
  EXPECT_TRUE(rt::write_text_file(dir + "/charger-overlay.json", rt::charger_overlay_records_json(records)).ok());
  EXPECT_TRUE(rt::write_text_file(manifest, rt::charger_overlay_manifest_json(
                                                rt::make_charger_overlay_manifest("charger-overlay.json")))
                  .ok());
  return manifest;
}

inline constexpr const char* test_vehicle_yaml =
    "battery_capacity_kwh: 40\n"
    "base_consumption_wh_per_km: 250\n"
    "aero_factor: 0\n"
    "min_charge_kwh: 4\n"
    "charge_target_pct: 0.8\n";

// The test vehicle as the configuration directory gives it.
inline velmora_routing::EvConfig test_vehicle() {
  velmora_routing::EvConfig config;
  config.battery_capacity_kwh = 40.0f;
  config.base_consumption_wh_per_km = 250.0f;
  config.aero_factor = 0.0f;
  config.min_charge_kwh = 4.0f;
  config.charge_target_fraction = 0.8f;
  return config;
}

// A configuration directory (database, navigation and vehicle files) with
// the test vehicle, in `dir`; returns its path.
inline std::string write_test_config(const std::string& dir) {
  const std::filesystem::path root = std::filesystem::path(dir) / "config";
  std::filesystem::create_directories(root / "vehicles");
  std::ofstream(root / "database.yaml") << "";
  std::ofstream(root / "navigation.yaml") << "route:\n  start: {latitude: 47, longitude: 8}\n"
                                              "  end: {latitude: 47, longitude: 8.5}\nvehicle: road_test\n";
  std::ofstream(root / "vehicles" / "road_test.yaml") << test_vehicle_yaml;
  return root.string();
}

}  // namespace ostrane::routing::test_support
