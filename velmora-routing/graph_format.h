// The byte layout of road-graph files ("VLMR", format versions 1 to 7).
//
// All numbers are little-endian and every section is unaligned, so fields are
// read with load_* (memcpy) only. Shared by the reader and by the test writer.
// Plain constants and pure functions: safe from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmora_routing::graph_format {

static_assert(std::endian::native == std::endian::little,
              "graph files are little-endian and read in place");

inline constexpr std::string_view magic = "VLMR";
inline constexpr uint32_t min_version = 1;
inline constexpr uint32_t max_version = 7;
inline constexpr uint64_t header_size = 64;

// Header field offsets.
inline constexpr size_t off_magic = 0;
inline constexpr size_t off_version = 4;
inline constexpr size_t off_node_count = 8;
inline constexpr size_t off_edge_count = 12;
inline constexpr size_t off_cell_size_deg = 16;
inline constexpr size_t off_grid_min_lat = 20;
inline constexpr size_t off_grid_min_lon = 24;
inline constexpr size_t off_grid_rows = 28;
inline constexpr size_t off_grid_cols = 32;
inline constexpr size_t off_long_length_count = 36;
inline constexpr size_t off_restriction_payload_offset = 40;  // version 3+
inline constexpr size_t off_restriction_pair_count = 48;      // version 3+
inline constexpr size_t off_restriction_triple_count = 52;    // version 3+
inline constexpr size_t off_reverse_csr_offset = 56;          // version 4+

// Node record fields.
inline constexpr size_t node_off_lat = 0;
inline constexpr size_t node_off_lon = 4;
inline constexpr size_t node_off_first_edge = 8;
inline constexpr size_t node_off_extra = 12;  // version 6+: one word, version 7: two

// Edge record fields.
inline constexpr size_t edge_off_target = 0;
inline constexpr size_t edge_off_length_dm = 4;
inline constexpr size_t edge_off_highway_class = 6;
inline constexpr size_t edge_off_maxspeed_kmh = 7;
inline constexpr size_t edge_off_flags = 8;
inline constexpr size_t edge_off_country_code = 9;
inline constexpr size_t edge_off_elevation_start_dm = 10;
inline constexpr size_t edge_off_elevation_end_dm = 12;
inline constexpr size_t edge_off_extra_a = 14;  // version 6+
inline constexpr size_t edge_off_extra_b = 18;  // version 7
inline constexpr size_t edge_off_extra_c = 22;
inline constexpr size_t edge_off_extra_d = 26;
inline constexpr size_t edge_off_extra_byte = 30;

// Edge flag bits.
inline constexpr uint8_t flag_toll = 1u << 0;
inline constexpr uint8_t flag_bit1 = 1u << 1;
inline constexpr uint8_t flag_bit2 = 1u << 2;
inline constexpr uint8_t flag_has_elevation = 1u << 3;
inline constexpr uint8_t flag_long_length = 1u << 4;
inline constexpr unsigned flag_access_shift = 5;

// Section tags.
inline constexpr std::string_view tag_rcsr = "RCSR";
inline constexpr std::string_view tag_mccm = "MCCM";
inline constexpr std::array<std::string_view, 4> pool_tags = {"TREF", "TNAM", "TDST", "TJXR"};

// Sizes of the optional sections' heads.
inline constexpr uint64_t rcsr_head_size = 12;  // tag, node count, edge count
inline constexpr uint64_t mccm_head_size = 12;  // tag, node count, byte length
inline constexpr uint64_t pool_head_size = 8;   // tag, string count

constexpr uint32_t node_record_size(uint32_t version) {
  return version >= 7 ? 20 : version == 6 ? 16 : 12;
}
constexpr uint32_t edge_record_size(uint32_t version) {
  return version >= 7 ? 32 : version == 6 ? 18 : 14;
}

// The section offsets of the base data, computed in 128 bits so that no
// header can overflow them; base_file_end is checked against the file length
// before anything else is read.
struct BaseLayout {
  unsigned __int128 node_records;
  unsigned __int128 osm_ids;
  unsigned __int128 edge_records;
  unsigned __int128 cell_offsets;
  unsigned __int128 cell_nodes;
  unsigned __int128 long_lengths;
  unsigned __int128 base_file_end;
};

constexpr BaseLayout base_layout(uint32_t version, uint32_t node_count, uint32_t edge_count,
                                 uint32_t grid_rows, uint32_t grid_cols,
                                 uint32_t long_length_count) {
  using u128 = unsigned __int128;
  BaseLayout l{};
  l.node_records = header_size;
  l.osm_ids = l.node_records + u128(node_count) * node_record_size(version);
  l.edge_records = l.osm_ids + u128(node_count) * 8;
  l.cell_offsets = l.edge_records + u128(edge_count) * edge_record_size(version);
  l.cell_nodes = l.cell_offsets + 4 * (u128(grid_rows) * grid_cols + 1);
  l.long_lengths = l.cell_nodes + u128(node_count) * 4;
  l.base_file_end = l.long_lengths + u128(long_length_count) * 4;
  return l;
}

// Length of an "RCSR" section and of an "MCCM" bitset for N nodes, E edges.
constexpr uint64_t rcsr_size(uint32_t node_count, uint32_t edge_count) {
  return 16 + 4 * uint64_t(node_count) + 8 * uint64_t(edge_count);
}
constexpr uint32_t mccm_bitset_size(uint32_t node_count) {
  return uint32_t((uint64_t(node_count) + 7) / 8);
}

// Unaligned little-endian loads and stores.
template <class T>
inline T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
inline uint8_t load_u8(const std::byte* p) { return static_cast<uint8_t>(*p); }
inline uint16_t load_u16(const std::byte* p) { return load<uint16_t>(p); }
inline uint32_t load_u32(const std::byte* p) { return load<uint32_t>(p); }
inline uint64_t load_u64(const std::byte* p) { return load<uint64_t>(p); }
inline int64_t load_i64(const std::byte* p) { return load<int64_t>(p); }
inline float load_f32(const std::byte* p) { return load<float>(p); }

template <class T>
inline void store(std::byte* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

inline bool tag_equals(const std::byte* p, std::string_view tag) {
  return std::memcmp(p, tag.data(), 4) == 0;
}

}  // namespace velmora_routing::graph_format
