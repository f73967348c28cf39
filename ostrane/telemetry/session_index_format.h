// The session index "sessions.json": its entries, their text as the index
// writer gives it and as its reader takes it back, the memory they take,
// and the bounds of both (reading and writing the file: telemetry_files.h).
//
// The text is pretty JSON (ordered keys, "[]" when empty, no final line
// feed), one entry's tree at a time; a number it cannot hold (NaN,
// infinity) is written as 0 so that the index always reads back. The
// reader is strict (a key given twice, a missing key, a fraction or
// exponent in an integer key, text after the value: not an index) and
// builds the entries as the text is parsed, one element's tree at a time.
//
// Thread safety: pure functions and plain values. Ownership: the element
// sink keeps a reference to its SessionIndexBuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/heap_bytes.h"
#include "common/json_stream.h"
#include "common/text_file.h"
#include "ostrane/base/request_limits.h"

namespace ostrane {

// One stopped session as the index keeps it.
struct SessionMeta {
  std::string session_id;
  std::string label;
  std::vector<std::string> tags;
  int64_t start_unix_ms = 0;
  int64_t end_unix_ms = 0;
  int64_t sample_count = 0;
  double distance_km = 0.0;
  double avg_wh_per_km = 0.0;
  bool is_charging_session = false;

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

// The index as the logger keeps it: an entry is replaced, never changed in
// place, so that a copy of the list taken under the logger's lock stays
// valid while it is written outside the lock.
using SessionIndex = std::vector<std::shared_ptr<const SessionMeta>>;

// The most bytes the index writer gives an entry whose id, label and tags
// take these bytes, every byte one that JSON writes as "\u00XX" (six
// bytes): each key line counted with 40 bytes of indent, key, quotes and
// separators, each tag line with 10, and each number with 25 digits.
constexpr size_t session_entry_bytes_bound(size_t id_bytes, size_t label_bytes, size_t tag_count,
                                           size_t tag_bytes) {
  return 8 + (40 + 6 * id_bytes) + (40 + 6 * label_bytes) + 40 + tag_count * 10 + 6 * tag_bytes + 6 * (40 + 25);
}
// The most bytes one index entry takes with every text at its limit.
inline constexpr size_t max_session_entry_bytes =
    session_entry_bytes_bound(limits::max_session_id_bytes, limits::max_label_bytes, limits::max_tags,
                              limits::max_tags * limits::max_tag_bytes);
// The index with every limit reached: 22.2 MB.
inline constexpr size_t session_index_bytes_at_limits = limits::max_telemetry_sessions * max_session_entry_bytes + 2;
static_assert(session_index_bytes_at_limits <= 22'200'000, "the index at its limits is 22.2 MB");

// The memory an entry takes as session_entry_memory_bytes counts it, with
// texts of these lengths each as long as its capacity: the entry in its
// shared_ptr's block, the pointer, three times the entry for the vector it
// is read into (which grows by doubling, its old block beside the new),
// and the heap of its texts.
constexpr size_t session_entry_memory_bound(size_t id_bytes, size_t label_bytes, size_t tag_count,
                                            size_t each_tag_bytes) {
  return common::heap_block_bytes(sizeof(SessionMeta) + 16) + 16 + 3 * sizeof(SessionMeta) +
         common::string_heap_bytes_of(id_bytes) + common::string_heap_bytes_of(label_bytes) +
         (tag_count > 0 ? common::heap_block_bytes(tag_count * sizeof(std::string)) : 0) +
         tag_count * common::string_heap_bytes_of(each_tag_bytes);
}
// An entry with every text at today's limits: 1,656 B. The entries of
// today's limits a running server holds at most: 5,000, and as many more
// that a write under way still holds: 16.6 MB.
inline constexpr size_t max_session_entry_memory_bytes = session_entry_memory_bound(
    limits::max_session_id_bytes, limits::max_label_bytes, limits::max_tags, limits::max_tag_bytes);
inline constexpr size_t session_index_memory_at_limits = 2 * limits::max_telemetry_sessions * max_session_entry_memory_bytes;
static_assert(session_index_memory_at_limits <= 16'600'000, "the memory budget counts today's entries at 16.6 MB");

// Reading the index at start (request_limits.h has the budget). Every
// earlier version's reader took at most 256 MiB of text, so a larger file
// is beyond what any version wrote and read back: it is moved aside, and
// the writer never writes one. Each entry read counts at least as one of
// today's largest, which a relabel may put in its place, and the entries
// read count at most 40 MB (session_entry_memory_bytes): 3,200 entries
// with every text at the earlier limits (64 tags of 128 bytes, a 256-byte
// label), or 24,000 of any size up to today's largest; an index past that is moved
// aside. So the entries read never take more than 40 MB in memory. The file is parsed as it is read,
// so neither its text nor its tree is held; the tree of one element while
// it is parsed, with the input the parser holds, takes at most the room of
// today's entries, which a start does not use yet: 40 + 16.6 = 56.6 MB at
// most.
inline constexpr size_t max_session_index_bytes = size_t{256} << 20;
inline constexpr size_t max_session_index_memory_bytes = 40'000'000;
inline constexpr size_t max_session_entry_tree_bytes = session_index_memory_at_limits - common::json_file_input_bytes;
// The writer's text of an entry is at most six times the memory counted
// for it: a text byte is at most six ("\u00XX"), and a text of more than
// 15 bytes costs at least its length; a tag line of 10 bytes with up to 90
// of a tag kept in place costs a 32-byte string; the entry's fixed 518
// bytes of keys and numbers, with up to 180 of an id and label kept in
// place, cost its 584. So the index read at start, with entries of
// today's limits added to it, always writes within the reader's bound.
static_assert(6 * max_session_index_memory_bytes + session_index_bytes_at_limits <= max_session_index_bytes,
              "every index the reader takes, with entries of today's limits added, writes back");

// The index text handed to `out`; fails only for a text that is not
// valid UTF-8 (then `out` may hold part of it).
common::Result<void> write_session_index_text(const SessionIndex& sessions, common::TextSink& out);
// The same as one string, of plain entries.
common::Result<std::string> session_index_text(const std::vector<SessionMeta>& sessions);

// The memory one entry takes in the index, its texts' heap included, and at
// least max_session_entry_memory_bytes.
size_t session_entry_memory_bytes(const SessionMeta& meta);

// What the element sink builds: the entries so far and their memory, and
// why it refused an element when it did.
struct SessionIndexBuild {
  std::vector<SessionMeta> sessions;
  size_t memory_bytes = 0;
  std::string why;
};
// The element sink of a streamed parse of the index (a root array, each
// element an object, "tags" may be missing, or an array of the nine values
// in key order): each element becomes an entry of `build`; "not a session
// index", or "more sessions than its memory budget holds" once the
// entries pass `max_memory_bytes`.
common::JsonElementSink session_index_sink(SessionIndexBuild& build, size_t max_memory_bytes);
// Why the parse that fed `build` failed with `parse_error`: the sink's
// reason, "an entry larger than its memory budget holds" (one element's
// tree past its bound) or "not a session index".
std::string session_index_failure(const SessionIndexBuild& build, const common::Error& parse_error);
// The sessions of an index text; nothing when the text is no index.
std::optional<std::vector<SessionMeta>> parse_session_index(std::string_view text);

}  // namespace ostrane
