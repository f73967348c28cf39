// The in-memory reverse adjacency, built by counting when the file carries
// no usable "RCSR" section.
#include <fmt/format.h>

#include <chrono>

#include "common/log.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_sections.h"

namespace velmora_routing::graph_detail {

ReverseCsr build_reverse_adjacency_from_mmap(const MappedGraph& g) {
  const uint32_t n = g.node_count();
  const uint32_t e_count = g.edge_count();
  LOG_INFO(log_target, fmt::format("Building reverse adjacency ({} edges)...", e_count));
  const auto started = std::chrono::steady_clock::now();

  ReverseCsr r;
  // Count in-edges into row_offsets[target + 1], then prefix-sum so that
  // row_offsets[i] is where row i starts.
  r.row_offsets.assign(size_t(n) + 1, 0);
  for (EdgeIdx e = 0; e < e_count; ++e) ++r.row_offsets[size_t(g.edge_target(e)) + 1];
  for (size_t i = 1; i <= n; ++i) r.row_offsets[i] += r.row_offsets[i - 1];

  // Fill in source order, using row_offsets[t] as the cursor of row t: the
  // entries of one target come by increasing source, then edge index, and
  // afterwards row_offsets[t] holds the start of row t + 1.
  r.entries.resize(e_count);
  for (NodeIdx u = 0; u < n; ++u) {
    for (EdgeIdx e : g.out_edges(u)) {
      r.entries[r.row_offsets[g.edge_target(e)]++] = InEdge{u, e};
    }
  }
  for (size_t i = n; i > 0; --i) r.row_offsets[i] = r.row_offsets[i - 1];
  r.row_offsets[0] = 0;

  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  LOG_INFO(log_target, fmt::format("Reverse adjacency built in {:.1f}ms", elapsed.count()));
  return r;
}

}  // namespace velmora_routing::graph_detail
