#include "ostrane/admin/artifact_store.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace ostrane::admin {
namespace {

using nlohmann::json;

// An optional key of type T: absent gives `fallback`; present (null
// included) must hold a T.
template <class T>
T optional_key(const json& object, std::string_view key, T fallback, common::JsonFields& fields) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_null()) {
    fields.fail(common::json_type_error(*it, "a value", std::string(key)));
    return fallback;
  }
  return fields.required<T>(key);
}

GraphArtifactMeta read_record(const json& value, size_t index, common::JsonFields& outer) {
  common::JsonFields f(value, "GraphArtifactMeta", common::JsonFields::element_path("artifacts", index));
  GraphArtifactMeta meta;
  meta.artifact_id = f.required<std::string>("artifact_id");
  meta.file_path = f.required<std::string>("file_path");
  if (value.is_object()) {
    meta.channel = optional_key<std::string>(value, "channel", default_channel(), f);
    meta.created_at_unix = optional_key<int64_t>(value, "created_at_unix", 0, f);
    meta.checksum_sha256 = optional_key<std::string>(value, "checksum_sha256", "", f);
    meta.active = optional_key<bool>(value, "active", false, f);
    meta.rollout_state = optional_key<std::string>(value, "rollout_state", default_rollout_state(), f);
  }
  if (!f.ok()) outer.fail(f.take_error().what());
  return meta;
}

}  // namespace

std::string default_channel() { return "stable"; }
std::string default_rollout_state() { return "pending"; }

common::Result<ArtifactStore> parse_artifact_store(std::string_view text) {
  common::Result<json> root = common::parse_json_strict(text, max_artifact_store_tree_bytes);
  if (!root) return std::move(root).error();
  common::JsonFields f(*root, "ArtifactStore", "");
  const json* list = f.required_array("artifacts");
  ArtifactStore store;
  // Not reserved from the list's size: a list of bare numbers would make
  // the records take many times the tree.
  if (list != nullptr) {
    for (size_t i = 0; i < list->size() && f.ok(); ++i) store.artifacts.push_back(read_record((*list)[i], i, f));
  }
  if (!f.ok()) return f.take_error();
  return store;
}

common::Result<std::string> serialize_artifact_store(const ArtifactStore& store) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const GraphArtifactMeta& meta : store.artifacts) {
    nlohmann::ordered_json record;
    record["artifact_id"] = meta.artifact_id;
    record["file_path"] = meta.file_path;
    record["channel"] = meta.channel;
    record["created_at_unix"] = meta.created_at_unix;
    record["checksum_sha256"] = meta.checksum_sha256;
    record["active"] = meta.active;
    record["rollout_state"] = meta.rollout_state;
    list.push_back(std::move(record));
  }
  nlohmann::ordered_json root;
  root["artifacts"] = std::move(list);
  try {
    return root.dump(2);
  } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
    return common::Error(e.what());
  }
}

bool is_single_file_name(std::string_view name) {
  return name.find_first_of(std::string_view("/\0\n\r", 4)) == std::string_view::npos;
}

}  // namespace ostrane::admin
