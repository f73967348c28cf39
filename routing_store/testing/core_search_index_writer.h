// Writers of place-search indexes for tests and benchmarks: a manifest, the
// document and text files and the 256 bucket files, for any number of
// documents. Never used by the server.
//
// Each document is indexed under the tokens the search itself makes of its
// text (lower-cased, runs of two or more letters or digits), so any query
// built from a document's words finds it. Companions are not written: the
// search builds them. The entry encoders let a test write damaged or
// hand-made files.
//
// Thread safety: one writer per thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "routing_store/core_search_docs.h"

namespace routing_store::testing {

struct TestSearchDoc {
  int64_t id = 0;
  float lat = 0.0f;
  float lon = 0.0f;
  uint8_t code_a = 0;
  uint8_t code_b = 0;
  uint16_t code_c = core_search::no_code_c;
  std::string text;
};

// What the manifest names; file names relative to the index directory.
struct TestManifest {
  std::string docs_file = "core-search-docs.bin";
  std::optional<std::string> text_file = "core-search-text.bin";  // none: written as null
  std::optional<std::string> lexical_bucket_dir;                  // none: key left out
  std::string created_at = "2024-05-01T10:00:00+01:00";
};

// One bucket-file entry: u16 length, token, u32 count, postings.
std::string encode_bucket_entry(std::string_view token, const std::vector<uint32_t>& postings);
// One companion entry: u16 length, token, u64 offset.
std::string encode_bucket_index_entry(std::string_view token, uint64_t offset);
// The 28 bytes of one document record.
std::string encode_doc_record(const core_search::DocRecord& record);

// The manifest JSON for `m` with every required key present.
std::string manifest_json(const TestManifest& m, uint64_t doc_count, uint64_t token_count);

class CoreSearchIndexWriter {
 public:
  // Starts an index in the existing directory `dir`: the manifest
  // "core-search-manifest.json", the files `manifest` names and the bucket
  // directory ("core-search-lexical-buckets" unless named).
  static common::Result<CoreSearchIndexWriter> create(const std::string& dir,
                                                      TestManifest manifest = {});

  // Appends one document and returns its document number.
  common::Result<uint32_t> add(const TestSearchDoc& doc);

  // Writes the bucket files and the manifest; returns the manifest's path.
  common::Result<std::string> finish();

 private:
  CoreSearchIndexWriter() = default;

  std::string dir_;
  TestManifest manifest_;
  std::ofstream docs_;
  std::ofstream text_;
  uint64_t text_bytes_ = 0;
  uint32_t doc_count_ = 0;
  std::unordered_map<std::string, std::vector<uint32_t>> postings_;
};

// The whole index of `docs` in `dir`; returns the manifest's path.
common::Result<std::string> write_core_search_index(const std::string& dir,
                                                    const std::vector<TestSearchDoc>& docs,
                                                    TestManifest manifest = {});

}  // namespace routing_store::testing
