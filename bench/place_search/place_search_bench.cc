// Place search over a synthetic lexical index of 1,000,000 documents.
//
// Documents look like addresses and places: "<street> <type> <number>,
// <town>" or "<category> <street>, <town>", with street names, types and
// towns drawn from skewed (Zipf-like) distributions, so a few words are in
// a large share of the documents, as "Street" or a big town are in a real
// index. Queries: 2,000 two-word queries, each two tokens of a random
// document in text order, searched once without and once with a bias point
// (within a few km of that document, radius 2,000 m), limit 10.
//
// Prints: the index writing time; the time to build all 256 bucket-index
// companions; the first query of a fresh index (it builds the companions it
// needs); p50/p95/p99/max latency per query with companions in place, with
// and without bias; and candidates (documents scored) per query.
//
// Usage: place_search_bench [--docs N] [--queries N] [--keep DIR]
// (default: a temporary directory, removed at the end).

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/support/percentiles.h"
#include "ostrane/routing/search_runtime.h"
#include "routing_store/core_search.h"
#include "routing_store/core_search_buckets.h"
#include "routing_store/testing/core_search_index_writer.h"

namespace {

namespace fs = std::filesystem;
namespace cs = routing_store::core_search;
using Clock = std::chrono::steady_clock;
using ostrane::routing::CoreSearchRuntime;
using routing_store::testing::TestSearchDoc;

constexpr uint64_t seed = 20240501;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pronounceable words from syllables; capitalised.
std::vector<std::string> make_words(std::mt19937_64& rng, size_t count, int min_syl, int max_syl,
                                    const char* suffix) {
  static const char* const syllables[] = {"lin", "den", "berg", "bach", "holz", "wie", "sen",
                                          "feld", "ro", "sen", "ei", "chen", "tal", "mar", "kt",
                                          "gar", "ten", "hain", "au", "dorf", "hau", "sen", "ne",
                                          "ul", "ma", "ri", "ka", "to", "ste", "fan", "sü", "dö",
                                          "ler", "wald", "brü", "cke", "kir", "che", "schu", "le"};
  std::uniform_int_distribution<int> syl(min_syl, max_syl);
  std::uniform_int_distribution<size_t> pick(0, std::size(syllables) - 1);
  std::vector<std::string> words;
  for (size_t i = 0; i < count; ++i) {
    std::string w;
    const int n = syl(rng);
    for (int s = 0; s < n; ++s) w += syllables[pick(rng)];
    w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
    words.push_back(w + suffix);
  }
  return words;
}

// Index i with probability proportional to 1 / (i + 1)^s.
class Zipf {
 public:
  Zipf(size_t n, double s) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cumulative_.push_back(sum += 1.0 / std::pow(double(i + 1), s));
  }
  size_t operator()(std::mt19937_64& rng) const {
    std::uniform_real_distribution<double> u(0.0, cumulative_.back());
    return size_t(std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng)) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

struct Town {
  std::string name;
  double lat, lon;
};

struct Corpus {
  std::vector<std::string> streets, types, categories;
  std::vector<Town> towns;
};

Corpus make_corpus(std::mt19937_64& rng) {
  Corpus c;
  c.streets = make_words(rng, 20000, 2, 3, "");
  c.types = {"Straße", "Weg", "Street", "Road", "Allee", "Platz", "Gasse", "Ring", "Avenue",
             "Damm", "Ufer", "Chaussee", "Lane", "Steig", "Pfad"};
  c.categories = {"Bäckerei", "Apotheke", "Charging Station", "Supermarkt", "Café", "Hotel",
                  "Schule", "Parkhaus", "Tankstelle", "Museum"};
  std::uniform_real_distribution<double> lat(47.5, 54.5), lon(6.0, 15.0);
  for (const std::string& name : make_words(rng, 5000, 2, 4, "")) c.towns.push_back({name, lat(rng), lon(rng)});
  return c;
}

TestSearchDoc make_doc(const Corpus& c, const Zipf& street_z, const Zipf& type_z, const Zipf& town_z,
                       std::mt19937_64& rng, int64_t id) {
  const Town& town = c.towns[town_z(rng)];
  std::normal_distribution<double> spread(0.0, 0.03);
  std::uniform_int_distribution<int> number(1, 180), kind(0, 9);
  TestSearchDoc d;
  d.id = id;
  d.lat = float(town.lat + spread(rng));
  d.lon = float(town.lon + spread(rng));
  d.code_a = uint8_t(kind(rng));
  d.code_c = kind(rng) < 3 ? uint16_t(number(rng)) : cs::no_code_c;
  const std::string& street = c.streets[street_z(rng)];
  if (kind(rng) < 8) {
    d.text = street + c.types[type_z(rng)] + " " + std::to_string(number(rng)) + ", " + town.name;
    if (kind(rng) < 3) d.text = street + " " + c.types[type_z(rng)] + " " + std::to_string(number(rng)) + ", " + town.name;
  } else {
    d.text = c.categories[size_t(kind(rng))] + " " + street + c.types[type_z(rng)] + ", " + town.name;
  }
  return d;
}

struct Query {
  std::string text;
  cs::BiasPoint bias;
};

struct Series {
  std::vector<double> ms;
  std::vector<double> hits;
};

void print_series(const char* name, const Series& s) {
  const auto p = ostrane_bench::percentiles(s.ms);
  std::printf("  %-22s p50 %7.3f ms  p95 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", name, p.p50, p.p95,
              p.p99, p.max);
}

}  // namespace

