// The arrays a CorridorGraph is built from (RoutingKit style): per-node
// arrays, `first_out`, and per-edge arrays of the attributes a route search
// prices, all indexed by node or edge id.
//
// The out-edges of node n are the edges first_out[n] .. first_out[n + 1] - 1;
// edge e leads to head[e]. Invariants that CorridorGraph::build checks:
//   - lats and lons have one entry per osm_ids entry (the node count);
//   - first_out has node_count + 1 entries, starts at 0, never decreases
//     and ends at the edge count (head's size); it may be empty when there
//     are no nodes;
//   - every other per-edge array has one entry per edge; every head is a
//     node; highway_code is 0..13 or no_road_class, country_code 0..46,
//     access 0..7.
// Lengths and elevations are metres, positions degrees, speeds km/h.
//
// A plain value; filling it is single-threaded.
#pragma once

#include <cstdint>
#include <vector>

#include "velmora-routing/constants.h"
#include "velmora-routing/graph_types.h"

namespace velmora_routing {

struct CorridorGraphArrays {
  // Per node.
  std::vector<OsmId> osm_ids;
  std::vector<float> lats;
  std::vector<float> lons;
  std::vector<EdgeIdx> first_out;
  // Per edge.
  std::vector<NodeIdx> head;
  std::vector<float> length_m;
  std::vector<float> elevation_start_m;
  std::vector<float> elevation_end_m;
  std::vector<uint8_t> highway_code;   // 0..13, or no_road_class
  std::vector<uint8_t> maxspeed_kmh;   // 0 = unknown
  std::vector<uint8_t> country_code;   // 1..46, or no_country
  std::vector<uint8_t> access;         // 0 public road .. 7
  std::vector<uint8_t> toll;           // 1 = toll road
  std::vector<uint8_t> has_elevation;  // 1 = the elevations are valid
  // Forbidden (from, via, to) OpenStreetMap id sequences, in any order.
  std::vector<OsmTriple> turn_bans;

  // Appends a node; the edges added after it leave it.
  void add_node(OsmId osm_id, float lat_deg, float lon_deg) {
    if (first_out.empty()) first_out.push_back(0);
    osm_ids.push_back(osm_id);
    lats.push_back(lat_deg);
    lons.push_back(lon_deg);
    first_out.push_back(EdgeIdx(head.size()));
  }

  // Appends an out-edge of the node added last: the priced attributes of a
  // decoded edge (GraphEdge or SearchEdge). REQUIRES: a node was added.
  template <class Edge>
  void add_edge(const Edge& edge) {
    head.push_back(edge.target);
    length_m.push_back(edge.length_m);
    elevation_start_m.push_back(edge.elevation_start_m);
    elevation_end_m.push_back(edge.elevation_end_m);
    highway_code.push_back(edge.highway_code);
    maxspeed_kmh.push_back(edge.maxspeed_kmh);
    country_code.push_back(edge.country_code);
    access.push_back(edge.access);
    toll.push_back(edge.toll ? 1 : 0);
    has_elevation.push_back(edge.has_elevation ? 1 : 0);
    first_out.back() = EdgeIdx(head.size());
  }
};

}  // namespace velmora_routing
