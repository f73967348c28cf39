// MappedGraph::open: map the file, check the header and the structure, read
// the restrictions, then take the reverse adjacency, the main component and
// the string pools from the file where they are valid and build the first
// two in memory where not. Log order: the summary, then the reverse
// adjacency lines, then the main component lines.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/file.h"
#include "common/log.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/graph_osm_id_index.h"
#include "velmora-routing/graph_sections.h"

namespace velmora_routing {

using graph_detail::log_target;
namespace f = graph_format;
using u128 = unsigned __int128;

namespace {

// The caller passes errno as an argument, so its value is fixed before the formatting here can run
// any call that changes it.
common::Error os_error(int err) {
  return common::Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

}  // namespace

// Fills one MappedGraph step by step. What only the opening needs (section offsets, header counts)
// stays in the loader, and the rest goes into the graph. The loader owns the graph until load()
// succeeds, so an early error return destroys it with the loader, and its destructor unmaps the
// file.
class MappedGraphLoader {
 public:
  explicit MappedGraphLoader(const std::string& path) : g_(new MappedGraph()) { g_->path_ = path; }

  // The order matters: each step reads pointers or offsets set by an earlier one. Only the first
  // three steps can fail the open; the later ones return nothing and fall back or leave their part
  // out. Call it once per loader, because success moves the graph out.
  common::Result<std::shared_ptr<const MappedGraph>> load() {
    if (auto r = map_file(); !r) return std::move(r).error();
    if (auto r = read_header(); !r) return std::move(r).error();
    if (auto r = validate(); !r) return std::move(r).error();
    load_restrictions();
    LOG_INFO(log_target,
             fmt::format("Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, {} OSM "
                         "triples, {:.1f} MB",
                         g_->node_count_, g_->edge_count_, g_->grid_rows_, g_->grid_cols_,
                         g_->pairs_.size(), g_->triples_.size(), double(g_->length_) / 1048576.0));
    // Must come before the main component: computing that in memory walks the in-edges, which are
    // read through the pointers set here.
    take_reverse_adjacency();
    take_main_component();
    // Needs main_at_, which take_main_component sets.
    locate_string_pools();
    // The checks above touched most pages of the mapping; drop them from this
    // process's page tables (they stay in the page cache) so that the
    // resident size reflects what queries actually use.
    ::madvise(const_cast<std::byte*>(g_->data_), g_->length_, MADV_DONTNEED);
    return std::shared_ptr<const MappedGraph>(std::move(g_));
  }

 private:
  const std::byte* data() const { return g_->data_; }
  uint64_t length() const { return g_->length_; }

  // Sets data_ and length_ together, and only once the mapping exists, so the destructor can take
  // a null data_ to mean that there is nothing to unmap.
  common::Result<void> map_file() {
    const std::string& path = g_->path_;
    auto fd = common::open_regular_file(path);
    if (!fd) {
      const common::FileError& e = fd.error();
      // A failed stat is reported with the same text as a failed fstat or mmap below; other
      // failures name the path.
      if (e.step == common::FileError::Step::stat) {
        return common::Error(e.message_with_errno()).context("Failed to memory-map graph file");
      }
      return common::Error(e.message_with_errno()).context("Failed to open graph file: " + path);
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return os_error(errno).context("Failed to memory-map graph file");
    const uint64_t length = uint64_t(st.st_size);
    // Checked before mapping: a 0-byte file cannot be mapped at all.
    if (length < f::header_size) {
      return common::Error(fmt::format("Graph file too small for header ({} bytes)", length));
    }
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd->get(), 0);
    // mmap signals failure with MAP_FAILED, which is not a null pointer, so a null test would miss
    // it.
    if (p == MAP_FAILED) return os_error(errno).context("Failed to memory-map graph file");
    g_->data_ = static_cast<const std::byte*>(p);
    g_->length_ = length;
    return common::Ok{};
  }

