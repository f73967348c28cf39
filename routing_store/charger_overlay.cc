/*
 * Turns a charger manifest and the records file it names into manifest, record or station values.
 * Each object is read through a JsonFields, whose error state is checked once after its fields
 * have been read. for_each_record is the single path through the records file: one caller keeps
 * the records whole, the other filters them and converts them to stations as they arrive. Either
 * one returns its list only if the entire file was read without an error.
 */
#include "routing_store/charger_overlay.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "common/json_reader.h"
#include "common/json_stream.h"
#include "common/paths.h"

namespace routing_store {

namespace {

constexpr size_t max_manifest_bytes = size_t(64) << 20;
// A records file of every station of a continent stays well below this.
constexpr size_t max_records_bytes = size_t(1) << 30;

// A failing field does not end the function at once. The one ok() check before the return covers
// all the reads, so a new field has to be read above it.
common::Result<ChargerOverlayManifest> parse_overlay_manifest(std::string_view text) {
  common::Result<nlohmann::json> value = common::parse_json_strict(text);
  if (!value) return std::move(value).error();
  common::JsonFields f(*value, "ChargerOverlayManifest", "");
  ChargerOverlayManifest m;
  m.schema_version = f.required<uint32_t>("schema_version");
  m.created_at = f.required<common::DateTime>("created_at");
  m.source_label = f.required<std::string>("source_label");
  m.target_db = f.required<std::string>("target_db");
  m.routing_manifest = f.optional<std::string>("routing_manifest");
  m.overlay_file = f.required<std::string>("overlay_file");
  if (!f.ok()) return f.take_error();
  return m;
}

// Reports a bad offer by failing the enclosing record's JsonFields instead of returning an error,
// so read_record finds it in its own final check.
void read_connector_offers(const nlohmann::json& offers, const std::string& path, common::JsonFields& record,
                           std::vector<ConnectorOffer>& out) {
  out.reserve(offers.size());
  // Testing record.ok() here stops the loop after the first bad offer, and skips the offers
  // altogether when an earlier field of the record has already failed.
  for (size_t i = 0; i < offers.size() && record.ok(); ++i) {
    common::JsonFields f(offers[i], "ConnectorOffer", common::JsonFields::element_path(path, i));
    ConnectorOffer offer;
    offer.plug = f.required<std::string>("plug");
    offer.count = f.required<uint32_t>("count");
    offer.power_kw = f.required<float>("power_kw");
    if (!f.ok()) record.fail(f.take_error().what());
    // An offer that failed is appended too, half filled. That has no effect, because read_record
    // then returns the error and drops the whole record.
    out.push_back(std::move(offer));
  }
}

common::Result<ChargerOverlayRecord> read_record(const nlohmann::json& value, size_t index) {
  // The parent path is empty because records are elements of the file's top-level array; the index
  // tells them apart.
  common::JsonFields f(value, "ChargerOverlayRecord", common::JsonFields::element_path("", index));
  ChargerOverlayRecord r;
  r.id = f.required<int64_t>("id");
  r.source = f.required<std::string>("source");
  r.lat = f.required<double>("lat");
  r.lon = f.required<double>("lon");
  r.power_kw = f.optional<float>("power_kw");
  if (const nlohmann::json* offers = f.optional_array("connector_offers")) {
    read_connector_offers(*offers, f.key_path("connector_offers"), f, r.connector_offers);
  }
  r.type2_max_kw = f.optional<float>("type2_max_kw");
  r.type2_cable_max_kw = f.optional<float>("type2_cable_max_kw");
  // The member cannot share the key's name, since operator is a C++ keyword.
  r.operator_name = f.optional<std::string>("operator");
  r.network = f.optional<std::string>("network");
  r.plug_types = f.optional<std::string>("plug_types");
  r.is_fast_ac = f.required<bool>("is_fast_ac");
  r.is_fast_dc = f.required<bool>("is_fast_dc");
  r.nearest_node_id = f.optional<int64_t>("nearest_node_id");
  r.nearest_edge_from_node = f.optional<int64_t>("nearest_edge_from_node");
  r.nearest_edge_to_node = f.optional<int64_t>("nearest_edge_to_node");
  r.edge_offset_m = f.optional<float>("edge_offset_m");
  if (!f.ok()) return f.take_error();
  return r;
}

// Reads the records file and hands each record over in file order.
common::Result<void> for_each_record(const std::string& path,
                                     const std::function<void(ChargerOverlayRecord&&)>& take) {
  // Records before a bad one have already been passed to take when the error comes back. A caller
  // must therefore discard what it collected, as both callers here do by returning the error.
  return common::load_json_file(path, max_records_bytes, "charger overlay records",
                        [&](std::string_view text) -> common::Result<void> {
                          return common::parse_json_array_strict(
                              text, [&](size_t index, nlohmann::json element) -> common::Result<void> {
                                common::Result<ChargerOverlayRecord> record = read_record(element, index);
                                if (!record) return std::move(record).error();
                                take(std::move(record).value());
                                return common::Ok{};
                              });
                        });
}

// Moves the strings out of the record, so the caller must not rely on r's text fields afterwards.
velmora_routing::ChargingStation to_station(ChargerOverlayRecord&& r) {
  velmora_routing::ChargingStation s;
  s.id = r.id;
  s.source = std::move(r.source);
  s.lat = r.lat;
  s.lon = r.lon;
  s.power_kw = r.power_kw;
  s.operator_name = std::move(r.operator_name);
  s.network = std::move(r.network);
  s.plug_types = std::move(r.plug_types);
  s.is_fast_ac = r.is_fast_ac;
  s.is_fast_dc = r.is_fast_dc;
  return s;
}

}  // namespace

common::Result<ChargerOverlayManifest> load_charger_overlay_manifest(const std::string& path) {
  return common::load_json_file(path, max_manifest_bytes, "charger manifest", parse_overlay_manifest);
}

common::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::string& path) {
  std::vector<ChargerOverlayRecord> records;
  common::Result<void> r = for_each_record(path, [&](ChargerOverlayRecord&& record) {
    records.push_back(std::move(record));
  });
  if (!r) return std::move(r).error();
  return records;
}

