/*
 * Parses the routing manifest from text, or from a file through the shared JSON loader. The
 * top-level keys are read first, then the partitions one by one in file order, with a failure
 * inside a partition passed up to the top-level reader so that one final check decides the result.
 */
#include "routing_store/routing_manifest.h"

#include "common/json_reader.h"

namespace routing_store {

namespace {

// A manifest is a few kilobytes per thousand partitions.
constexpr size_t max_manifest_bytes = size_t(64) << 20;

PartitionMeta read_partition(const nlohmann::json& value, std::string path, common::JsonFields& outer) {
  common::JsonFields f(value, "PartitionMeta", std::move(path));
  PartitionMeta p;
  p.id = f.required<std::string>("id");
  p.file = f.required<std::string>("file");
  p.min_lat = f.required<double>("min_lat");
  p.min_lon = f.required<double>("min_lon");
  p.max_lat = f.required<double>("max_lat");
  p.max_lon = f.required<double>("max_lon");
  p.node_count = f.required<uint64_t>("node_count");
  p.edge_count = f.required<uint64_t>("edge_count");
  // The nested reader has its own error state; without this hand-over a bad partition would be
  // returned as if valid.
  if (!f.ok()) outer.fail(f.take_error().what());
  return p;
}

}  // namespace

common::Result<RoutingManifest> parse_manifest(std::string_view text) {
  common::Result<nlohmann::json> value = common::parse_json_strict(text);
  if (!value) return std::move(value).error();
  common::JsonFields f(*value, "RoutingManifest", "");
  RoutingManifest m;
  m.schema_version = f.required<uint32_t>("schema_version");
  // Normalised to UTC, so 10:00+01:00 is kept as 09:00.
  m.created_at = f.required<common::DateTime>("created_at").to_utc();
  m.batch_id = f.required<int64_t>("batch_id");
  m.source_label = f.required<std::string>("source_label");
  m.region_label = f.required<std::string>("region_label");
  m.target_db = f.required<std::string>("target_db");
  m.graph_file = f.required<std::string>("graph_file");
  m.coarse_graph_file = f.required<std::string>("coarse_graph_file");
  // A null pointer skips the loop and leaves the failure to the check below; an empty array gives
  // a manifest without partitions.
  if (const nlohmann::json* parts = f.required_array("partitions")) {
    m.partitions.reserve(parts->size());
    // Testing `f.ok()` here stops at the first bad partition.
    for (size_t i = 0; i < parts->size() && f.ok(); ++i) {
      m.partitions.push_back(read_partition((*parts)[i], common::JsonFields::element_path("partitions", i), f));
    }
  }
  if (!f.ok()) return f.take_error();
  return m;
}

common::Result<RoutingManifest> load_manifest(const std::string& path) {
  return common::load_json_file(path, max_manifest_bytes, "manifest", parse_manifest);
}

}  // namespace routing_store
