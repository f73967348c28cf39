/*
 * Builds a complete search index on disk from documents held in memory. Creating the writer opens
 * the document and text files, each added document is appended to both at once while its tokens
 * collect in memory, and finishing writes the buckets and then the manifest. Finishing must come
 * last and once, since it closes the streams that adding writes to. The encoders are separate
 * functions that produce single entries as byte strings.
 */
#include "routing_store/testing/core_search_index_writer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "routing_store/core_search.h"
#include "routing_store/core_search_buckets.h"
#include "routing_store/testing/routing_data_writer.h"

namespace routing_store::testing {

namespace cs = routing_store::core_search;

namespace {

constexpr const char* manifest_name = "core-search-manifest.json";
constexpr const char* default_bucket_dir = "core-search-lexical-buckets";

template <class T>
void append_le(std::string& out, T value) {
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof b);  // the test machines are little-endian, as the files
  out.append(b, sizeof b);
}

std::string bucket_dir_of(const std::string& dir, const TestManifest& m) {
  return dir + "/" + m.lexical_bucket_dir.value_or(default_bucket_dir);
}

}  // namespace

// Token "ab" with postings 0 and 3 takes 2 + 2 + 4 + 8 = 16 bytes, so an entry following it at the
// start of a file has offset 16 in the companion.
std::string encode_bucket_entry(std::string_view token, const std::vector<uint32_t>& postings) {
  std::string out;
  append_le(out, uint16_t(token.size()));
  out += token;
  append_le(out, uint32_t(postings.size()));
  for (const uint32_t p : postings) append_le(out, p);
  return out;
}

std::string encode_bucket_index_entry(std::string_view token, uint64_t offset) {
  std::string out;
  append_le(out, uint16_t(token.size()));
  out += token;
  append_le(out, offset);
  return out;
}

// Written field by field because the struct in memory is usually padded to 32 bytes for its 64-bit
// id, while a record on disk is 28. The order here must match the offsets `decode_doc_record`
// reads.
std::string encode_doc_record(const cs::DocRecord& r) {
  std::string out;
  append_le(out, r.id);
  append_le(out, r.lat);
  append_le(out, r.lon);
  append_le(out, r.code_a);
  append_le(out, r.code_b);
  append_le(out, r.code_c);
  append_le(out, r.text_offset);
  append_le(out, r.text_len);
  return out;
}

std::string manifest_json(const TestManifest& m, uint64_t doc_count, uint64_t token_count) {
  nlohmann::ordered_json j;
  j["schema_version"] = 1;
  j["created_at"] = m.created_at;
  j["source_label"] = "test";
  j["target_db"] = "test";
  j["routing_manifest"] = nullptr;
  j["docs_file"] = m.docs_file;
  // A missing text file is an explicit null, while a missing bucket directory below drops its key
  // altogether, so tests cover both ways of leaving a value out.
  j["text_file"] = m.text_file ? nlohmann::ordered_json(*m.text_file) : nlohmann::ordered_json();
  j["lexical_file"] = "core-search-lexical.bin";
  if (m.lexical_bucket_dir) j["lexical_bucket_dir"] = *m.lexical_bucket_dir;
  j["lexical_bucket_count"] = 256;
  j["doc_count"] = doc_count;
  j["token_count"] = token_count;
  return j.dump(2);
}

common::Result<CoreSearchIndexWriter> CoreSearchIndexWriter::create(const std::string& dir,
                                                                    TestManifest manifest) {
  CoreSearchIndexWriter w;
  w.dir_ = dir;
  w.manifest_ = std::move(manifest);
  std::error_code ec;
  // Also creates missing parent directories, `dir` among them, so the files opened below have a
  // place to go. With `ec` a failure comes back as an error instead of an exception.
  std::filesystem::create_directories(bucket_dir_of(dir, w.manifest_), ec);
  if (ec) return common::Error("Failed to create " + bucket_dir_of(dir, w.manifest_));
  const std::string docs_path = dir + "/" + w.manifest_.docs_file;
  // The text is still written under the default name when the manifest is to name no text file.
  const std::string text_path =
      dir + "/" + w.manifest_.text_file.value_or("core-search-text.bin");
  w.docs_.open(docs_path, std::ios::binary | std::ios::trunc);
  w.text_.open(text_path, std::ios::binary | std::ios::trunc);
  if (!w.docs_ || !w.text_) return common::Error("Failed to create " + docs_path);
  return w;
}

