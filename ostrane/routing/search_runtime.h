// The place-search runtime: free-text place queries answered from the
// lexical index named by a place-search manifest.
//
// Loading keeps only three paths (documents, texts, bucket directory),
// resolved against the manifest's directory; no data file is opened until a
// search needs it, and every search opens its files anew, so index data
// replaced on disk is read by the next search. A search may write a missing
// bucket-index companion (durably, under a unique temporary name).
//
// Thread safety: immutable after loading; any number of searches may run at
// once, each on its caller's thread, blocking it for its file work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "routing_store/core_search.h"

namespace ostrane::routing {

using routing_store::core_search::BiasPoint;

// One scored hit. All but `text` and `score` come unchanged from the
// document record.
struct SearchDocHit {
  int64_t id = 0;
  uint8_t code_a = 0;
  uint8_t code_b = 0;
  uint16_t code_c = 0xFFFF;  // 0xFFFF: no code
  float lat = 0.0f;          // degrees
  float lon = 0.0f;          // degrees
  std::string text;          // the document's text, invalid UTF-8 replaced by U+FFFD
  double score = 0.0;
};

class CoreSearchRuntime {
 public:
  // The runtime of the manifest at `manifest_path`. Errors (outermost
  // first): "Failed to load search manifest <path>" over the reader's error,
  // "Manifest has no parent directory", "Search manifest is missing
  // text_file". The data files are not looked at.
  static common::Result<CoreSearchRuntime> load_from_manifest(const std::string& manifest_path);

  // The documents holding every token of `query` (runs of two or more
  // letters or digits, lower-cased), best score first; equal scores keep
  // ascending document order; at most max(limit, 1) hits. A query without
  // such tokens, an unknown token or no common document gives an empty list.
  // Errors name the file that failed ("Failed to open lexical bucket <path>",
  // "Failed to open <path>", ...); a file cut short gives the plain I/O error.
  // No partial result is returned.
  common::Result<std::vector<SearchDocHit>> search(std::string_view query, size_t limit,
                                                   const std::optional<BiasPoint>& bias) const;

  // The manifest's directory, against which the paths below are resolved.
  const std::string& dir() const { return dir_; }
  const std::string& docs_path() const { return docs_path_; }
  const std::string& text_path() const { return text_path_; }
  const std::string& bucket_dir() const { return bucket_dir_; }

 private:
  CoreSearchRuntime(std::string dir, std::string docs_path, std::string text_path, std::string bucket_dir)
      : dir_(std::move(dir)),
        docs_path_(std::move(docs_path)),
        text_path_(std::move(text_path)),
        bucket_dir_(std::move(bucket_dir)) {}

  std::string dir_;
  std::string docs_path_;
  std::string text_path_;
  std::string bucket_dir_;
};

}  // namespace ostrane::routing
