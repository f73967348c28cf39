/*
 * Turns manifests and charger records into indented JSON text and builds small ready-made values
 * to feed the writers. A value from a make_ function can be adjusted field by field, serialised,
 * and its text passed to write_text_file, which alone touches the disk. Both manifest writers send
 * their creation time through format_rfc3339, and optional fields go through or_null.
 */
#include "routing_store/testing/routing_data_writer.h"

#include <cstdio>
#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace routing_store::testing {

namespace {

using ordered = nlohmann::ordered_json;

template <class T>
ordered or_null(const std::optional<T>& v) {
  return v ? ordered(*v) : ordered(nullptr);
}

}  // namespace

std::string format_rfc3339(const common::DateTime& t) {
  using namespace std::chrono;
  // The stored seconds are UTC and the text shows local time, so the offset is added: 09:00:00 UTC
  // with offset 60 prints as 10:00:00 followed by +01:00.
  const sys_seconds local = t.utc_seconds + minutes(t.offset_minutes);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", local);
  // Padded to nine digits because the value counts nanoseconds: 5 gives .000000005, and without
  // the zeros it would read as half a second.
  if (t.nanosecond != 0) out += fmt::format(".{:09}", t.nanosecond);
  if (t.offset_minutes == 0) return out + "Z";
  // The sign is printed separately, so the division works on the magnitude: -90 becomes 90, then
  // 01 and 30, giving -01:30. Dividing -90 itself would put a minus in both parts.
  const int32_t m = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  return out + fmt::format("{}{:02}:{:02}", t.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
}

std::string routing_manifest_json(const RoutingManifest& m) {
  ordered partitions = ordered::array();
  for (const PartitionMeta& p : m.partitions) {
    // nlohmann::json takes a braced list of two-element lists that each start with a string as an
    // object, so each pair is a key and its value. ordered_json keeps them in this order, where
    // the plain json type would sort by key.
    partitions.push_back(ordered{{"id", p.id},
                                 {"file", p.file},
                                 {"min_lat", p.min_lat},
                                 {"min_lon", p.min_lon},
                                 {"max_lat", p.max_lat},
                                 {"max_lon", p.max_lon},
                                 {"node_count", p.node_count},
                                 {"edge_count", p.edge_count}});
  }
  ordered j{{"schema_version", m.schema_version},
            {"created_at", format_rfc3339(m.created_at)},
            {"batch_id", m.batch_id},
            {"source_label", m.source_label},
            {"region_label", m.region_label},
            {"target_db", m.target_db},
            {"graph_file", m.graph_file},
            {"coarse_graph_file", m.coarse_graph_file},
            {"partitions", partitions}};
  return j.dump(2);
}

std::string charger_overlay_manifest_json(const ChargerOverlayManifest& m) {
  ordered j{{"schema_version", m.schema_version},
            {"created_at", format_rfc3339(m.created_at)},
            {"source_label", m.source_label},
            {"target_db", m.target_db},
            {"routing_manifest", or_null(m.routing_manifest)},
            {"overlay_file", m.overlay_file}};
  return j.dump(2);
}

std::string charger_overlay_records_json(std::span<const ChargerOverlayRecord> records) {
  ordered out = ordered::array();
  for (const ChargerOverlayRecord& r : records) {
    // Starts as an array, so a record without offers writes [] and not null.
    ordered offers = ordered::array();
    for (const ConnectorOffer& o : r.connector_offers) {
      offers.push_back(ordered{{"plug", o.plug}, {"count", o.count}, {"power_kw", o.power_kw}});
    }
    out.push_back(ordered{{"id", r.id},
                          {"source", r.source},
                          {"lat", r.lat},
                          {"lon", r.lon},
                          {"power_kw", or_null(r.power_kw)},
                          {"connector_offers", offers},
                          {"type2_max_kw", or_null(r.type2_max_kw)},
                          {"type2_cable_max_kw", or_null(r.type2_cable_max_kw)},
                          {"operator", or_null(r.operator_name)},
                          {"network", or_null(r.network)},
                          {"plug_types", or_null(r.plug_types)},
                          {"is_fast_ac", r.is_fast_ac},
                          {"is_fast_dc", r.is_fast_dc},
                          {"nearest_node_id", or_null(r.nearest_node_id)},
                          {"nearest_edge_from_node", or_null(r.nearest_edge_from_node)},
                          {"nearest_edge_to_node", or_null(r.nearest_edge_to_node)},
                          {"edge_offset_m", or_null(r.edge_offset_m)}});
  }
  return out.dump(2);
}

RoutingManifest make_routing_manifest(std::string coarse_graph_file, std::vector<PartitionMeta> partitions) {
  RoutingManifest m;
  m.schema_version = 1;
  // The optional is dereferenced unchecked, which holds because the literal is valid RFC 3339; a
  // replacement must parse too.
  m.created_at = *common::parse_rfc3339("2024-05-01T09:00:00Z");
  m.batch_id = 7;
  m.source_label = "test";
  m.region_label = "test-region";
  m.target_db = "test-db";
  m.graph_file = "full.bin";
  m.coarse_graph_file = std::move(coarse_graph_file);
  m.partitions = std::move(partitions);
  return m;
}

PartitionMeta make_partition(std::string id, std::string file, double min_lat, double min_lon, double max_lat,
                             double max_lon) {
  // Positional initialisation: the order must follow PartitionMeta's members, and a swap among the
  // four doubles would still compile.
  return PartitionMeta{std::move(id), std::move(file), min_lat, min_lon, max_lat, max_lon, 0, 0};
}

ChargerOverlayManifest make_charger_overlay_manifest(std::string overlay_file) {
  ChargerOverlayManifest m;
  m.schema_version = 1;
  m.created_at = *common::parse_rfc3339("2024-05-01T09:00:00Z");
  m.source_label = "test";
  m.target_db = "test-db";
  m.overlay_file = std::move(overlay_file);
  return m;
}

ChargerOverlayRecord make_charger_record(int64_t id, double lat, double lon) {
  ChargerOverlayRecord r;
  r.id = id;
  r.source = "test";
  r.lat = lat;
  r.lon = lon;
  return r;
}

common::Result<void> write_text_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), std::streamsize(text.size()));
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows in
  // the stream state tested next. A failed open ends there too, since writes to a failed stream do
  // nothing.
  out.close();
  if (!out) return common::Error("could not write " + path);
  return common::Ok{};
}

}  // namespace routing_store::testing