  // Relies on map_file having checked for 64 bytes: the last field read here is 8 bytes at offset
  // 56 and so ends exactly at 64.
  common::Result<void> read_header() {
    const std::byte* d = data();
    if (!f::tag_equals(d, f::magic)) {
      return common::Error(fmt::format("Invalid magic bytes: [{}, {}, {}, {}]", f::load_u8(d),
                                       f::load_u8(d + 1), f::load_u8(d + 2), f::load_u8(d + 3)));
    }
    MappedGraph& g = *g_;
    g.version_ = f::load_u32(d + f::off_version);
    if (g.version_ < f::min_version || g.version_ > f::max_version) {
      return common::Error(
          fmt::format("Unsupported graph format version: {} (expected 1\u20137)", g.version_));
    }
    g.node_count_ = f::load_u32(d + f::off_node_count);
    g.edge_count_ = f::load_u32(d + f::off_edge_count);
    g.cell_size_deg_ = f::load_f32(d + f::off_cell_size_deg);
    g.grid_min_lat_ = f::load_f32(d + f::off_grid_min_lat);
    g.grid_min_lon_ = f::load_f32(d + f::off_grid_min_lon);
    g.grid_rows_ = f::load_u32(d + f::off_grid_rows);
    g.grid_cols_ = f::load_u32(d + f::off_grid_cols);
    g.long_length_count_ = f::load_u32(d + f::off_long_length_count);
    g.node_rec_ = f::node_record_size(g.version_);
    g.edge_rec_ = f::edge_record_size(g.version_);

    // For example, version 1 with 2 nodes, 3 edges, a 1x1 grid and no long lengths: node records
    // at 64, ids at 88, edges at 104, cell offsets at 146, cell nodes at 154, long lengths and the
    // end of the base data at 162.
    layout_ = f::base_layout(g.version_, g.node_count_, g.edge_count_, g.grid_rows_, g.grid_cols_,
                             g.long_length_count_);
    // A longer file is accepted, since the optional sections lie outside the base data. The
    // section pointers are formed only after this test.
    if (layout_.base_file_end > length()) {
      return common::Error(fmt::format("Graph file truncated: {} bytes, expected at least {}",
                                       length(), layout_.base_file_end));
    }
    // From here on every base offset fits the file and so 64 bits.
    g.nodes_ = d + uint64_t(layout_.node_records);
    g.osm_ids_ = d + uint64_t(layout_.osm_ids);
    g.edges_ = d + uint64_t(layout_.edge_records);
    g.cell_offsets_ = d + uint64_t(layout_.cell_offsets);
    g.cell_nodes_ = d + uint64_t(layout_.cell_nodes);
    g.long_lengths_ = d + uint64_t(layout_.long_lengths);
    base_file_end_ = uint64_t(layout_.base_file_end);
    // For older versions these fields are not read and keep their zero defaults, which the later
    // steps treat as absent.
    if (g.version_ >= 3) {
      payload_offset_ = f::load_u64(d + f::off_restriction_payload_offset);
      header_pairs_ = f::load_u32(d + f::off_restriction_pair_count);
      header_triples_ = f::load_u32(d + f::off_restriction_triple_count);
    }
    if (g.version_ >= 4) reverse_offset_ = f::load_u64(d + f::off_reverse_csr_offset);
    return common::Ok{};
  }

  common::Result<void> validate() {
    const MappedGraph& g = *g_;
    // GridCell holds rows and columns as signed 32-bit numbers.
    if (g.grid_rows_ > uint32_t(INT32_MAX) || g.grid_cols_ > uint32_t(INT32_MAX)) {
      return common::Error(fmt::format("Graph file malformed: grid of {}x{} cells is too large",
                                       g.grid_rows_, g.grid_cols_));
    }
    // Every lookup divides by the cell size: 0 or NaN would find no node.
    if (!(g.cell_size_deg_ > 0.0f) || !std::isfinite(g.cell_size_deg_)) {
      return common::Error(
          fmt::format("Graph file malformed: grid cell size {} is not a positive finite number", g.cell_size_deg_));
    }
    // The cell count is widened before multiplying: a 65536x65536 grid would wrap to 0 in 32 bits.
    return graph_detail::validate_base_sections({
        .nodes = g.nodes_,
        .node_record_size = g.node_rec_,
        .edges = g.edges_,
        .edge_record_size = g.edge_rec_,
        .cell_offsets = g.cell_offsets_,
        .cell_count = uint64_t(g.grid_rows_) * g.grid_cols_,
        .cell_nodes = g.cell_nodes_,
        .node_count = g.node_count_,
        .edge_count = g.edge_count_,
    });
  }

