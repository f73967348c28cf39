/*
 * Reads the artifact store from JSON text and writes it back, one record at a time in both
 * directions. While the text is parsed, the sink turns each element of "artifacts" into a record
 * and adds its memory to the build. finish_artifact_store then checks what is left of the root
 * object and hands the finished store over. Writing takes the records in list order and builds a
 * small JSON object for each. The memory count used here is the same one that ArtifactSlots
 * applies before an upload.
 */
#include "ostrane/admin/artifact_store.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "ostrane/base/json_text.h"

namespace ostrane::admin {
namespace {

using nlohmann::json;

// An optional key of type T: absent gives `fallback`; present (null
// included) must hold a T.
template <class T>
T optional_key(const json& object, std::string_view key, T fallback, common::JsonFields& fields) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  // A null is a fault and not an absent key. The fallback returned with it only lets reading go
  // on; the failure stays in `fields`.
  if (it->is_null()) {
    fields.fail(common::json_type_error(*it, "a value", std::string(key)));
    return fallback;
  }
  return fields.required<T>(key);
}

// Returns a record even after a failure, so the caller must check `outer` before using it.
GraphArtifactMeta read_record(const json& value, size_t index, common::JsonFields& outer) {
  common::JsonFields f(value, "GraphArtifactMeta", common::JsonFields::element_path("artifacts", index));
  GraphArtifactMeta meta;
  meta.artifact_id = f.required<std::string>("artifact_id");
  meta.file_path = f.required<std::string>("file_path");
  // Without an object there are no optional keys to look up, and those fields keep their member
  // defaults, with channel and rollout state empty.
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

size_t artifact_record_memory_bytes(const GraphArtifactMeta& meta) {
  // The rollout state is counted here although artifact_record_memory_bound leaves it out: the
  // known states are short enough to be kept in place, but a file may carry a longer text.
  return 3 * sizeof(GraphArtifactMeta) + common::string_heap_bytes(meta.artifact_id) + common::string_heap_bytes(meta.file_path) +
         common::string_heap_bytes(meta.channel) + common::string_heap_bytes(meta.checksum_sha256) +
         common::string_heap_bytes(meta.rollout_state);
}

size_t artifact_store_memory_of(const ArtifactStore& store) {
  size_t bytes = 0;
  for (const GraphArtifactMeta& meta : store.artifacts) bytes += artifact_record_memory_bytes(meta);
  return bytes;
}

common::JsonElementSink artifact_records_sink(ArtifactStoreBuild& build) {
  // The sink holds `build` by reference, so `build` must outlive the parse that calls it.
  return [&build](size_t i, json value) -> common::Result<void> {
    const json no_object = json::object();  // JsonFields keeps a pointer to it
    common::JsonFields f(no_object, "ArtifactStore", "");
    GraphArtifactMeta meta = read_record(value, i, f);
    if (!f.ok()) return f.take_error();
    build.memory_bytes += artifact_record_memory_bytes(meta);
    // Checked before the record is added, so the list never holds one past the budget; a total
    // exactly at the budget is accepted.
    if (build.memory_bytes > max_artifact_store_memory_bytes) {
      return common::Error("more records than its memory budget holds");
    }
    build.store.artifacts.push_back(std::move(meta));
    return common::Ok{};
  };
}

// The store is moved out of `build` only once the rest of the file has passed.
common::Result<ArtifactStore> finish_artifact_store(const json& rest, ArtifactStoreBuild&& build) {
  common::JsonFields f(rest, "ArtifactStore", "");
  // Streamed into the records: an array left empty here. Anything else in
  // its place, or none, is refused.
  (void)f.required_array("artifacts");
  if (!f.ok()) return f.take_error();
  return std::move(build.store);
}

common::Result<ArtifactStore> parse_artifact_store(std::string_view text) {
  ArtifactStoreBuild build;
  // `build` is filled during this call, through the sink, so it is complete only when the call has
  // succeeded.
  common::Result<json> rest =
      common::parse_json_streaming(text, common::JsonStreamedArray{"artifacts", max_artifact_record_tree_bytes},
                                   artifact_records_sink(build), max_artifact_record_tree_bytes);
  if (!rest) return std::move(rest).error();
  return finish_artifact_store(*rest, std::move(build));
}

common::Result<void> write_artifact_store_text(const ArtifactStore& store, common::TextSink& out) {
  // The layout of the whole store's dump(2), handed on one record at a
  // time so that a write holds one record's tree and text.
  try {
    out.append("{\n  \"artifacts\": ");
    write_pretty_json_array(store.artifacts.size(), 1, [&store](size_t i) -> std::optional<nlohmann::ordered_json> {
      const GraphArtifactMeta& meta = store.artifacts[i];
      nlohmann::ordered_json record;
      // ordered_json keeps the order of these assignments, which is the key order in the file;
      // plain json would sort the keys and put "active" first.
      record["artifact_id"] = meta.artifact_id;
      record["file_path"] = meta.file_path;
      record["channel"] = meta.channel;
      record["created_at_unix"] = meta.created_at_unix;
      record["checksum_sha256"] = meta.checksum_sha256;
      record["active"] = meta.active;
      record["rollout_state"] = meta.rollout_state;
      return record;
    }, out);
    out.append("\n}");
  } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
    // By now `out` has the opening text and perhaps earlier records, so after an error the caller
    // must discard what it received.
    return common::Error(e.what());
  }
  return common::Ok{};
}

common::Result<std::string> serialize_artifact_store(const ArtifactStore& store) {
  common::StringTextSink out;
  if (common::Result<void> written = write_artifact_store_text(store, out); !written) return std::move(written).error();
  return std::move(out.text());
}

bool is_single_file_name(std::string_view name) {
  // The length 4 is given because the literal contains a NUL; without it the set would end after
  // "/" and line breaks would pass.
  return name.find_first_of(std::string_view("/\0\n\r", 4)) == std::string_view::npos;
}

}  // namespace ostrane::admin
