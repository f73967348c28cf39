// The routing manifest: the JSON file that describes partitioned routing
// data as one coarse road graph and partition graphs, each covering a
// latitude/longitude box. Produced outside the server and only read here.
//
// All nine manifest keys and all eight partition keys are required; unknown
// keys are ignored and a key given twice is refused (json_reader.h). Values
// are checked for their JSON type and range only: inverted boxes, empty ids
// and counts that do not match the graph files are accepted. File names are
// kept as written; callers join them to the manifest's directory
// (paths.h). The order of `partitions` is significant: wherever several
// boxes qualify, the first wins.
//
// Thread safety: plain values; load_manifest keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "common/error.h"

namespace routing_store {

struct PartitionMeta {
  std::string id;    // the label the graph manager activates it under
  std::string file;  // its graph file, relative to the manifest's directory
  double min_lat = 0;  // degrees; the box includes its bounds
  double min_lon = 0;
  double max_lat = 0;
  double max_lon = 0;
  uint64_t node_count = 0;  // not used
  uint64_t edge_count = 0;  // not used

  // The position lies in the box, bounds included; NaN lies in no box.
  bool contains(double lat, double lon) const {
    return min_lat <= lat && lat <= max_lat && min_lon <= lon && lon <= max_lon;
  }
  bool operator==(const PartitionMeta&) const = default;
};

struct RoutingManifest {
  uint32_t schema_version = 0;  // not interpreted
  common::DateTime created_at;          // converted to UTC
  int64_t batch_id = 0;
  std::string source_label;
  std::string region_label;
  std::string target_db;
  std::string graph_file;  // read, never used
  std::string coarse_graph_file;
  std::vector<PartitionMeta> partitions;  // in file order

  bool operator==(const RoutingManifest&) const = default;
};

// Reads the manifest at `path`. Errors: "Failed to read manifest: <path>"
// over the operating system's or the UTF-8 check's error, or "Failed to
// parse manifest: <path>" over the JSON reader's message. The graph files
// it names are not touched.
common::Result<RoutingManifest> load_manifest(const std::string& path);

// The manifest written in `text` (the parse step of load_manifest, without
// its context).
common::Result<RoutingManifest> parse_manifest(std::string_view text);

}  // namespace routing_store
