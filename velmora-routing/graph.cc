// The lookups of MappedGraph that are not inline: OpenStreetMap ids,
// restrictions, the grid cell of a position and its box, and the source of
// an edge.
#include "velmora-routing/graph.h"

#include <algorithm>

#include "velmora-routing/graph_osm_id_index.h"

namespace velmora_routing {

uint8_t road_class_code(std::string_view name) {
  for (uint8_t c = 0; c < road_class_count; ++c) {
    if (road_class_names[c] == name) return c;
  }
  return no_road_class;
}

uint8_t country_index(std::string_view iso_code) {
  for (uint8_t c = 1; c <= country_count; ++c) {
    if (country_iso_codes[c] == iso_code) return c;
  }
  return no_country;
}

NodeIdx MappedGraph::edge_source(EdgeIdx e) const {
  assert(e < edge_count_);
  // The last node whose first_edge is at most e: an empty range shares its
  // first_edge with the next node, so the owner of e is the last of a run.
  NodeIdx lo = 0;  // first_edge(0) == 0 <= e
  NodeIdx hi = node_count_;
  while (hi - lo > 1) {
    const NodeIdx mid = lo + (hi - lo) / 2;
    if (first_edge(mid) <= e) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const OsmIdIndex& MappedGraph::osm_index() const {
  std::call_once(osm_index_once_, [this] {
    osm_index_ = std::make_unique<OsmIdIndex>(*this);
    osm_index_built_.store(true, std::memory_order_release);
  });
  return *osm_index_;
}

std::optional<NodeIdx> MappedGraph::find_routable_node_by_osm_id(OsmId id) const {
  for (NodeIdx n : osm_index().nodes_with_id(id)) {
    if (is_routable(n)) return n;
  }
  return std::nullopt;
}

std::optional<EdgeIdx> MappedGraph::incoming_edge_idx_from_source_osm(NodeIdx node,
                                                                      OsmId source_id) const {
  for (InEdge in : in_edges(node)) {
    if (node_osm_id(in.source) == source_id) return in.edge;
  }
  return std::nullopt;
}

bool MappedGraph::is_restricted_pair(EdgeIdx arrived_on, EdgeIdx left_on) const {
  return std::binary_search(pairs_.begin(), pairs_.end(), RestrictionPair{arrived_on, left_on});
}

bool MappedGraph::is_restricted_triple(OsmId from, OsmId via, OsmId to) const {
  return std::binary_search(triples_.begin(), triples_.end(), OsmTriple{from, via, to});
}

std::optional<GridCell> MappedGraph::cell_of(double lat_deg, double lon_deg) const {
  // The grid is defined in 32-bit floats: convert the query first.
  const float row = std::floor((float(lat_deg) - grid_min_lat_) / cell_size_deg_);
  const float col = std::floor((float(lon_deg) - grid_min_lon_) / cell_size_deg_);
  // Written so that NaN fails every test; the bounds are compared in double
  // because a float cannot hold every row count.
  if (!(row >= 0.0f && col >= 0.0f && double(row) < double(grid_rows_) &&
        double(col) < double(grid_cols_))) {
    return std::nullopt;
  }
  return GridCell{int32_t(row), int32_t(col)};
}

CellBox MappedGraph::cell_box(GridCell c) const {
  const double size = cell_size_deg_;
  CellBox box;
  box.lat_lo = double(grid_min_lat_) + double(c.row) * size;
  box.lat_hi = box.lat_lo + size;
  box.lon_lo = double(grid_min_lon_) + double(c.col) * size;
  box.lon_hi = box.lon_lo + size;
  // A negative cell size would turn the ranges round.
  if (box.lat_lo > box.lat_hi) std::swap(box.lat_lo, box.lat_hi);
  if (box.lon_lo > box.lon_hi) std::swap(box.lon_lo, box.lon_hi);
  return box;
}

}  // namespace velmora_routing
