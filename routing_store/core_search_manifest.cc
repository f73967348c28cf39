/*
 * Loads the place-search manifest by handing a size limit, a label for error messages and a parse
 * function to the shared JSON file loader. The parser reads each key into a typed field and gives
 * back either a complete manifest or an error.
 */
#include "routing_store/core_search_manifest.h"

#include "common/json_reader.h"

namespace routing_store {

namespace {

// A manifest is a few hundred bytes; anything this large is not one.
constexpr size_t max_manifest_bytes = 1 << 20;

common::Result<CoreSearchManifest> parse_manifest(std::string_view text) {
  auto json = common::parse_json_strict(text);
  if (!json) return std::move(json).error();
  common::JsonFields f(*json, "CoreSearchManifest", "");
  CoreSearchManifest m;
  // Failures gather in `f` while the reads run on, so `m` may be incomplete until the check at the
  // end.
  m.schema_version = f.required<uint32_t>("schema_version");
  m.created_at = f.required<common::DateTime>("created_at");
  m.source_label = f.required<std::string>("source_label");
  m.target_db = f.required<std::string>("target_db");
  m.routing_manifest = f.optional<std::string>("routing_manifest");
  m.docs_file = f.required<std::string>("docs_file");
  m.text_file = f.optional<std::string>("text_file");
  m.lexical_file = f.required<std::string>("lexical_file");
  m.lexical_bucket_dir = f.optional<std::string>("lexical_bucket_dir");
  m.lexical_bucket_file_pattern = f.optional<std::string>("lexical_bucket_file_pattern");
  m.lexical_bucket_index_file_pattern = f.optional<std::string>("lexical_bucket_index_file_pattern");
  m.lexical_bucket_format = f.optional<std::string>("lexical_bucket_format");
  m.lexical_bucket_index_format = f.optional<std::string>("lexical_bucket_index_format");
  m.docs_format = f.optional<std::string>("docs_format");
  // The type sets the accepted range; the usual 256 would not fit a uint8_t.
  m.lexical_bucket_count = f.optional<uint16_t>("lexical_bucket_count");
  m.doc_count = f.required<uint64_t>("doc_count");
  m.token_count = f.required<uint64_t>("token_count");
  // The single exit for missing or mistyped keys; a key read below this line would go unchecked.
  if (!f.ok()) return f.take_error();
  return m;
}

}  // namespace

common::Result<CoreSearchManifest> load_core_search_manifest(const std::string& path) {
  return common::load_json_file(path, max_manifest_bytes, "core search manifest", parse_manifest);
}

}  // namespace routing_store
