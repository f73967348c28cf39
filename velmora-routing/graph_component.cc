// The main strongly connected component computed at open when the file has
// no usable "MCCM" bitset: the nodes both reachable from and reaching the
// node with the largest out-degree.
#include <fmt/format.h>

#include <chrono>

#include "common/log.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_parallel.h"
#include "velmora-routing/graph_sections.h"

namespace velmora_routing::graph_detail {
namespace {

constexpr uint8_t reached_forward = 1;
constexpr uint8_t reached_backward = 2;

// How far ahead in the queue the reach starts loading a node's row, and
// then its first edge: a graph numbered without regard to position (as an
// extract numbered by OpenStreetMap id) makes every step a cache miss.
constexpr size_t prefetch_row_ahead = 16;
constexpr size_t prefetch_edge_ahead = 8;

// Breadth-first reach from `start`, marking `bit` in `marks`; returns the
// number of nodes reached. `queue` has node_count slots (each node is queued
// at most once). prefetch_row(n) and prefetch_edges(n) start loading what
// for_each_neighbour(n) will read.
template <class PrefetchRow, class PrefetchEdges, class Neighbours>
uint32_t reach(NodeIdx start, uint8_t bit, std::vector<uint8_t>& marks, std::vector<NodeIdx>& queue,
               PrefetchRow&& prefetch_row, PrefetchEdges&& prefetch_edges, Neighbours&& for_each_neighbour) {
  size_t head = 0;
  size_t tail = 0;
  marks[start] |= bit;
  queue[tail++] = start;
  while (head < tail) {
    if (head + prefetch_row_ahead < tail) prefetch_row(queue[head + prefetch_row_ahead]);
    if (head + prefetch_edge_ahead < tail) prefetch_edges(queue[head + prefetch_edge_ahead]);
    const NodeIdx u = queue[head++];
    for_each_neighbour(u, [&](NodeIdx v) {
      if (!(marks[v] & bit)) {
        marks[v] |= bit;
        queue[tail++] = v;
      }
    });
  }
  return uint32_t(tail);
}

}  // namespace

MainComponent compute_main_component_from_mmap(const MappedGraph& g, unsigned threads) {
  LOG_INFO(log_target, "Computing main strongly connected component...");
  const auto started = std::chrono::steady_clock::now();
  const uint32_t n = g.node_count();
  if (threads == 0) threads = builder_threads(uint64_t(n) + g.edge_count());

  MainComponent mc;
  mc.member.assign(n, 0);
  uint32_t forward = 0;
  uint32_t backward = 0;
  if (n > 0) {
    NodeIdx start = 0;
    uint32_t best_degree = 0;
    for (NodeIdx u = 0; u < n; ++u) {
      const uint32_t degree = g.out_edges(u).size();
      if (degree >= best_degree) {  // ">=": the later node wins a tie
        best_degree = degree;
        start = u;
      }
    }
    // The two reaches are independent: with a second thread the backward
    // one runs beside the forward one, on marks and a queue of its own.
    const unsigned sides = threads > 1 ? 2 : 1;
    std::vector<uint8_t> backward_marks(sides > 1 ? n : 0);
    std::vector<NodeIdx> queue(n);
    std::vector<NodeIdx> backward_queue(sides > 1 ? n : 0);
    for_each_chunk(sides, sides, [&](uint64_t, uint64_t, unsigned chunk) {
      if (chunk == 0) {
        forward = reach(
            start, reached_forward, mc.member, queue, [&](NodeIdx u) { g.prefetch_node(u); },
            [&](NodeIdx u) {
              if (const EdgeRange out = g.out_edges(u); !out.empty()) g.prefetch_edge(out.first);
            },
            [&](NodeIdx u, auto&& visit) {
              for (EdgeIdx e : g.out_edges(u)) visit(g.edge_target(e));
            });
      }
      if (chunk == 1 || sides == 1) {
        backward = reach(
            start, reached_backward, sides > 1 ? backward_marks : mc.member, sides > 1 ? backward_queue : queue,
            [&](NodeIdx u) { g.prefetch_in_edges(u); },
            [&](NodeIdx u) { __builtin_prefetch(g.in_edges(u).begin().p); },
            [&](NodeIdx u, auto&& visit) {
              for (InEdge in : g.in_edges(u)) visit(in.source);
            });
      }
    });
    for (size_t i = 0; i < n; ++i) {
      const uint8_t m = mc.member[i] | (sides > 1 ? backward_marks[i] : 0);
      mc.member[i] = m == (reached_forward | reached_backward) ? 1 : 0;
      mc.size += mc.member[i];
    }
  }

  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  LOG_INFO(log_target,
           fmt::format("Main SCC: {} nodes ({}%), fwd-reach={}, bwd-reach={}, computed in {:.1f}ms",
                       mc.size, percent_one_decimal(mc.size, n), forward, backward, elapsed.count()));
  return mc;
}

uint32_t count_member_bits(const std::byte* bits, uint32_t node_count) {
  uint64_t count = 0;
  const uint32_t full_bytes = node_count / 8;
  size_t i = 0;
  for (; i + 8 <= full_bytes; i += 8) count += std::popcount(graph_format::load_u64(bits + i));
  for (; i < full_bytes; ++i) count += std::popcount(graph_format::load_u8(bits + i));
  if (const uint32_t rest = node_count % 8; rest != 0) {
    count += std::popcount(uint8_t(graph_format::load_u8(bits + full_bytes) & ((1u << rest) - 1)));
  }
  return uint32_t(count);
}

std::string percent_one_decimal(uint64_t part, uint64_t whole) {
  const double pct = whole == 0 ? 0.0 : double(part) / double(whole) * 100.0;
  return fmt::format("{:.1f}", pct);
}

}  // namespace velmora_routing::graph_detail
