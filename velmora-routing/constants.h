// Index types, sentinels and physical constants shared by the routing engine.
//
// Node and edge indices are 32-bit; OpenStreetMap node ids are signed 64-bit.
// Every "none" value and every infinity lives here, next to the assumptions
// the code makes about them. Plain constants: safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace velmora_routing {

// Index of a node in one graph (position of its node record).
using NodeIdx = uint32_t;
// Index of an edge in one graph (position of its edge record).
using EdgeIdx = uint32_t;
// OpenStreetMap node id as stored in the graph file.
using OsmId = int64_t;

// "No node" / "no edge" (for example a parent array entry without parent).
inline constexpr NodeIdx invalid_node = std::numeric_limits<NodeIdx>::max();
inline constexpr EdgeIdx invalid_edge = std::numeric_limits<EdgeIdx>::max();

// An edge cost at or above this marks a forbidden edge that every search skips
// (the largest finite 32-bit float, 3.4028235e38).
inline constexpr float forbidden_edge_cost = std::numeric_limits<float>::max();
// A path cost equal to this marks an unreached node (the largest finite
// 64-bit float, 1.7976931348623157e308).
inline constexpr double unreached_cost = std::numeric_limits<double>::max();

// Sphere radius of every haversine distance, metres.
inline constexpr double earth_radius_m = 6'371'000.0;
// Degrees to radians.
inline constexpr double deg_to_rad = 3.14159265358979323846 / 180.0;

// Number of road classes a graph file can name (codes 0..13) and of countries
// (codes 1..46); any other code means "none".
inline constexpr uint8_t road_class_count = 14;
inline constexpr uint8_t country_count = 46;
// Normalised "no class" / "no country" codes of a decoded edge.
inline constexpr uint8_t no_road_class = road_class_count;
inline constexpr uint8_t no_country = 0;

static_assert(sizeof(NodeIdx) == 4 && sizeof(EdgeIdx) == 4, "indices are 32-bit");
static_assert(sizeof(OsmId) == 8, "OpenStreetMap ids are 64-bit");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "graph files and costs use IEEE 754 floats");
// A forbidden cost widened to 64 bits and summed over any 32-bit number of
// edges never reaches the unreached sentinel, so the two never collide.
static_assert(double(forbidden_edge_cost) * 4294967296.0 < unreached_cost);

}  // namespace velmora_routing