common::Result<uint32_t> CoreSearchIndexWriter::add(const TestSearchDoc& doc) {
  // Checked before anything is written, so a refused document leaves files and counters as they
  // were, and both casts to 32 bits below keep their value.
  if (text_bytes_ + doc.text.size() > std::numeric_limits<uint32_t>::max()) {
    return common::Error("text file would pass 4 GiB");
  }
  cs::DocRecord r;
  r.id = doc.id;
  r.lat = doc.lat;
  r.lon = doc.lon;
  r.code_a = doc.code_a;
  r.code_b = doc.code_b;
  r.code_c = doc.code_c;
  r.text_offset = uint32_t(text_bytes_);
  r.text_len = uint32_t(doc.text.size());
  const std::string record = encode_doc_record(r);
  docs_.write(record.data(), std::streamsize(record.size()));
  text_.write(doc.text.data(), std::streamsize(doc.text.size()));
  if (!docs_ || !text_) return common::Error("Failed to write the document files in " + dir_);
  text_bytes_ += doc.text.size();
  // The number equals the record's position in the document file, which is how the search finds
  // it: the third document gets 2 and its record starts at byte 56.
  const uint32_t n = doc_count_++;
  for (std::string& token : cs::query_tokens_for_and(doc.text)) {
    // Numbers only grow, so each posting list comes out ascending; strictly so as long as the
    // tokeniser gives a token once per document.
    postings_[std::move(token)].push_back(n);
  }
  return n;
}

common::Result<std::string> CoreSearchIndexWriter::finish() {
  // Closing flushes what is still buffered, so a late write failure such as a full disk shows in
  // the stream state tested next.
  docs_.close();
  text_.close();
  if (!docs_ || !text_) return common::Error("Failed to write the document files in " + dir_);

  // Holds pointers into `postings_` to avoid copying the lists; they stay valid because nothing is
  // inserted from here on.
  std::vector<std::vector<const std::pair<const std::string, std::vector<uint32_t>>*>> buckets(
      cs::bucket_count);
  for (const auto& entry : postings_) buckets[cs::bucket_for_token(entry.first)].push_back(&entry);
  const std::string bucket_dir = bucket_dir_of(dir_, manifest_);
  // Buckets without tokens get an empty file too, so a lookup finds a bucket file for whatever
  // token it hashes.
  for (size_t b = 0; b < cs::bucket_count; ++b) {
    auto& entries = buckets[b];
    // The format allows any order, but the hash map's is unspecified; sorting makes equal input
    // give equal bytes.
    std::sort(entries.begin(), entries.end(), [](auto* x, auto* y) { return x->first < y->first; });
    std::string bytes;
    for (const auto* e : entries) bytes += encode_bucket_entry(e->first, e->second);
    auto w = write_text_file(bucket_dir + "/" + cs::bucket_file_name(uint8_t(b)), bytes);
    if (!w) return std::move(w).error();
  }
  const std::string manifest_path = dir_ + "/" + manifest_name;
  // Written after all buckets, so a failure above returns before this manifest is written. The
  // token count is the number of distinct tokens.
  auto w = write_text_file(manifest_path, manifest_json(manifest_, doc_count_, postings_.size()));
  if (!w) return std::move(w).error();
  return manifest_path;
}

common::Result<std::string> write_core_search_index(const std::string& dir,
                                                    const std::vector<TestSearchDoc>& docs,
                                                    TestManifest manifest) {
  auto writer = CoreSearchIndexWriter::create(dir, std::move(manifest));
  if (!writer) return std::move(writer).error();
  for (const TestSearchDoc& doc : docs) {
    if (auto n = writer->add(doc); !n) return std::move(n).error();
  }
  return writer->finish();
}

}  // namespace routing_store::testing
