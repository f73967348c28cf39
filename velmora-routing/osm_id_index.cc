/*
 * Finds the graph nodes that carry a given OSM id by binary search over node indices ordered by
 * id, reading the ids from the graph as it compares.
 */
#include "velmora-routing/osm_id_index.h"

#include <algorithm>

#include "velmora-routing/graph.h"

namespace velmora_routing {

OsmIdIndex::OsmIdIndex(const MappedGraph& graph) : graph_(graph) {
  const uint32_t n = graph.node_count();
  // Sort (id, index) pairs so the ids are read from the mapping once, then
  // keep only the permutation.
  struct Keyed {
    OsmId id;
    NodeIdx node;
  };
  std::vector<Keyed> keyed(n);
  bool sorted = true;
  for (NodeIdx i = 0; i < n; ++i) {
    keyed[i] = {graph.node_osm_id(i), i};
    // Equal neighbours do not clear the flag: indices rise with i, so ties already stand in the
    // order the sort would give them.
    if (i > 0 && keyed[i].id < keyed[i - 1].id) sorted = false;
  }
  if (!sorted) {
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      return a.id != b.id ? a.id < b.id : a.node < b.node;
    });
  }
  by_id_.resize(n);
  for (uint32_t i = 0; i < n; ++i) by_id_[i] = keyed[i].node;
}

std::span<const NodeIdx> OsmIdIndex::nodes_with_id(OsmId id) const {
  auto lo = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [&](NodeIdx n, OsmId v) { return graph_.node_osm_id(n) < v; });
  // Duplicate ids yield one span in ascending node order; an unknown id leaves hi equal to lo, an
  // empty span.
  auto hi = std::upper_bound(lo, by_id_.end(), id,
                             [&](OsmId v, NodeIdx n) { return v < graph_.node_osm_id(n); });
  return {lo, hi};
}

}  // namespace velmora_routing