int main(int argc, char** argv) {
  size_t doc_count = 1'000'000, query_count = 2000;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--docs") doc_count = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--queries") query_count = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--keep") keep = argv[i + 1];
  }
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / ("place_search_bench_" + std::to_string(::getpid()))
                                    : fs::path(keep);
  fs::create_directories(dir);

  std::mt19937_64 rng(seed);
  const Corpus corpus = make_corpus(rng);
  const Zipf street_z(corpus.streets.size(), 0.9), type_z(corpus.types.size(), 1.0),
      town_z(corpus.towns.size(), 1.0);

  // Index.
  auto start = Clock::now();
  auto writer = routing_store::testing::CoreSearchIndexWriter::create(dir.string());
  if (!writer) return std::fprintf(stderr, "%s\n", writer.error().debug().c_str()), 1;
  std::vector<TestSearchDoc> sample;  // documents the queries are made from
  std::uniform_int_distribution<size_t> sample_pick(0, 499);
  for (size_t i = 0; i < doc_count; ++i) {
    TestSearchDoc d = make_doc(corpus, street_z, type_z, town_z, rng, int64_t(i) + 1000);
    if (sample_pick(rng) == 0) sample.push_back(d);
    if (auto n = writer->add(d); !n) return std::fprintf(stderr, "%s\n", n.error().debug().c_str()), 1;
  }
  auto manifest = writer->finish();
  if (!manifest) return std::fprintf(stderr, "%s\n", manifest.error().debug().c_str()), 1;
  std::printf("index: %zu documents written in %.1f s\n", doc_count, ms_since(start) / 1000.0);

  auto runtime = CoreSearchRuntime::load_from_manifest(*manifest);
  if (!runtime) return std::fprintf(stderr, "%s\n", runtime.error().debug().c_str()), 1;

  // Queries.
  std::vector<Query> queries;
  std::uniform_real_distribution<double> offset(-0.03, 0.03);
  while (queries.size() < query_count && !sample.empty()) {
    const TestSearchDoc& d = sample[rng() % sample.size()];
    const cs::TokenList tokens = cs::tokenize(d.text);
    if (tokens.size() < 2) continue;
    const size_t a = rng() % (tokens.size() - 1);
    const size_t b = a + 1 + rng() % (tokens.size() - 1 - a);
    queries.push_back({tokens[a] + " " + tokens[b], {d.lat + offset(rng), d.lon + offset(rng), 2000.0}});
  }

  // The first query of a fresh index builds the companions it needs.
  start = Clock::now();
  auto first = runtime->search(queries[0].text, 10, std::nullopt);
  const double first_ms = ms_since(start);
  if (!first) return std::fprintf(stderr, "%s\n", first.error().debug().c_str()), 1;

  // Companion build time: every bucket, from scratch.
  const fs::path bucket_dir = runtime->bucket_dir();
  uint64_t bucket_bytes = 0;
  start = Clock::now();
  double worst_bucket_ms = 0;
  for (size_t b = 0; b < cs::bucket_count; ++b) {
    const std::string bin = (bucket_dir / cs::bucket_file_name(uint8_t(b))).string();
    const std::string idx = (bucket_dir / cs::bucket_index_file_name(uint8_t(b))).string();
    fs::remove(idx);
    bucket_bytes += fs::file_size(bin);
    const auto one = Clock::now();
    if (auto r = cs::build_bucket_index(bin, idx); !r) {
      return std::fprintf(stderr, "%s\n", r.error().debug().c_str()), 1;
    }
    worst_bucket_ms = std::max(worst_bucket_ms, ms_since(one));
  }
  const double build_ms = ms_since(start);
  std::printf("companions: 256 built in %.1f ms (slowest bucket %.2f ms; bucket files %.1f MB)\n", build_ms,
              worst_bucket_ms, double(bucket_bytes) / 1e6);
  std::printf("first query of a fresh index (builds its companions): %.2f ms\n", first_ms);

  // Queries with companions in place.
  Series plain, biased;
  std::vector<double> candidates;
  uint64_t checksum = 0;
  for (const Query& q : queries) {
    start = Clock::now();
    auto hits = runtime->search(q.text, 10, std::nullopt);
    plain.ms.push_back(ms_since(start));
    start = Clock::now();
    auto near = runtime->search(q.text, 10, q.bias);
    biased.ms.push_back(ms_since(start));
    if (!hits || !near) return std::fprintf(stderr, "search failed\n"), 1;
    for (const auto& h : *near) checksum = checksum * 31 + uint64_t(h.id);
    // Documents scored: those holding both tokens.
    auto a = cs::read_token_postings(bucket_dir, cs::query_tokens_for_and(q.text).front());
    auto b = cs::read_token_postings(bucket_dir, cs::query_tokens_for_and(q.text).back());
    std::vector<uint32_t> both;
    std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(both));
    candidates.push_back(double(both.size()));
  }
  std::printf("queries: %zu two-word queries, limit 10\n", queries.size());
  print_series("without bias", plain);
  print_series("with bias (2 km)", biased);
  const auto c = ostrane_bench::percentiles(candidates);
  std::printf("  candidates per query   p50 %.0f  p95 %.0f  p99 %.0f  max %.0f\n", c.p50, c.p95, c.p99, c.max);
  std::printf("  checksum of biased hit ids: %016llx\n", (unsigned long long)checksum);

  if (keep.empty()) fs::remove_all(dir);
  return 0;
}
