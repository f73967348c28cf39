// The structural checks of open(): one pass over first_edge, the edge
// targets, the grid offsets and the cell list. Each loop first runs without
// early exits (so it streams through memory) and only looks for the culprit
// once it knows the section is broken.
#include "velmora-routing/graph_sections.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora_routing::graph_detail {
namespace {

using graph_format::load_u32;

common::Error malformed(const std::string& what) {
  return common::Error("Graph file malformed: " + what);
}

// Reads the u32 at `offset` of record i of a strided section.
struct Strided {
  const std::byte* base;
  size_t stride;
  uint32_t at(uint64_t i) const { return load_u32(base + i * stride); }
};

// True when values never decrease. Branch-free so the loop streams.
bool non_decreasing(Strided s, uint64_t count) {
  bool ok = true;
  for (uint64_t i = 1; i < count; ++i) ok &= s.at(i) >= s.at(i - 1);
  return ok;
}

uint32_t max_value(Strided s, uint64_t count) {
  uint32_t m = 0;
  for (uint64_t i = 0; i < count; ++i) m = std::max(m, s.at(i));
  return m;
}

uint64_t first_decrease(Strided s, uint64_t count) {
  uint64_t i = 1;
  while (i < count && s.at(i) >= s.at(i - 1)) ++i;
  return i;
}

uint64_t first_at_least(Strided s, uint64_t count, uint64_t limit) {
  uint64_t i = 0;
  while (i < count && s.at(i) < limit) ++i;
  return i;
}

common::Result<void> validate_first_edges(const BaseSections& s) {
  const Strided first{s.nodes + graph_format::node_off_first_edge, s.node_record_size};
  const uint32_t n = s.node_count;
  if (n == 0) {
    if (s.edge_count != 0) return malformed(fmt::format("{} edges but no nodes", s.edge_count));
    return common::Ok{};
  }
  if (first.at(0) != 0) {
    return malformed(fmt::format("first_edge of node 0 is {}, expected 0", first.at(0)));
  }
  if (!non_decreasing(first, n)) {
    uint64_t i = first_decrease(first, n);
    return malformed(fmt::format("first_edge decreases at node {} ({} after {})", i, first.at(i),
                                 first.at(i - 1)));
  }
  // Non-decreasing, so the last value is the largest.
  if (first.at(n - 1) > s.edge_count) {
    uint64_t i = first_at_least(first, n, uint64_t(s.edge_count) + 1);
    return malformed(fmt::format("first_edge of node {} is {}, beyond the edge count {}", i,
                                 first.at(i), s.edge_count));
  }
  return common::Ok{};
}

common::Result<void> validate_targets(const BaseSections& s) {
  const Strided target{s.edges + graph_format::edge_off_target, s.edge_record_size};
  if (s.edge_count == 0 || max_value(target, s.edge_count) < s.node_count) return common::Ok{};
  uint64_t e = first_at_least(target, s.edge_count, s.node_count);
  return malformed(fmt::format("edge {} targets node {}, beyond the node count {}", e, target.at(e),
                               s.node_count));
}

common::Result<void> validate_grid(const BaseSections& s) {
  const Strided offsets{s.cell_offsets, 4};
  const uint64_t count = s.cell_count + 1;
  if (!non_decreasing(offsets, count)) {
    uint64_t k = first_decrease(offsets, count);
    return malformed(fmt::format("grid cell offset {} decreases ({} after {})", k, offsets.at(k),
                                 offsets.at(k - 1)));
  }
  if (offsets.at(count - 1) != s.node_count) {
    return malformed(fmt::format("grid cell offsets end at {}, expected the node count {}",
                                 offsets.at(count - 1), s.node_count));
  }
  const Strided cell_nodes{s.cell_nodes, 4};
  if (s.node_count == 0 || max_value(cell_nodes, s.node_count) < s.node_count) return common::Ok{};
  uint64_t i = first_at_least(cell_nodes, s.node_count, s.node_count);
  return malformed(fmt::format("cell list entry {} is node {}, beyond the node count {}", i,
                               cell_nodes.at(i), s.node_count));
}

}  // namespace

common::Result<void> validate_base_sections(const BaseSections& s) {
  if (auto r = validate_first_edges(s); !r) return r;
  if (auto r = validate_targets(s); !r) return r;
  return validate_grid(s);
}

bool reverse_section_in_range(const std::byte* row_offsets, const std::byte* entries,
                              uint32_t node_count, uint32_t edge_count) {
  const Strided rows{row_offsets, 4};
  if (!non_decreasing(rows, uint64_t(node_count) + 1) || rows.at(node_count) != edge_count) {
    return false;
  }
  if (edge_count == 0) return true;
  // Source nodes are below N and edge indices below E exactly when the
  // largest of each is.
  const Strided sources{entries, 8};
  const Strided edges{entries + 4, 8};
  return max_value(sources, edge_count) < node_count && max_value(edges, edge_count) < edge_count;
}

}  // namespace velmora_routing::graph_detail