common::Result<ChargingStationOverlay> load_charging_station_overlay(const std::string& manifest_path,
                                                                     std::optional<float> min_power_kw) {
  common::Result<ChargerOverlayManifest> manifest = load_charger_overlay_manifest(manifest_path);
  if (!manifest) {
    return std::move(manifest).error().context("Failed to load charger overlay manifest: " + manifest_path);
  }
  std::optional<std::string> dir = common::parent_directory(manifest_path);
  // This check comes before overlay_file is looked at, so a manifest path without a parent is
  // refused even when overlay_file is absolute.
  if (!dir) return common::Error("Charger manifest path has no parent directory");

  ChargingStationOverlay overlay;
  overlay.records_path = common::join_path(*dir, manifest->overlay_file);
  common::Result<void> read = for_each_record(overlay.records_path, [&](ChargerOverlayRecord&& record) {
    // With a minimum of 50, a record of 50 stays, while one of 22 or without a power is dropped.
    // Without a minimum, records lacking a power stay too. Because the comparison is negated, a
    // NaN minimum drops every record.
    if (min_power_kw && !(record.power_kw && *record.power_kw >= *min_power_kw)) return;
    overlay.stations.push_back(to_station(std::move(record)));
  });
  if (!read) {
    return std::move(read).error().context("Failed to load charger overlay records: " + overlay.records_path);
  }
  // Duplicate ids are kept, not merged: ids 7, 3, 7 become 3, 7, 7. A plain std::sort would leave
  // the order of the two 7s open, so the same file could give different lists.
  std::stable_sort(overlay.stations.begin(), overlay.stations.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return overlay;
}

}  // namespace routing_store
