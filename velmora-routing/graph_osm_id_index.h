// An index from OpenStreetMap node id to the node indices carrying it, built
// once per mapped graph (MappedGraph::build_osm_id_index, or the first
// lookup).
//
// It holds only a permutation of node indices (4 bytes per node) sorted by
// (id, index); the ids themselves are read from the mapping. Immutable after
// construction: safe from any thread. The graph it was built from must
// outlive it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmora-routing/constants.h"

namespace velmora_routing {

class MappedGraph;

class OsmIdIndex {
 public:
  explicit OsmIdIndex(const MappedGraph& graph);

  // Every node with this id, by increasing node index; empty when none.
  std::span<const NodeIdx> nodes_with_id(OsmId id) const;

 private:
  const MappedGraph& graph_;
  std::vector<NodeIdx> by_id_;
};

}  // namespace velmora_routing
