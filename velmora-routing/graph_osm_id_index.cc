#include "velmora-routing/graph_osm_id_index.h"

#include <algorithm>
#include <array>

#include "velmora-routing/graph.h"

namespace velmora_routing {
namespace {

struct Keyed {
  uint64_t key;  // the id with its sign bit flipped: unsigned order = signed order
  NodeIdx node;
};

// Stable least-significant-digit radix sort by key, 16 bits per pass; a pass
// whose digit is the same for every key is skipped (ids rarely use the high
// bits). Stability keeps equal ids in node order.
void radix_sort(std::vector<Keyed>& items) {
  std::vector<Keyed> scratch(items.size());
  std::vector<uint32_t> start(1u << 16);
  for (unsigned shift = 0; shift < 64; shift += 16) {
    std::fill(start.begin(), start.end(), 0);
    for (const Keyed& k : items) ++start[(k.key >> shift) & 0xFFFF];
    if (std::find(start.begin(), start.end(), uint32_t(items.size())) != start.end()) continue;
    uint32_t sum = 0;
    for (uint32_t& s : start) sum += std::exchange(s, sum);
    for (const Keyed& k : items) scratch[start[(k.key >> shift) & 0xFFFF]++] = k;
    items.swap(scratch);
  }
}

}  // namespace

OsmIdIndex::OsmIdIndex(const MappedGraph& graph) : graph_(graph) {
  const uint32_t n = graph.node_count();
  // Sort (id, index) pairs so that the ids are read from the mapping once,
  // then keep only the permutation.
  std::vector<Keyed> keyed(n);
  bool sorted = true;
  for (NodeIdx i = 0; i < n; ++i) {
    keyed[i] = {uint64_t(graph.node_osm_id(i)) ^ (uint64_t(1) << 63), i};
    if (i > 0 && keyed[i].key < keyed[i - 1].key) sorted = false;
  }
  if (!sorted && n < (1u << 16)) {
    // Small graphs: the radix passes' bucket tables would cost more than
    // the sort.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      return a.key != b.key ? a.key < b.key : a.node < b.node;
    });
  } else if (!sorted) {
    radix_sort(keyed);
  }
  by_id_.resize(n);
  for (uint32_t i = 0; i < n; ++i) by_id_[i] = keyed[i].node;
}

std::span<const NodeIdx> OsmIdIndex::nodes_with_id(OsmId id) const {
  auto lo = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [&](NodeIdx n, OsmId v) { return graph_.node_osm_id(n) < v; });
  auto hi = std::upper_bound(lo, by_id_.end(), id,
                             [&](OsmId v, NodeIdx n) { return v < graph_.node_osm_id(n); });
  return {lo, hi};
}

}  // namespace velmora_routing
