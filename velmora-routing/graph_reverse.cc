// The in-memory reverse adjacency, built by counting when the file carries
// no usable "RCSR" section. With several threads each one takes an equal
// share of the edges: counts and row cursors are shared atomics, and each
// row is put back into source, then edge order at the end, so the result is
// the same as the one-thread build's.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/log.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_parallel.h"
#include "velmora-routing/graph_sections.h"

namespace velmora_routing::graph_detail {
namespace {

constexpr unsigned min_shared_reverse_threads = 3;

// Calls visit(source, edge) for every edge in [begin, end), in index order.
template <class Visit>
void for_each_edge_in(const MappedGraph& g, EdgeIdx begin, EdgeIdx end, Visit&& visit) {
  if (begin >= end) return;
  NodeIdx u = g.edge_source(begin);
  EdgeIdx row_end = g.out_edges(u).last;
  for (EdgeIdx e = begin; e < end; ++e) {
    while (e >= row_end) row_end = g.out_edges(++u).last;
    visit(u, e);
  }
}

}  // namespace

ReverseCsr build_reverse_adjacency_from_mmap(const MappedGraph& g, unsigned threads) {
  const uint32_t n = g.node_count();
  const uint32_t e_count = g.edge_count();
  LOG_INFO(log_target, fmt::format("Building reverse adjacency ({} edges)...", e_count));
  const auto started = std::chrono::steady_clock::now();
  // The shared counts cost atomic updates, which only pay with several
  // threads to share them: on two the one-thread build is as fast.
  if (threads == 0) threads = builder_threads(e_count);
  if (threads < min_shared_reverse_threads) threads = 1;
  const bool shared = threads > 1;

  ReverseCsr r;
  // Count in-edges into row_offsets[target + 1], then prefix-sum so that
  // row_offsets[i] is where row i starts.
  r.row_offsets.assign(size_t(n) + 1, 0);
  uint32_t* rows = r.row_offsets.data();
  auto take = [shared](uint32_t& slot) {
    return shared ? std::atomic_ref<uint32_t>(slot).fetch_add(1, std::memory_order_relaxed) : slot++;
  };
  for_each_chunk(e_count, threads, [&](uint64_t begin, uint64_t end, unsigned) {
    for (EdgeIdx e = EdgeIdx(begin); e < end; ++e) take(rows[size_t(g.edge_target(e)) + 1]);
  });
  for (size_t i = 1; i <= n; ++i) rows[i] += rows[i - 1];

  // Fill, using row_offsets[t] as the cursor of row t: afterwards
  // row_offsets[t] holds the start of row t + 1. One thread fills in source
  // order, so the entries of one target come by increasing source, then
  // edge index.
  r.entries.resize(e_count);
  InEdge* entries = r.entries.data();
  for_each_chunk(e_count, threads, [&](uint64_t begin, uint64_t end, unsigned) {
    for_each_edge_in(g, EdgeIdx(begin), EdgeIdx(end),
                     [&](NodeIdx u, EdgeIdx e) { entries[take(rows[g.edge_target(e)])] = InEdge{u, e}; });
  });
  for (size_t i = n; i > 0; --i) rows[i] = rows[i - 1];
  rows[0] = 0;

  // Several threads filled each row in runs, one per thread, in whatever
  // order they came; sorting the (short) rows restores the one-thread order.
  if (shared) {
    for_each_chunk(n, threads, [&](uint64_t begin, uint64_t end, unsigned) {
      for (uint64_t t = begin; t < end; ++t) {
        std::sort(entries + rows[t], entries + rows[t + 1], [](const InEdge& a, const InEdge& b) {
          return a.source != b.source ? a.source < b.source : a.edge < b.edge;
        });
      }
    });
  }

  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  LOG_INFO(log_target, fmt::format("Reverse adjacency built in {:.1f}ms", elapsed.count()));
  return r;
}

}  // namespace velmora_routing::graph_detail
