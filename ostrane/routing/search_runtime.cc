/*
 * Resolves a manifest into file paths and answers text queries by intersecting lists of document
 * numbers. A search splits the query into tokens, reads one ascending list per token and keeps the
 * numbers present in all of them. Only then are the document and text files opened. Each remaining
 * document is read and scored before the limit applies, because the best ones are not known until
 * all scores are.
 */
#include "ostrane/routing/search_runtime.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/paths.h"
#include "routing_store/core_search_buckets.h"
#include "routing_store/core_search_docs.h"
#include "routing_store/core_search_manifest.h"

namespace ostrane::routing {

namespace cs = routing_store::core_search;

namespace {

// Used when the manifest names no bucket directory, and resolved against the manifest's directory
// like the other paths.
constexpr const char* default_bucket_dir = "core-search-lexical-buckets";

// Keeps in `into` the numbers also in `other`; both ascending.
void intersect_into(std::vector<uint32_t>& into, const std::vector<uint32_t>& other) {
  // The write position never passes i, so working in place cannot overwrite an unread entry. {2,
  // 5, 9} with {5, 9, 12} skips 2, keeps 5 and 9, and shrinks to size 2. Unsorted input would lose
  // matches.
  size_t i = 0, j = 0, out = 0;
  while (i < into.size() && j < other.size()) {
    if (into[i] == other[j]) {
      into[out++] = into[i];
      ++i;
      ++j;
    } else if (into[i] < other[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  into.resize(out);
}

// Highest score first; a score that is not a number after every other.
bool ranks_before(double a, double b) {
  // A plain a > b would make NaN equal to every score, which breaks the strict weak ordering that
  // stable_sort requires. Two NaN scores still count as equal.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

common::Result<CoreSearchRuntime> CoreSearchRuntime::load_from_manifest(
    const std::string& manifest_path) {
  auto manifest = routing_store::load_core_search_manifest(manifest_path);
  if (!manifest) {
    return std::move(manifest).error().context("Failed to load search manifest " + manifest_path);
  }
  const std::optional<std::string> dir = common::parent_directory(manifest_path);
  if (!dir) return common::Error("Manifest has no parent directory");
  if (!manifest->text_file) return common::Error("Search manifest is missing text_file");
  return CoreSearchRuntime(
      *dir, common::join_path(*dir, manifest->docs_file),
      common::join_path(*dir, *manifest->text_file),
      common::join_path(*dir, manifest->lexical_bucket_dir.value_or(default_bucket_dir)));
}

common::Result<std::vector<SearchDocHit>> CoreSearchRuntime::search(
    std::string_view query, size_t limit, const std::optional<BiasPoint>& bias) const {
  const cs::PreparedQuery prepared = cs::prepare_query(query);
  // Also ensures that lists.front() exists below: with at least one token, the loop either adds a
  // list or returns.
  if (prepared.and_tokens.empty()) return std::vector<SearchDocHit>();

  // Postings of each token in sorted token order; the first token without
  // any ends the search before the others are looked up.
  std::vector<std::vector<uint32_t>> lists;
  lists.reserve(prepared.and_tokens.size());
  for (const std::string& token : prepared.and_tokens) {
    auto postings = cs::read_token_postings(bucket_dir_, token);
    if (!postings) return std::move(postings).error();
    if (postings->empty()) return std::vector<SearchDocHit>();
    lists.push_back(std::move(*postings));
  }
  // Starting from the shortest list keeps the intersection small.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<uint32_t> candidates = std::move(lists.front());
  for (size_t i = 1; i < lists.size() && !candidates.empty(); ++i) {
    intersect_into(candidates, lists[i]);
  }
  if (candidates.empty()) return std::vector<SearchDocHit>();

  auto files = cs::DocFiles::open(docs_path_, text_path_);
  if (!files) return std::move(files).error();
  std::vector<SearchDocHit> hits;
  // Only a reservation, not a cap on the documents scored: limit 10 with 500 candidates reserves
  // 32, with 12 candidates it reserves 12.
  hits.reserve(std::min(std::max<size_t>(limit, 32), candidates.size()));
  for (const uint32_t doc : candidates) {
    auto record = files->read_record(doc);
    if (!record) return std::move(record).error();
    auto text = files->read_text(*record);
    if (!text) return std::move(text).error();
    SearchDocHit hit;
    hit.id = record->id;
    hit.code_a = record->code_a;
    hit.code_b = record->code_b;
    hit.code_c = record->code_c;
    hit.lat = record->lat;
    hit.lon = record->lon;
    // Scoring reads the text, so it must come before the move on the next line.
    hit.score = cs::score_candidate(prepared, *text, record->lat, record->lon, bias);
    hit.text = std::move(*text);
    hits.push_back(std::move(hit));
  }

  // Stable: equal scores stay in ascending document order.
  std::vector<size_t> order(hits.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ranks_before(hits[a].score, hits[b].score);
  });
  // Limit 0 still yields one hit. Each index occurs once in the order, so no hit is moved from
  // twice.
  const size_t keep = std::min(order.size(), std::max<size_t>(limit, 1));
  std::vector<SearchDocHit> best;
  best.reserve(keep);
  for (size_t i = 0; i < keep; ++i) best.push_back(std::move(hits[order[i]]));
  return best;
}

}  // namespace ostrane::routing