  // Returns nothing, so a problem with the restriction payload cannot fail the open. Both lists
  // are in ascending order once they are in the graph.
  void load_restrictions() {
    if (g_->version_ < 3) return;
    graph_detail::Restrictions r = graph_detail::read_restriction_payload({
        .data = data(),
        .file_length = length(),
        .base_file_end = base_file_end_,
        .payload_offset = payload_offset_,
        .header_pair_count = header_pairs_,
        .header_triple_count = header_triples_,
        .path = g_->path_,
    });
    std::sort(r.pairs.begin(), r.pairs.end());
    std::sort(r.triples.begin(), r.triples.end());
    g_->pairs_ = std::move(r.pairs);
    g_->triples_ = std::move(r.triples);
  }

  // Checks from cheap to costly, each making the next one's reads possible: the head fits, its tag
  // and counts match the header, the whole section fits, and only then are its contents scanned.
  bool embedded_reverse_valid() const {
    const MappedGraph& g = *g_;
    // In 128 bits, an offset close to 2^64 cannot wrap around and pass the length tests.
    const u128 at = reverse_offset_;
    if (at + f::rcsr_head_size > length()) return false;
    const std::byte* head = data() + reverse_offset_;
    if (!f::tag_equals(head, f::tag_rcsr) || f::load_u32(head + 4) != g.node_count_ ||
        f::load_u32(head + 8) != g.edge_count_) {
      return false;
    }
    if (at + f::rcsr_size(g.node_count_, g.edge_count_) > length()) return false;
    // The head is followed by node_count + 1 offsets of 4 bytes, then 8 bytes per edge. With 2
    // nodes and 3 edges the offsets start at 12, the entries at 24, and the section is 48 bytes
    // long.
    return graph_detail::reverse_section_in_range(head + 12, head + 16 + 4 * uint64_t(g.node_count_),
                                                  g.node_count_, g.edge_count_);
  }

  void take_reverse_adjacency() {
    MappedGraph& g = *g_;
    // A zero offset means there is no embedded section, so the rebuild then happens without a
    // warning.
    if (g.version_ >= 4 && reverse_offset_ != 0) {
      if (embedded_reverse_valid()) {
        g.reverse_in_file_ = true;
        g.rev_offsets_ = data() + reverse_offset_ + 12;
        g.rev_entries_ = data() + reverse_offset_ + 16 + 4 * uint64_t(g.node_count_);
        LOG_INFO(log_target, fmt::format("Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)",
                                         reverse_offset_, g.edge_count_));
        return;
      }
      LOG_WARN(log_target, fmt::format("V4+ graph: embedded reverse CSR at offset {} invalid; "
                                       "rebuilding from forward CSR",
                                       reverse_offset_));
    }
    g.reverse_owned_ = graph_detail::build_reverse_adjacency_from_mmap(g);
    // These point into the vectors of reverse_owned_, so those must not be resized or replaced
    // while the graph is in use.
    g.rev_offsets_ = reinterpret_cast<const std::byte*>(g.reverse_owned_.row_offsets.data());
    g.rev_entries_ = reinterpret_cast<const std::byte*>(g.reverse_owned_.entries.data());
  }

