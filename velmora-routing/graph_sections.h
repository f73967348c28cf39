// Internal to the graph reader: the checks and builders that open() runs over
// the mapped sections. Pure functions over bytes or over a graph whose base
// sections are set; not part of the public API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "velmora-routing/graph_types.h"

namespace velmora_routing {
class MappedGraph;
}

namespace velmora_routing::graph_detail {

inline constexpr std::string_view log_target = "velmora_routing::graph";

// The base sections as laid out in the mapping; every pointer covers its
// whole section (the caller checked base_file_end against the file length).
struct BaseSections {
  const std::byte* nodes;
  uint32_t node_record_size;
  const std::byte* edges;
  uint32_t edge_record_size;
  const std::byte* cell_offsets;  // cell_count + 1 entries
  uint64_t cell_count;
  const std::byte* cell_nodes;  // node_count entries
  uint32_t node_count;
  uint32_t edge_count;
};

// The structural checks that make every later in-place read stay inside its
// section: first_edge starts at 0, never decreases and stays within the edge
// count; edge targets and cell-list entries are node indices; cell offsets
// never decrease and end at the node count. Error: "Graph file malformed: ...".
common::Result<void> validate_base_sections(const BaseSections& s);

// True when the row offsets (N + 1) never decrease and end at E, and every
// entry names a node below N and an edge below E.
bool reverse_section_in_range(const std::byte* row_offsets, const std::byte* entries,
                              uint32_t node_count, uint32_t edge_count);

// Restrictions read from the payload, unsorted.
struct Restrictions {
  std::vector<RestrictionPair> pairs;
  std::vector<OsmTriple> triples;
};

// Reads the turn-restriction payload at `payload_offset`, logging the
// warnings of a bad offset, truncated records or counts that disagree with
// the header. Never fails: whatever could be read is returned.
struct PayloadArgs {
  const std::byte* data;
  uint64_t file_length;
  uint64_t base_file_end;
  uint64_t payload_offset;
  uint32_t header_pair_count;
  uint32_t header_triple_count;
  const std::string& path;
};
Restrictions read_restriction_payload(const PayloadArgs& a);

// A string pool at `pos` with the given tag, checked to lie inside the file
// with offsets that never decrease (so every string lies inside its text
// area); `end` is where the next pool is sought.
struct PoolAt {
  StringPoolLocation location;
  uint64_t end;
};
std::optional<PoolAt> locate_string_pool(const std::byte* data, uint64_t file_length,
                                         unsigned __int128 pos, std::string_view tag);

// Builds the reverse adjacency by counting (logs its two INFO lines), on
// `threads` threads (0: builder_threads() of the edge count); the result
// does not depend on the number of threads.
ReverseCsr build_reverse_adjacency_from_mmap(const MappedGraph& g, unsigned threads = 0);

// The strongly connected component of the node with the largest out-degree
// (the later one on ties), from a forward and a backward breadth-first reach
// (logs its two INFO lines). With more than one thread (0: builder_threads()
// of nodes plus edges) the two reaches run side by side; the result does not
// depend on the number of threads. REQUIRES: the graph's reverse adjacency
// is set.
struct MainComponent {
  std::vector<uint8_t> member;  // node_count bytes, 1 = member
  uint32_t size = 0;
};
MainComponent compute_main_component_from_mmap(const MappedGraph& g, unsigned threads = 0);

// Number of set bits among the first node_count bits of a bitset.
uint32_t count_member_bits(const std::byte* bits, uint32_t node_count);

// "12.3" for 12.34: the one-decimal percentage of part in whole, 0.0 for an
// empty whole.
std::string percent_one_decimal(uint64_t part, uint64_t whole);

}  // namespace velmora_routing::graph_detail
