// The graph-file writer. The whole file size is known once the stream spec
// is fixed, so the file is sized up front and filled through a shared
// writable mapping: nodes and edges land at their final offsets as they
// arrive, and finish() derives the grid, "RCSR" and "MCCM" from what was
// written, reading it back from the mapping.
#include "velmora-routing/testing/graph_file_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "velmora-routing/graph_format.h"

namespace velmora_routing::testing {
namespace {

namespace f = graph_format;
using f::load_u32;
using f::store;

// Takes the errno value as an argument, so the text and the number describe the failed call even
// if later cleanup changes errno.
common::Error os_error(const std::string& what, int err) {
  return common::Error(fmt::format("{} (os error {})", std::strerror(err), err)).context(what);
}

common::Error spec_error(const std::string& what) {
  return common::Error("Invalid graph spec: " + what);
}

// Whole decimetres of a length or elevation in metres, or none when it does
// not fit 16 bits.
std::optional<uint16_t> to_dm(float metres) {
  // Ties go to the even value under the default rounding mode: 0.25 m gives 2.5 and so 2, while
  // 12.34 m gives 123.
  const double dm = std::nearbyint(double(metres) * 10.0);
  // Written as a negated range test so that NaN is refused as well. The largest value that passes
  // is 6553.5 m, stored as 65535.
  if (!(dm >= 0 && dm <= 65535)) return std::nullopt;
  return uint16_t(dm);
}

// Bytes of one pool section: the head, one 4-byte offset per string plus a closing one, then the
// text without terminators. For "ab" and "c" that is the head + 12 + 3. It must agree with what
// write_fixed_sections writes, because the next section starts right behind.
uint64_t pool_size(const std::vector<std::string>& strings) {
  uint64_t text = 0;
  for (const std::string& s : strings) text += s.size();
  return f::pool_head_size + 4 * (uint64_t(strings.size()) + 1) + text;
}

// Exactly four bytes are copied and no terminator, since the next field follows directly.
void store_tag(std::byte* p, std::string_view tag, const std::optional<std::array<char, 4>>& over) {
  if (over) {
    std::memcpy(p, over->data(), 4);
  } else {
    std::memcpy(p, tag.data(), 4);
  }
}

// The cell index of a position, by the reader's 32-bit formula, clamped
// into the grid so that every node is listed somewhere.
uint64_t clamped_cell(const GraphStreamSpec& s, float lat, float lon) {
  // REQUIRES: count > 0, because count - 1 would wrap at zero; plan() refuses nodes without a
  // cell. With min 50 and cells of 0.5 degrees, 51.2 gives 2.4 and so index 2.
  auto index = [&](float v, float min, uint32_t count) -> uint64_t {
    const float x = std::floor((v - min) / s.cell_size_deg);
    // Catches NaN along with negative values; both go to the first row or column.
    if (!(x >= 0)) return 0;
    // The minimum is taken in double, before the conversion to an integer, so a huge or infinite
    // quotient ends at the last index instead of overflowing.
    return std::min<double>(double(x), double(count - 1));
  };
  // Cells are numbered row by row: row 2, column 3 of a grid with 10 columns is cell 23. The
  // 64-bit row index keeps the product from wrapping.
  return index(lat, s.grid_min_lat_deg, s.grid_rows) * s.grid_cols +
         index(lon, s.grid_min_lon_deg, s.grid_cols);
}

}  // namespace

// State of one file being written; it owns the descriptor and the mapping. create() runs plan(),
// maps the file and writes what the spec already fixes, add_node and add_edge fill records, and
// finish() runs the remaining steps. The accessors below read the mapping, so they need `map` to
// be set.
struct GraphStreamWriter::Impl {
  GraphStreamSpec spec;
  std::string path;
  int fd = -1;
  std::byte* map = nullptr;
  uint64_t size = 0;
  GraphFileLayout layout;
  uint32_t node_rec = 0;
  uint32_t edge_rec = 0;
  // Both counters double as the index of the next record. edges_added is also the first edge of
  // the next node to be added.
  uint32_t nodes_added = 0;
  uint32_t edges_added = 0;
  bool finished = false;

  ~Impl() { release(); }