  // Whether the "MCCM" head at `main_at_` passes the tag, node-count and
  // byte-length checks (the pools behind it need no more than that).
  bool main_head_valid() const {
    if (main_at_ + f::mccm_head_size > length()) return false;
    const std::byte* head = data() + uint64_t(main_at_);
    // The byte length must be the node count divided by 8 and rounded up: 10 nodes need 2 bytes.
    return f::tag_equals(head, f::tag_mccm) && f::load_u32(head + 4) == g_->node_count_ &&
           f::load_u32(head + 8) == f::mccm_bitset_size(g_->node_count_);
  }

  void take_main_component() {
    MappedGraph& g = *g_;
    if (g.version_ >= 5 && reverse_offset_ != 0) {
      // The position follows from the header's counts alone, so the bitset can still be used when
      // the reverse section before it was rejected and rebuilt.
      main_at_ = u128(reverse_offset_) + f::rcsr_size(g.node_count_, g.edge_count_);
      const u128 bits_at = main_at_ + f::mccm_head_size;
      if (main_head_valid() && bits_at + f::mccm_bitset_size(g.node_count_) <= length()) {
        g.main_in_file_ = true;
        g.main_bits_ = data() + uint64_t(bits_at);
        // The count masks the unused high bits of the last byte, so stray bits beyond node_count
        // do not add to the size.
        g.main_size_ = graph_detail::count_member_bits(g.main_bits_, g.node_count_);
        LOG_INFO(log_target, fmt::format("Main SCC: mmap-backed bitset at offset {} \u2014 {} nodes ({}%)",
                                         uint64_t(bits_at), g.main_size_,
                                         graph_detail::percent_one_decimal(g.main_size_, g.node_count_)));
        return;
      }
      LOG_WARN(log_target, fmt::format("V5 graph {}: embedded main SCC at offset {} invalid; "
                                       "computing at open",
                                       g.path_, main_at_));
    }
    graph_detail::MainComponent mc = graph_detail::compute_main_component_from_mmap(g);
    // The computed form holds one byte per node, unlike the file's one bit per node; main_in_file_
    // is set only on the bitset path.
    g.main_bytes_ = std::move(mc.member);
    g.main_size_ = mc.size;
  }

  void locate_string_pools() {
    MappedGraph& g = *g_;
    // The first two tests also ensure that main_at_ has been set, as take_main_component uses the
    // same offset test and a lower version limit.
    if (g.version_ < 6 || reverse_offset_ == 0 || !main_head_valid()) return;
    u128 pos = main_at_ + f::mccm_head_size + f::mccm_bitset_size(g.node_count_);
    auto tref = graph_detail::locate_string_pool(data(), length(), pos, f::pool_tags[0]);
    // Without the first pool the search ends, and the later pools are not looked for either.
    if (!tref) return;
    g.pools_[0] = tref->location;
    if (g.version_ < 7) return;
    pos = tref->end;
    // Each later pool is sought behind the previous one when that one is
    // present, otherwise where the previous one was sought.
    for (size_t i = 1; i < f::pool_tags.size(); ++i) {
      if (auto pool = graph_detail::locate_string_pool(data(), length(), pos, f::pool_tags[i])) {
        g.pools_[i] = pool->location;
        pos = pool->end;
      }
    }
  }

  std::unique_ptr<MappedGraph> g_;
  f::BaseLayout layout_{};
  uint64_t base_file_end_ = 0;
  uint64_t payload_offset_ = 0;
  uint32_t header_pairs_ = 0;
  uint32_t header_triples_ = 0;
  uint64_t reverse_offset_ = 0;
  // Kept in 128 bits because it is a 64-bit offset from the file plus a section size; it stays 0
  // when no embedded section was sought.
  u128 main_at_ = 0;
};

common::Result<std::shared_ptr<const MappedGraph>> MappedGraph::open(const std::string& path) {
  return MappedGraphLoader(path).load();
}

MappedGraph::~MappedGraph() {
  // data_ is still null when the open failed before or during mapping.
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), length_);
}

}  // namespace velmora_routing
