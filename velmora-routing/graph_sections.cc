// Reading the optional parts of a graph file: the turn-restriction payload
// and the string pools. Every length read from the file is checked against
// the bytes left before anything is allocated for it.
#include "velmora-routing/graph_sections.h"

#include <fmt/format.h>

#include "common/log.h"

namespace velmora_routing::graph_detail {

using graph_format::load_i64;
using graph_format::load_u32;

// One cursor, pos, moves over the pair count, the pairs, the triple count and the triples, and
// each read happens only once the bytes left are known to cover it. A list that does not fit stays
// empty and the function carries on to the final comparison with the header.
Restrictions read_restriction_payload(const PayloadArgs& a) {
  Restrictions r;
  const uint64_t p = a.payload_offset;
  // Rejecting an offset at or past the end of the file also keeps the unsigned subtraction in
  // remaining() from wrapping to a huge value.
  if (p < a.base_file_end || p >= a.file_length) {
    LOG_WARN(log_target,
             fmt::format("V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); "
                         "header lists {} pairs + {} triples \u2014 turn restrictions were NOT loaded "
                         "(routing behaves like unrestricted)",
                         a.path, p, a.base_file_end, a.file_length, a.header_pair_count,
                         a.header_triple_count));
    return r;
  }
  uint64_t pos = p;
  // Captures pos by reference, so each call reflects the cursor's current place.
  auto remaining = [&] { return a.file_length - pos; };
  if (remaining() >= 4) {
    const uint32_t pair_count = load_u32(a.data + pos);
    pos += 4;
    // Widened before multiplying: a count of 536870912 needs 4294967296 bytes, which would wrap to
    // 0 in 32 bits and pass the size check.
    const uint64_t pair_bytes = 8 * uint64_t(pair_count);
    if (remaining() >= pair_bytes) {
      r.pairs.resize(pair_count);
      for (uint32_t i = 0; i < pair_count; ++i) {
        r.pairs[i] = {load_u32(a.data + pos + 8 * uint64_t(i)), load_u32(a.data + pos + 8 * uint64_t(i) + 4)};
      }
      pos += pair_bytes;
    } else {
      LOG_WARN(log_target, fmt::format("V3 graph {}: restriction pairs truncated at offset {} "
                                       "(expected {} bytes past count)",
                                       a.path, pos, pair_bytes));
    }
    if (remaining() >= 4) {
      const uint32_t triple_count = load_u32(a.data + pos);
      pos += 4;
      // Each triple is three 64-bit ids, so 2 triples take 48 bytes.
      const uint64_t triple_bytes = 24 * uint64_t(triple_count);
      if (remaining() >= triple_bytes) {
        r.triples.resize(triple_count);
        for (uint32_t i = 0; i < triple_count; ++i) {
          const std::byte* t = a.data + pos + 24 * uint64_t(i);
          r.triples[i] = {load_i64(t), load_i64(t + 8), load_i64(t + 16)};
        }
      } else {
        LOG_WARN(log_target, fmt::format("V3 graph {}: restriction triples truncated at offset {} "
                                         "(expected {} bytes past count)",
                                         a.path, pos, triple_bytes));
      }
    }
  }
  // The header counts never steer the reading; a disagreement is only logged and the loaded
  // records are still returned.
  if (r.pairs.size() != a.header_pair_count || r.triples.size() != a.header_triple_count) {
    LOG_WARN(log_target,
             fmt::format("V3 graph {}: restriction payload/header mismatch \u2014 loaded {} pairs + {} "
                         "triples vs header {} + {} (file may be corrupt or from an incompatible writer)",
                         a.path, r.pairs.size(), r.triples.size(), a.header_pair_count,
                         a.header_triple_count));
  }
  return r;
}

// Positions are computed in 128 bits so that no sum can wrap past the file length check, and are
// narrowed to 64 bits only after passing it.
std::optional<PoolAt> locate_string_pool(const std::byte* data, uint64_t file_length,
                                         unsigned __int128 pos, std::string_view tag) {
  using u128 = unsigned __int128;
  if (pos + graph_format::pool_head_size > file_length) return std::nullopt;
  const std::byte* head = data + uint64_t(pos);
  if (!graph_format::tag_equals(head, tag)) return std::nullopt;
  const uint32_t count = load_u32(head + 4);
  const u128 offsets_at = pos + graph_format::pool_head_size;
  // A pool of 3 strings has 4 offsets, so its text starts 16 bytes after offsets_at.
  const u128 text_at = offsets_at + 4 * (u128(count) + 1);
  if (text_at > file_length) return std::nullopt;
  // The last offset doubles as the text length; the check on text_at has already shown that it
  // lies inside the file.
  const uint32_t text_length = load_u32(data + uint64_t(offsets_at) + 4 * uint64_t(count));
  const u128 text_end = text_at + text_length;
  if (text_end > file_length) return std::nullopt;
  // String j is the text from offsets[j] to offsets[j + 1]: offsets that
  // never decrease up to the last one, the text length, keep every string
  // inside the text area. Checked once here, before any string is sliced.
  const std::byte* offsets = data + uint64_t(offsets_at);
  // Equal neighbours pass and denote an empty string. The 64-bit index lets the loop end even at
  // the largest 32-bit count; an empty pool skips it.
  for (uint64_t j = 1; j <= count; ++j) {
    if (load_u32(offsets + 4 * j) < load_u32(offsets + 4 * (j - 1))) return std::nullopt;
  }
  PoolAt at;
  at.location = {true, uint64_t(offsets_at), uint64_t(text_at), count};
  at.end = uint64_t(text_end);
  return at;
}

}  // namespace velmora_routing::graph_detail
