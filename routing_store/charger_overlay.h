// The charger overlay: the charging stations EV routing may use, produced
// outside the server as a small JSON manifest and a JSON records file that
// the manifest names.
//
// Both files follow the strict rules of json_reader.h (unknown keys
// ignored, a key given twice or a missing required key refused). One bad
// record or connector offer rejects the whole records file: there is no
// partial load. The records file is parsed element by element, so a large
// overlay is never held as one JSON tree.
//
// Of a record, EV planning keeps ten fields (velmora_routing's
// ChargingStation); the other seven are read, checked and dropped by
// load_charging_station_overlay.
//
// Thread safety: plain values and functions without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "common/error.h"
#include "velmora-routing/charging.h"

namespace routing_store {

struct ChargerOverlayManifest {
  uint32_t schema_version = 0;  // not interpreted
  common::DateTime created_at;          // with the offset it was written with
  std::string source_label;
  std::string target_db;
  std::optional<std::string> routing_manifest;  // absent or null: none
  std::string overlay_file;  // relative to the manifest's directory unless absolute

  bool operator==(const ChargerOverlayManifest&) const = default;
};

struct ConnectorOffer {
  std::string plug;
  uint32_t count = 0;
  float power_kw = 0;

  bool operator==(const ConnectorOffer&) const = default;
};

struct ChargerOverlayRecord {
  int64_t id = 0;
  std::string source;
  double lat = 0;  // degrees
  double lon = 0;  // degrees
  std::optional<float> power_kw;
  std::vector<ConnectorOffer> connector_offers;  // absent: empty; null is refused
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_name;  // the key "operator"
  std::optional<std::string> network;
  std::optional<std::string> plug_types;
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  std::optional<int64_t> nearest_node_id;
  std::optional<int64_t> nearest_edge_from_node;
  std::optional<int64_t> nearest_edge_to_node;
  std::optional<float> edge_offset_m;

  bool operator==(const ChargerOverlayRecord&) const = default;
};

// Errors: "Failed to read charger manifest: <path>" over the operating
// system's error, "Failed to parse charger manifest: <path>" over the JSON
// reader's message.
common::Result<ChargerOverlayManifest> load_charger_overlay_manifest(const std::string& path);

// The records in file order. Errors: "Failed to read charger overlay
// records: <path>", "Failed to parse charger overlay records: <path>".
common::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::string& path);

// The station list an overlay manifest describes, and the records file it
// came from.
struct ChargingStationOverlay {
  std::vector<velmora_routing::ChargingStation> stations;  // by id ascending, ties in file order
  std::string records_path;
};

// Reads the manifest at `manifest_path`, then the records file it names
// (its `overlay_file` joined to the manifest's directory), and turns every
// record into a ChargingStation, sorted stably by id. With a minimum power,
// records without a power or below it are left out. Errors: "Failed to load
// charger overlay manifest: <path>", "Charger manifest path has no parent
// directory", "Failed to load charger overlay records: <records path>",
// each over the reader's error.
common::Result<ChargingStationOverlay> load_charging_station_overlay(const std::string& manifest_path,
                                                                     std::optional<float> min_power_kw);

}  // namespace routing_store
