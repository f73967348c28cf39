// Plain value types of the road graph: the decoded edge, in-edge entries,
// restriction records, grid cells, string-pool locations and small ranges
// over data that lies unaligned in the mapped file.
//
// All types are values or non-owning views; a view is valid while the graph
// it came from lives. Safe to read from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "velmora-routing/constants.h"
#include "velmora-routing/graph_format.h"

namespace velmora_routing {

// One decoded edge record. The texts point at program constants, so a
// GraphEdge owns nothing and may outlive its graph.
struct GraphEdge {
  std::optional<std::string_view> highway;  // road class name; absent for codes > 13
  std::optional<std::string_view> country;  // ISO 3166 two letters; absent for 0 or > 46
  NodeIdx target = 0;
  float length_m = 0;  // 3-D length for version 1 edges with elevation data
  float elevation_start_m = 0;
  float elevation_end_m = 0;
  uint32_t edge_extra_a = 0;  // version 6+, carried through unchanged
  uint32_t edge_extra_b = 0;  // version 7, carried through unchanged
  uint32_t edge_extra_c = 0;
  uint32_t edge_extra_d = 0;
  uint8_t maxspeed_kmh = 0;  // 0 = unknown
  uint8_t edge_extra_byte = 0;
  uint8_t access = 0;                    // 0 public road .. 7
  uint8_t highway_code = no_road_class;  // 0..13, or no_road_class
  uint8_t country_code = no_country;     // 1..46, or no_country
  bool toll = false;
  bool flag_bit1 = false;
  bool flag_bit2 = false;
  bool has_elevation = false;

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// The fields of an edge that route searches price: GraphEdge without the
// texts and carried-through words, cheap to decode in a search's inner loop.
struct SearchEdge {
  NodeIdx target = 0;
  float length_m = 0;
  float elevation_start_m = 0;
  float elevation_end_m = 0;
  uint8_t highway_code = no_road_class;  // 0..13, or no_road_class
  uint8_t maxspeed_kmh = 0;              // 0 = unknown
  uint8_t country_code = no_country;     // 1..46, or no_country
  uint8_t access = 0;                    // 0 public road .. 7
  uint8_t flags = 0;                     // the raw flag byte
  bool toll = false;
  bool has_elevation = false;
};

inline constexpr std::string_view road_class_names[road_class_count] = {
    "motorway",       "motorway_link", "trunk",         "trunk_link", "primary",
    "primary_link",   "secondary",     "secondary_link", "tertiary",  "tertiary_link",
    "unclassified",   "residential",   "service",        "living_street"};
// Index 0 is unused: country code 0 means "no country".
inline constexpr std::string_view country_iso_codes[country_count + 1] = {
    "",   "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU",
    "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME",
    "MK", "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};

// Name of a road class code ("motorway" for 0 ... "living_street" for 13).
inline std::optional<std::string_view> road_class_name(uint8_t code) {
  if (code >= road_class_count) return std::nullopt;
  return road_class_names[code];
}
// Motorway, motorway_link, trunk and trunk_link are codes 0 to 3; an edge
// without a class counts as another class.
inline constexpr bool is_mainline_code(uint8_t highway_code) { return highway_code <= 3; }
static_assert(no_road_class > 3);
// ISO code of a country index (1 "AT" ... 46 "TR").
inline std::optional<std::string_view> country_iso_code(uint8_t code) {
  if (code == no_country || code > country_count) return std::nullopt;
  return country_iso_codes[code];
}
// The decoded edge of a search edge: the same values with the class and
// country texts; the carried-through words are 0.
inline GraphEdge graph_edge_of(const SearchEdge& s) {
  GraphEdge g;
  g.target = s.target;
  g.length_m = s.length_m;
  g.maxspeed_kmh = s.maxspeed_kmh;
  g.elevation_start_m = s.elevation_start_m;
  g.elevation_end_m = s.elevation_end_m;
  g.toll = s.toll;
  g.flag_bit1 = s.flags & graph_format::flag_bit1;
  g.flag_bit2 = s.flags & graph_format::flag_bit2;
  g.has_elevation = s.has_elevation;
  g.access = s.access;
  if (s.highway_code != no_road_class) {
    g.highway_code = s.highway_code;
    g.highway = road_class_name(s.highway_code);
  }
  if (s.country_code != no_country) {
    g.country_code = s.country_code;
    g.country = country_iso_code(s.country_code);
  }
  return g;
}

// Reverse lookups; no_road_class / no_country for an unknown text.
uint8_t road_class_code(std::string_view name);
uint8_t country_index(std::string_view iso_code);

// One entry of the reverse adjacency: the edge `edge` runs from `source` to
// the node whose row holds the entry. Same layout as in the file.
struct InEdge {
  NodeIdx source = 0;
  EdgeIdx edge = 0;
  friend bool operator==(const InEdge&, const InEdge&) = default;
};
static_assert(sizeof(InEdge) == 8);

// A forbidden turn from the edge arrived on onto the edge left on.
struct RestrictionPair {
  EdgeIdx from_edge = 0;
  EdgeIdx to_edge = 0;
  friend auto operator<=>(const RestrictionPair&, const RestrictionPair&) = default;
};

// A forbidden manoeuvre by OpenStreetMap ids: from -> via -> to.
struct OsmTriple {
  OsmId from = 0;
  OsmId via = 0;
  OsmId to = 0;
  friend auto operator<=>(const OsmTriple&, const OsmTriple&) = default;
};

// The reverse adjacency built in memory when the file has no usable "RCSR":
// row_offsets has node_count + 1 entries (first 0, last edge_count); the
// in-edges of node i are entries[row_offsets[i] .. row_offsets[i + 1]).
struct ReverseCsr {
  std::vector<uint32_t> row_offsets;
  std::vector<InEdge> entries;
};

// A cell of the spatial grid; row and column may lie outside the grid when
// produced by arithmetic on neighbours.
struct GridCell {
  int32_t row = 0;
  int32_t col = 0;
  friend bool operator==(const GridCell&, const GridCell&) = default;
};

// The extent of one grid cell in degrees: latitude range [lat_lo, lat_hi],
// longitude range [lon_lo, lon_hi], each in ascending order.
struct CellBox {
  double lat_lo = 0;
  double lat_hi = 0;
  double lon_lo = 0;
  double lon_hi = 0;
};

// The string pools a file may carry, in file order.
enum class StringPoolId : uint8_t { tref = 0, tnam = 1, tdst = 2, tjxr = 3 };

// Where one string pool lies in the file. The engine resolves no strings.
struct StringPoolLocation {
  bool present = false;
  uint64_t offsets_offset = 0;  // file offset of the K + 1 text offsets
  uint64_t text_offset = 0;     // file offset of the text area
  uint32_t string_count = 0;    // K
};

// The consecutive edge indices [first, last): a node's out-edges.
struct EdgeRange {
  EdgeIdx first = 0;
  EdgeIdx last = 0;

  struct iterator {
    using value_type = EdgeIdx;
    using difference_type = std::ptrdiff_t;
    EdgeIdx e;
    EdgeIdx operator*() const { return e; }
    iterator& operator++() { ++e; return *this; }
    iterator operator++(int) { iterator t = *this; ++e; return t; }
    bool operator==(const iterator&) const = default;
  };
  iterator begin() const { return {first}; }
  iterator end() const { return {last}; }
  uint32_t size() const { return last - first; }
  bool empty() const { return first == last; }
};

// A read-only array of trivially copyable T stored packed and possibly
// unaligned (in the mapping or in memory); elements are read by memcpy.
template <class T>
class UnalignedSpan {
 public:
  UnalignedSpan() = default;
  UnalignedSpan(const std::byte* data, uint32_t count) : data_(data), count_(count) {}

  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T operator[](uint32_t i) const { return graph_format::load<T>(data_ + size_t(i) * sizeof(T)); }

  struct iterator {
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    const std::byte* p;
    T operator*() const { return graph_format::load<T>(p); }
    iterator& operator++() { p += sizeof(T); return *this; }
    iterator operator++(int) { iterator t = *this; p += sizeof(T); return t; }
    bool operator==(const iterator&) const = default;
  };
  iterator begin() const { return {data_}; }
  iterator end() const { return {data_ + size_t(count_) * sizeof(T)}; }

 private:
  const std::byte* data_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace velmora_routing