  // May run more than once: each resource is reset after it is let go. When apply_breakage has
  // already unmapped the file, only the descriptor is left to close.
  void release() {
    if (map != nullptr) ::munmap(map, size);
    map = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::byte* at(uint64_t offset) { return map + offset; }
  // Reads back what add_node stored, so it holds only for nodes already added.
  uint32_t first_edge(NodeIdx n) { return load_u32(at(layout.node_records + uint64_t(n) * node_rec + 8)); }
  // A node's edges end where the next node's begin, and the last node's end at edge_count. A node
  // without edges has the same first edge as its successor, which gives an empty range. Reliable
  // only once every node is written.
  uint32_t edge_end(NodeIdx n) { return n + 1 < spec.node_count ? first_edge(n + 1) : spec.edge_count; }
  NodeIdx target(EdgeIdx e) { return load_u32(at(layout.edge_records + uint64_t(e) * edge_rec)); }

  common::Result<void> plan();
  void write_header();
  void write_fixed_sections();
  void write_grid();
  void write_reverse_csr();
  void write_main_component();
  common::Result<void> apply_breakage();
};

// Fixes the offset of every section and the file length before anything is opened. Sections after
// the base layout are appended in order by moving `end`; later steps take an offset of 0 to mean
// that the section is absent.
common::Result<void> GraphStreamWriter::Impl::plan() {
  const GraphStreamSpec& s = spec;
  node_rec = f::node_record_size(s.version);
  edge_rec = f::edge_record_size(s.version);
  const f::BaseLayout base =
      f::base_layout(s.version, s.node_count, s.edge_count, s.grid_rows, s.grid_cols,
                     uint32_t(s.long_lengths_m.size()));
  // Tested before the offsets are cast to 64 bits below, so no oversized layout gets into
  // `layout`.
  if (base.base_file_end > (uint64_t(1) << 44)) return spec_error("file would be too large");
  if (s.node_count > 0 && uint64_t(s.grid_rows) * s.grid_cols == 0) {
    return spec_error("nodes need a grid of at least one cell");
  }
  // An edge refers to a long length by a 16-bit index, so entries past 65535 could not be
  // addressed.
  if (s.long_lengths_m.size() > 65536) return spec_error("more than 65536 long lengths");
  layout.node_records = uint64_t(base.node_records);
  layout.osm_ids = uint64_t(base.osm_ids);
  layout.edge_records = uint64_t(base.edge_records);
  layout.cell_offsets = uint64_t(base.cell_offsets);
  layout.cell_nodes = uint64_t(base.cell_nodes);
  layout.long_lengths = uint64_t(base.long_lengths);
  layout.base_file_end = uint64_t(base.base_file_end);
  uint64_t end = layout.base_file_end;
  if (s.version >= 3) {
    layout.restriction_payload = end;
    // Two 4-byte counts, 8 bytes per pair and 24 per triple: 2 pairs and 1 triple take 8 + 16 + 24
    // = 48 bytes.
    end += 8 + 8 * uint64_t(s.restriction_pairs.size()) + 24 * uint64_t(s.osm_triples.size());
  } else if (!s.restriction_pairs.empty() || !s.osm_triples.empty()) {
    return spec_error("turn restrictions need version 3 or later");
  }
  const bool rcsr = s.version >= 4 && s.write_reverse_csr;
  if (rcsr) {
    layout.reverse_csr = end;
    end += f::rcsr_size(s.node_count, s.edge_count);
  }
  // Depends on the reverse CSR because the backward walk of write_main_component reads its rows
  // and entries.
  const bool mccm = s.version >= 5 && s.write_main_component && rcsr;
  if (mccm) {
    layout.main_component = end;
    end += f::mccm_head_size + f::mccm_bitset_size(s.node_count);
  }
  for (size_t i = 0; i < 4; ++i) {
    if (!s.string_pools[i]) continue;
    // Pool 0 needs the main component section before it, and the other pools need pool 0. The
    // ascending loop has already set layout.pools[0] when those are judged. A pool that is given
    // but holds no strings is still written.
    const bool writable = i == 0 ? s.version >= 6 && mccm : s.version >= 7 && layout.pools[0] != 0;
    if (!writable) return spec_error(fmt::format("string pool {} cannot be written here", f::pool_tags[i]));
    layout.pools[i] = end;
    end += pool_size(*s.string_pools[i]);
  }
  layout.file_length = end;
  // The length of the mapping, which munmap needs again. It stays as planned even when a
  // truncation later changes layout.file_length.
  size = end;
  return common::Ok{};
}

void GraphStreamWriter::Impl::write_header() {
  const GraphStreamSpec& s = spec;
  const GraphFileBreakage& b = s.breakage;
  std::byte* h = at(0);
  std::memset(h, 0, f::header_size);
  store_tag(h + f::off_magic, f::magic, b.magic);
  store(h + f::off_version, s.version);
  // An override changes only the number in the header; the layout and the records keep following
  // the spec's counts.
  store(h + f::off_node_count, b.header_node_count.value_or(s.node_count));
  store(h + f::off_edge_count, b.header_edge_count.value_or(s.edge_count));
  store(h + f::off_cell_size_deg, s.cell_size_deg);
  store(h + f::off_grid_min_lat, s.grid_min_lat_deg);
  store(h + f::off_grid_min_lon, s.grid_min_lon_deg);
  store(h + f::off_grid_rows, s.grid_rows);
  store(h + f::off_grid_cols, s.grid_cols);
  store(h + f::off_long_length_count, uint32_t(s.long_lengths_m.size()));
  if (s.version >= 3) {
    store(h + f::off_restriction_payload_offset, b.restriction_payload_offset.value_or(layout.restriction_payload));
    store(h + f::off_restriction_pair_count, b.header_pair_count.value_or(uint32_t(s.restriction_pairs.size())));
    store(h + f::off_restriction_triple_count, b.header_triple_count.value_or(uint32_t(s.osm_triples.size())));
  }
  if (s.version >= 4) store(h + f::off_reverse_csr_offset, b.reverse_csr_offset.value_or(layout.reverse_csr));
}

// Long lengths, restrictions and string pools: known before any node.
void GraphStreamWriter::Impl::write_fixed_sections() {
  const GraphStreamSpec& s = spec;
  for (size_t i = 0; i < s.long_lengths_m.size(); ++i) store(at(layout.long_lengths + 4 * i), s.long_lengths_m[i]);
  if (s.version >= 3) {
    std::byte* p = at(layout.restriction_payload);
    // The payload repeats the header's pair count but has its own override, so the two can be made
    // to disagree. The records that follow are written in full either way.
    store(p, s.breakage.payload_pair_count.value_or(uint32_t(s.restriction_pairs.size())));
    p += 4;
    for (const RestrictionPair& r : s.restriction_pairs) {
      store(p, r.from_edge);
      store(p + 4, r.to_edge);
      p += 8;
    }
    store(p, s.breakage.payload_triple_count.value_or(uint32_t(s.osm_triples.size())));
    p += 4;
    for (const OsmTriple& t : s.osm_triples) {
      store(p, t.from);
      store(p + 8, t.via);
      store(p + 16, t.to);
      p += 24;
    }
  }
  for (size_t i = 0; i < 4; ++i) {
    if (layout.pools[i] == 0) continue;
    const std::vector<std::string>& strings = *s.string_pools[i];
    std::byte* p = at(layout.pools[i]);
    store_tag(p, f::pool_tags[i], s.breakage.pool_tags[i]);
    store(p + 4, uint32_t(strings.size()));
    std::byte* offsets = p + 8;
    // The text starts behind count + 1 offsets, and the stored offsets are relative to this point.
    std::byte* text = offsets + 4 * (strings.size() + 1);
    uint32_t pos = 0;
    for (size_t j = 0; j < strings.size(); ++j) {
      // Each offset is the end of the string before it: "ab", "" and "c" give 0, 2, 2 and, from
      // the store after the loop, 3. That closing offset is what bounds the last string.
      store(offsets + 4 * j, pos);
      std::memcpy(text + pos, strings[j].data(), strings[j].size());
      pos += uint32_t(strings[j].size());
    }
    store(offsets + 4 * strings.size(), pos);
  }
}

// Counting sort of the nodes by cell, in node order within a cell.
void GraphStreamWriter::Impl::write_grid() {
  const uint64_t cells = uint64_t(spec.grid_rows) * spec.grid_cols;
  std::vector<uint32_t> start(cells + 1, 0);
  auto cell_of_node = [&](NodeIdx n) {
    const std::byte* r = at(layout.node_records + uint64_t(n) * node_rec);
    return clamped_cell(spec, f::load_f32(r), f::load_f32(r + 4));
  };
  // Counting one slot to the right makes the running sum yield start positions: cells with 2, 0
  // and 3 nodes give 0, 2, 0, 3 and then 0, 2, 2, 5.
  for (NodeIdx n = 0; n < spec.node_count; ++n) ++start[cell_of_node(n) + 1];
  for (uint64_t k = 0; k < cells; ++k) start[k + 1] += start[k];
  // The offsets must be stored before the next loop, which advances start[] as it places nodes.
  for (uint64_t k = 0; k <= cells; ++k) store(at(layout.cell_offsets + 4 * k), start[k]);
  for (NodeIdx n = 0; n < spec.node_count; ++n) {
    store(at(layout.cell_nodes + 4 * uint64_t(start[cell_of_node(n)]++)), n);
  }
}

// Lists the incoming edges of each node as (source, edge index) pairs, by the same counting sort
// keyed on the target. Edges 0: 0→1, 1: 0→2 and 2: 1→2 give rows 0, 0, 1, 3 and entries (0,0),
// (0,1), (1,2).
void GraphStreamWriter::Impl::write_reverse_csr() {
  const uint32_t n = spec.node_count;
  std::byte* head = at(layout.reverse_csr);
  std::memcpy(head, f::tag_rcsr.data(), 4);
  store(head + 4, n);
  store(head + 8, spec.edge_count);
  std::byte* rows = head + 12;
  std::byte* entries = rows + 4 * (uint64_t(n) + 1);
  std::vector<uint32_t> cursor(uint64_t(n) + 1, 0);
  // add_edge has refused targets outside the node range, so this index stays within the array.
  for (EdgeIdx e = 0; e < spec.edge_count; ++e) ++cursor[uint64_t(target(e)) + 1];
  for (uint64_t i = 0; i < n; ++i) cursor[i + 1] += cursor[i];
  for (uint64_t i = 0; i <= n; ++i) store(rows + 4 * i, cursor[i]);
  // Goes node by node because an edge record does not hold its source. Edge indices rise along the
  // way, so each target's entries are in ascending edge order.
  for (NodeIdx u = 0; u < n; ++u) {
    for (EdgeIdx e = first_edge(u); e < edge_end(u); ++e) {
      std::byte* slot = entries + 8 * uint64_t(cursor[target(e)]++);
      store(slot, u);
      store(slot + 4, e);
    }
  }
}

// Members: reachable from and reaching the node of largest out-degree (the
// later one on ties), by depth-first walks over the written sections.
void GraphStreamWriter::Impl::write_main_component() {
  const uint32_t n = spec.node_count;
  std::byte* head = at(layout.main_component);
  std::memcpy(head, f::tag_mccm.data(), 4);
  store(head + 4, n);
  store(head + 8, f::mccm_bitset_size(n));
  std::byte* bits = head + 12;
  std::memset(bits, 0, f::mccm_bitset_size(n));
  if (n == 0) return;
  NodeIdx start = 0;
  for (NodeIdx u = 1; u < n; ++u) {
    // Out-degrees 2, 3, 3 select node 2, because an equal degree replaces the earlier choice.
    if (edge_end(u) - first_edge(u) >= edge_end(start) - first_edge(start)) start = u;
  }
  // Skips the tag and the two counts. write_reverse_csr must have run by now, as these rows are
  // read from the mapping.
  const std::byte* rows = at(layout.reverse_csr + 12);
  const std::byte* entries = rows + 4 * (uint64_t(n) + 1);
  // Bit 1 marks nodes reached forward and bit 2 nodes reached backward. Each walk tests only its
  // own bit, so the second is not stopped by marks of the first.
  std::vector<uint8_t> seen(n, 0);
  std::vector<NodeIdx> stack;
  auto walk = [&](uint8_t bit, bool forward) {
    stack.assign(1, start);
    seen[start] |= bit;
    while (!stack.empty()) {
      const NodeIdx u = stack.back();
      stack.pop_back();
      const uint32_t lo = forward ? first_edge(u) : load_u32(rows + 4 * uint64_t(u));
      const uint32_t hi = forward ? edge_end(u) : load_u32(rows + 4 * (uint64_t(u) + 1));
      for (uint32_t i = lo; i < hi; ++i) {
        // Going forward, i is an edge index; going backward, it is the position of an 8-byte entry
        // whose first word is the source node.
        const NodeIdx v = forward ? target(i) : load_u32(entries + 8 * uint64_t(i));
        // Marking on push rather than on pop puts a node on the stack at most once per walk, which
        // also ends the walk on cycles.
        if (!(seen[v] & bit)) {
          seen[v] |= bit;
          stack.push_back(v);
        }
      }
    }
  };
  walk(1, true);
  walk(2, false);
  for (NodeIdx u = 0; u < n; ++u) {
    // 3 means both walks reached the node. Node 10 is bit 2 of byte 1.
    if (seen[u] == 3) bits[u / 8] |= std::byte(1u << (u % 8));
  }
}

// Applies the requested deviations in a fixed order: section heads, byte patches, truncation. It
// has to come after the derived sections are written, since those are computed from the mapped
// records that a patch may overwrite.
common::Result<void> GraphStreamWriter::Impl::apply_breakage() {
  const GraphFileBreakage& b = spec.breakage;
  if (layout.reverse_csr != 0) {
    std::byte* head = at(layout.reverse_csr);
    store_tag(head, f::tag_rcsr, b.rcsr_tag);
    if (b.rcsr_node_count) store(head + 4, *b.rcsr_node_count);
    if (b.rcsr_edge_count) store(head + 8, *b.rcsr_edge_count);
  }
  if (layout.main_component != 0) {
    std::byte* head = at(layout.main_component);
    store_tag(head, f::tag_mccm, b.mccm_tag);
    if (b.mccm_node_count) store(head + 4, *b.mccm_node_count);
    if (b.mccm_byte_length) store(head + 8, *b.mccm_byte_length);
  }
  // Unmapped before the file may shrink, because touching a mapped page beyond the end of a file
  // raises SIGBUS. `map` is cleared only on success, so otherwise release() still tries to unmap
  // it.
  if (::munmap(map, size) != 0) return os_error("Failed to unmap " + path, errno);
  map = nullptr;
  // Patches are applied in list order, so a later one wins where they overlap.
  for (const BytePatch& patch : b.patches) {
    if (::pwrite(fd, patch.bytes.data(), patch.bytes.size(), off_t(patch.offset)) != ssize_t(patch.bytes.size())) {
      return os_error("Failed to patch " + path, errno);
    }
  }
  // Comes after the patches, so patched bytes beyond the new end are cut off too. The section
  // offsets in the layout keep their planned values.
  if (b.truncate_to) {
    if (::ftruncate(fd, off_t(*b.truncate_to)) != 0) return os_error("Failed to truncate " + path, errno);
    layout.file_length = *b.truncate_to;
  }
  return common::Ok{};
}

GraphStreamWriter::GraphStreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr to it requires.
GraphStreamWriter::~GraphStreamWriter() = default;

common::Result<std::unique_ptr<GraphStreamWriter>> GraphStreamWriter::create(const std::string& path,
                                                                           GraphStreamSpec spec) {
  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  impl->path = path;
  // Planning comes before open, so a refused spec does not truncate a file already at `path`.
  // After a later failure Impl's destructor closes what was opened, but the file itself stays.
  if (auto r = impl->plan(); !r) return std::move(r).error();
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (impl->fd < 0) return os_error("Failed to create " + path, errno);
  // The file must have its full length before the mapping is written to. The added bytes read as
  // zeros, so whatever no step writes is zero.
  if (::ftruncate(impl->fd, off_t(impl->size)) != 0) return os_error("Failed to size " + path, errno);
  void* p = ::mmap(nullptr, impl->size, PROT_READ | PROT_WRITE, MAP_SHARED, impl->fd, 0);
  if (p == MAP_FAILED) return os_error("Failed to map " + path, errno);
  impl->map = static_cast<std::byte*>(p);
  impl->write_header();
  impl->write_fixed_sections();
  return std::unique_ptr<GraphStreamWriter>(new GraphStreamWriter(std::move(impl)));
}

common::Result<void> GraphStreamWriter::add_node(const NodeSpec& node) {
  Impl& w = *impl_;
  // The `finished` test also protects the write below, since the mapping is gone after finish().
  if (w.finished || w.nodes_added >= w.spec.node_count) return spec_error("more nodes than node_count");
  const NodeIdx n = w.nodes_added++;
  std::byte* r = w.at(w.layout.node_records + uint64_t(n) * w.node_rec);
  store(r + f::node_off_lat, node.lat_deg);
  store(r + f::node_off_lon, node.lon_deg);
  // Edges added from here until the next node belong to this one. If 3 edges came before it, its
  // first edge is 3.
  store(r + f::node_off_first_edge, w.edges_added);
  // The record size, set by the version in plan(), decides which extra fields there is room for.
  if (w.node_rec >= 16) store(r + f::node_off_extra, node.node_extra[0]);
  if (w.node_rec >= 20) store(r + f::node_off_extra + 4, node.node_extra[1]);
  store(w.at(w.layout.osm_ids + 8 * uint64_t(n)), node.osm_id);
  return common::Ok{};
}

// Appends an edge to the node added last; edge.source is not consulted. The target may be a node
// still to come, since it is checked against the planned node count.
common::Result<void> GraphStreamWriter::add_edge(const EdgeSpec& edge) {
  Impl& w = *impl_;
  if (w.finished || w.nodes_added == 0) return spec_error("an edge needs a node before it");
  if (w.edges_added >= w.spec.edge_count) return spec_error("more edges than edge_count");
  if (edge.target >= w.spec.node_count) return spec_error(fmt::format("edge target {} is not a node", edge.target));
  uint16_t length_dm = 0;
  uint8_t flags = uint8_t((edge.toll ? f::flag_toll : 0) | (edge.flag_bit1 ? f::flag_bit1 : 0) |
                          (edge.flag_bit2 ? f::flag_bit2 : 0) | (edge.has_elevation ? f::flag_has_elevation : 0) |
                          (edge.access << f::flag_access_shift));
  // An explicit table index takes precedence over the length in metres. With flag_long_length set,
  // the length field carries the table index instead of decimetres.
  if (edge.long_length_index) {
    length_dm = *edge.long_length_index;
    flags |= f::flag_long_length;
  } else if (auto dm = to_dm(edge.length_m)) {
    length_dm = *dm;
  } else if (!edge.raw_length_dm) {
    return spec_error(fmt::format("length {} m needs the long-length table", edge.length_m));
  }
  const auto elevation_start = to_dm(edge.elevation_start_m);
  const auto elevation_end = to_dm(edge.elevation_end_m);
  if (!elevation_start || !elevation_end) return spec_error("elevation outside 0..6553.5 m");
  // The slot is claimed only after every check has passed, so a refused edge leaves the counter
  // and the file unchanged.
  std::byte* r = w.at(w.layout.edge_records + uint64_t(w.edges_added++) * w.edge_rec);
  store(r + f::edge_off_target, edge.target);
  store(r + f::edge_off_length_dm, edge.raw_length_dm.value_or(length_dm));
  store(r + f::edge_off_highway_class, edge.highway_code);
  store(r + f::edge_off_maxspeed_kmh, edge.maxspeed_kmh);
  store(r + f::edge_off_flags, edge.raw_flags.value_or(flags));
  store(r + f::edge_off_country_code, edge.country_code);
  store(r + f::edge_off_elevation_start_dm, *elevation_start);
  store(r + f::edge_off_elevation_end_dm, *elevation_end);
  if (w.edge_rec >= 18) store(r + f::edge_off_extra_a, edge.edge_extra[0]);
  if (w.edge_rec >= 32) {
    store(r + f::edge_off_extra_b, edge.edge_extra[1]);
    store(r + f::edge_off_extra_c, edge.edge_extra[2]);
    store(r + f::edge_off_extra_d, edge.edge_extra[3]);
    store(r + f::edge_off_extra_byte, edge.edge_extra_byte);
    store(r + f::edge_off_extra_byte + 1, uint8_t(0));
  }
  return common::Ok{};
}

common::Result<GraphFileLayout> GraphStreamWriter::finish() {
  Impl& w = *impl_;
  if (w.finished) return spec_error("finish called twice");
  // Returns before `finished` is set, so a caller that is short of records can add the rest and
  // call finish() again.
  if (w.nodes_added != w.spec.node_count || w.edges_added != w.spec.edge_count) {
    return spec_error(fmt::format("got {} nodes and {} edges, expected {} and {}", w.nodes_added,
                                  w.edges_added, w.spec.node_count, w.spec.edge_count));
  }
  // Set before the file work starts: a failure from here on cannot be retried, and further nodes
  // and edges are refused.
  w.finished = true;
  w.write_grid();
  if (w.layout.reverse_csr != 0) w.write_reverse_csr();
  if (w.layout.main_component != 0) w.write_main_component();
  if (auto r = w.apply_breakage(); !r) return std::move(r).error();
  w.release();
  return w.layout;
}

namespace {

// The grid of a GraphSpec: explicit values where given, otherwise cells of
// cell_size_deg from the smallest node coordinates, just enough for all.
void lay_out_grid(const GraphSpec& g, GraphStreamSpec& s) {
  s.cell_size_deg = g.cell_size_deg;
  float min_lat = 0;
  float min_lon = 0;
  if (!g.nodes.empty()) {
    // Starts from the first node instead of 0, which would otherwise win as the minimum whenever
    // all coordinates are positive.
    min_lat = g.nodes[0].lat_deg;
    min_lon = g.nodes[0].lon_deg;
    for (const NodeSpec& n : g.nodes) {
      min_lat = std::min(min_lat, n.lat_deg);
      min_lon = std::min(min_lon, n.lon_deg);
    }
  }
  s.grid_min_lat_deg = g.grid_min_lat_deg.value_or(min_lat);
  s.grid_min_lon_deg = g.grid_min_lon_deg.value_or(min_lon);
  // Without nodes the derived grid has no cells, which plan() accepts only for a node count of 0.
  uint32_t rows = g.nodes.empty() ? 0 : 1;
  uint32_t cols = rows;
  for (const NodeSpec& n : g.nodes) {
    const float row = std::floor((n.lat_deg - s.grid_min_lat_deg) / s.cell_size_deg);
    const float col = std::floor((n.lon_deg - s.grid_min_lon_deg) / s.cell_size_deg);
    // The range test keeps NaN, negative and huge values away from the integer cast; such nodes do
    // not enlarge the grid, and clamped_cell puts them in a border cell. From 50 with cells of 0.5
    // degrees, a node at 51.2 is in row 2 and needs 3 rows.
    if (row >= 0 && row < 1e6f) rows = std::max(rows, uint32_t(row) + 1);
    if (col >= 0 && col < 1e6f) cols = std::max(cols, uint32_t(col) + 1);
  }
  s.grid_rows = g.grid_rows.value_or(rows);
  s.grid_cols = g.grid_cols.value_or(cols);
}

}  // namespace

common::Result<GraphFileLayout> write_graph_file(const std::string& path, const GraphSpec& g) {
  const uint32_t n = uint32_t(g.nodes.size());
  // A copy, because the edges are sorted and may be given table indices below.
  std::vector<EdgeSpec> edges = g.edges;
  for (const EdgeSpec& e : edges) {
    if (e.source >= n) return spec_error(fmt::format("edge source {} is not a node", e.source));
  }
  // Brings the edges into the order the stream writer needs, keeping the given order within a
  // source: sources 1, 0, 1 become input edges 1, 0, 2. This order decides the edge indices in the
  // file, and restriction pairs are copied without renumbering.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const EdgeSpec& a, const EdgeSpec& b) { return a.source < b.source; });
  GraphStreamSpec s;
  s.version = g.version;
  s.node_count = n;
  s.edge_count = uint32_t(edges.size());
  lay_out_grid(g, s);
  s.long_lengths_m = g.long_lengths_m;
  for (EdgeSpec& e : edges) {
    // Edges that already have an encoding are left alone. 7000 m would be 70000 dm, over the
    // 16-bit limit, so it goes to the table.
    if (e.long_length_index || e.raw_length_dm || to_dm(e.length_m)) continue;
    // The index is taken before the push, so it names the new entry. Equal lengths each get their
    // own entry. Should the table outgrow 16 bits, create() refuses it before an edge is written.
    e.long_length_index = uint16_t(s.long_lengths_m.size());
    s.long_lengths_m.push_back(e.length_m);
  }
  s.restriction_pairs = g.restriction_pairs;
  s.osm_triples = g.osm_triples;
  s.write_reverse_csr = g.write_reverse_csr;
  s.write_main_component = g.write_main_component;
  s.string_pools = g.string_pools;
  s.breakage = g.breakage;

  auto writer = GraphStreamWriter::create(path, std::move(s));
  if (!writer) return std::move(writer).error();
  size_t next_edge = 0;
  for (NodeIdx u = 0; u < n; ++u) {
    if (auto r = (*writer)->add_node(g.nodes[u]); !r) return std::move(r).error();
    // Both sequences are in source order, so one cursor hands each node its edges right after the
    // node itself; a node without edges skips the loop.
    for (; next_edge < edges.size() && edges[next_edge].source == u; ++next_edge) {
      if (auto r = (*writer)->add_edge(edges[next_edge]); !r) return std::move(r).error();
    }
  }
  return (*writer)->finish();
}

}  // namespace velmora_routing::testing
