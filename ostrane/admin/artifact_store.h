// The graph artifact store file "graph_artifacts.json": its records, its
// strict reading and its pretty-printed layout.
//
// Reading refuses the whole file on any fault: a key given twice, a missing
// "artifacts", a record without "artifact_id" or "file_path", a value of the
// wrong JSON type (null included), a "created_at_unix" that is not an
// integer within int64, or anything but white space after the root object.
// Unknown keys are ignored; absent record keys take the defaults below.
// Writing gives two-space indentation, keys in the record's field order and
// no newline after the final brace.
//
// Thread safety: free functions over values. Who reads and writes the file,
// and under which lock, is AdminManager's business (admin_manager.h).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/heap_bytes.h"
#include "common/json_stream.h"
#include "common/text_file.h"
#include "ostrane/base/request_limits.h"

namespace ostrane::admin {

inline constexpr std::string_view artifact_store_file_name = "graph_artifacts.json";

// The most bytes one store record takes with its texts at their limits:
// each key line counted with 40 bytes, the id, channel and file name with
// every byte one that JSON writes as "\u00XX" (six bytes), in the id's key
// and again in the path, whose directory is the operator's.
inline constexpr size_t max_artifact_record_bytes =
    7 * 40 + 6 * limits::max_artifact_id_bytes + limits::max_path_bytes +
    5 * (limits::max_artifact_id_bytes + NAME_MAX) + 6 * limits::max_channel_bytes + 64 + 20;
// One artifact: a graph file in the artifact directory with its digest.
struct GraphArtifactMeta {
  std::string artifact_id;
  std::string file_path;        // the artifact directory joined with the stored name
  std::string channel;          // free-text release channel
  int64_t created_at_unix = 0;  // Unix seconds
  std::string checksum_sha256;  // 64 lower-case hex digits
  bool active = false;
  std::string rollout_state;  // "pending", "active" or "rolled_back"

  bool operator==(const GraphArtifactMeta&) const = default;
};

// The content of the store file; kept sorted by created_at_unix.
struct ArtifactStore {
  std::vector<GraphArtifactMeta> artifacts;
};

// The store with limits::max_graph_artifacts records at their limits:
// 30.2 MB of text.
inline constexpr size_t artifact_store_bytes_at_limits = 20 + limits::max_graph_artifacts * max_artifact_record_bytes;
static_assert(artifact_store_bytes_at_limits <= 30'200'000, "the store at its limits is 30.2 MB");

// The memory a record takes as artifact_record_memory_bytes counts it, with
// texts of these lengths each as long as its capacity: three times its
// slot (the list grows by doubling, its old block beside the new) and the
// heap of its texts (the rollout state is kept in place).
constexpr size_t artifact_record_memory_bound(size_t id_bytes, size_t path_bytes, size_t channel_bytes) {
  return 3 * sizeof(GraphArtifactMeta) + common::string_heap_bytes_of(id_bytes) +
         common::string_heap_bytes_of(path_bytes) + common::string_heap_bytes_of(channel_bytes) +
         common::string_heap_bytes_of(64);
}
// A record with every text at its limit: 4,944 B.
inline constexpr size_t max_artifact_record_memory_bytes =
    artifact_record_memory_bound(limits::max_artifact_id_bytes, limits::max_path_bytes, limits::max_channel_bytes);

// Reading the store (request_limits.h has the budget). Every earlier
// version's reader took at most 256 MiB of text, so a larger file is beyond
// what any version wrote and read back; the writer never writes one. The
// records read take at most the memory of max_graph_artifacts records at
// their limits (19.8 MB): a store of an earlier version, which had no
// record limit, reads whole up to that (29,000 records with short ids and
// paths), and one past it is refused ("more records than its memory
// budget holds"). The file
// is parsed as it is read: neither its text nor its tree is held; the tree
// of one record while it is parsed takes at most 256 KiB (one at its
// limits takes 6 kB), and so does the rest of the file.
inline constexpr size_t max_artifact_store_bytes = size_t{256} << 20;
inline constexpr size_t max_artifact_store_memory_bytes =
    limits::max_graph_artifacts * max_artifact_record_memory_bytes;
static_assert(max_artifact_store_memory_bytes <= 19'800'000, "the memory budget counts the records at 19.8 MB");
inline constexpr size_t max_artifact_record_tree_bytes = size_t{256} << 10;
// The writer's text of a record is at most six times its memory as counted
// (a text byte is at most "\u00XX"; its 7 key lines with texts kept in
// place cost its three slots of 176 bytes), so what the reader takes
// writes back.
static_assert(6 * max_artifact_store_memory_bytes + 20 <= max_artifact_store_bytes, "the store read writes back");

// Defaults for a record's absent keys and for new records.
std::string default_channel();        // "stable"
std::string default_rollout_state();  // "pending"

// The memory `meta` takes in the store's list, as counted above, and all
// of `store`'s records. A record's fields encoded in a message (each text
// with a few bytes of key and length, the time and flag) take less: its
// texts of up to 15 bytes, kept in place, and the keys fit in its three
// slots. So this bounds a reply that lists the records.
size_t artifact_record_memory_bytes(const GraphArtifactMeta& meta);
size_t artifact_store_memory_of(const ArtifactStore& store);

// The store a streamed parse of the file builds (common/json_stream.h): the
// records of "artifacts" taken one by one by artifact_records_sink, which
// refuses one past max_artifact_store_memory_bytes, then the rest of the
// file checked by finish_artifact_store. The errors name what is wrong
// (never a value).
struct ArtifactStoreBuild {
  ArtifactStore store;
  size_t memory_bytes = 0;
};
common::JsonElementSink artifact_records_sink(ArtifactStoreBuild& build);
common::Result<ArtifactStore> finish_artifact_store(const nlohmann::json& rest, ArtifactStoreBuild&& build);
// The store in `text`, parsed so.
common::Result<ArtifactStore> parse_artifact_store(std::string_view text);

// The store in the file's layout, handed to `out` one record at a time;
// fails only for a text that is not valid UTF-8.
common::Result<void> write_artifact_store_text(const ArtifactStore& store, common::TextSink& out);
// The same as one string.
common::Result<std::string> serialize_artifact_store(const ArtifactStore& store);

// Whether `name` can only name a file inside one directory once joined to
// it: no "/", no NUL (which would cut the path) and no line break (which
// would split the one-line fields of the active-artifact pointer file).
bool is_single_file_name(std::string_view name);

}  // namespace ostrane::admin
