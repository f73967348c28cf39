// Writers of routing-data JSON files (routing manifest, charger overlay)
// for tests and benchmarks; never used by the server.
//
// Each writer puts the keys in the order of the file's tables and writes
// optional values that are none as null. Files with deliberate faults
// (duplicate keys, wrong types) are written as raw text with write_text_file.
//
// Thread safety: free functions without shared state.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "routing_store/charger_overlay.h"
#include "routing_store/routing_manifest.h"

namespace routing_store::testing {

// "2024-05-01T10:00:00+01:00" (fraction only when not zero).
std::string format_rfc3339(const common::DateTime& t);

std::string routing_manifest_json(const RoutingManifest& manifest);
std::string charger_overlay_manifest_json(const ChargerOverlayManifest& manifest);
std::string charger_overlay_records_json(std::span<const ChargerOverlayRecord> records);

// A manifest with fixed values for the keys the server does not use.
RoutingManifest make_routing_manifest(std::string coarse_graph_file, std::vector<PartitionMeta> partitions);
PartitionMeta make_partition(std::string id, std::string file, double min_lat, double min_lon, double max_lat,
                             double max_lon);
// An overlay manifest naming `overlay_file`, with fixed values elsewhere.
ChargerOverlayManifest make_charger_overlay_manifest(std::string overlay_file);
// A record with the required keys set and every optional one none.
ChargerOverlayRecord make_charger_record(int64_t id, double lat, double lon);

// Creates or truncates `path` with `text`.
common::Result<void> write_text_file(const std::string& path, std::string_view text);

}  // namespace routing_store::testing
