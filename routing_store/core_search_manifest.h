// The place-search manifest: one JSON object naming the document, text and
// bucket files of the lexical search index.
//
// Read under the strict rules of json_reader.h (unknown keys ignored, a key
// given twice or a missing required key refused, integers within their
// ranges, `created_at` RFC 3339 with an offset). Only `docs_file`,
// `text_file` and `lexical_bucket_dir` are used by the search; the others are
// validated and kept for completeness. Bucket file names, the bucket count
// (256) and the formats are fixed, whatever the pattern, count and format
// keys say.
//
// Thread safety: a plain value and a free function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/date_time.h"
#include "common/error.h"

namespace routing_store {

struct CoreSearchManifest {
  uint32_t schema_version = 0;
  common::DateTime created_at;
  std::string source_label;
  std::string target_db;
  std::optional<std::string> routing_manifest;
  std::string docs_file;
  std::optional<std::string> text_file;  // the search needs it
  std::string lexical_file;
  std::optional<std::string> lexical_bucket_dir;  // none: "core-search-lexical-buckets"
  std::optional<std::string> lexical_bucket_file_pattern;
  std::optional<std::string> lexical_bucket_index_file_pattern;
  std::optional<std::string> lexical_bucket_format;
  std::optional<std::string> lexical_bucket_index_format;
  std::optional<std::string> docs_format;
  std::optional<uint16_t> lexical_bucket_count;
  uint64_t doc_count = 0;
  uint64_t token_count = 0;
};

// The manifest at `path`. Errors: "Failed to read core search manifest:
// <path>" over the file error (missing, not a regular file, too large, not
// UTF-8), or "Failed to parse core search manifest: <path>" over what is
// wrong with the JSON.
common::Result<CoreSearchManifest> load_core_search_manifest(const std::string& path);

}  // namespace routing_store
