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

#include "common/error.h"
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
// The store as the memory budget counts it (request_limits.h): 250
// records at their limits, 1.9 MB. Its reader takes an eighth more; a
// write that would pass that fails (so the count is bounded by the file).
inline constexpr size_t artifact_records_in_budget = 250;
inline constexpr size_t artifact_store_bytes_at_limits = 20 + artifact_records_in_budget * max_artifact_record_bytes;
static_assert(artifact_store_bytes_at_limits <= 1'900'000, "the memory budget counts the store at 1.9 MB");
inline constexpr size_t max_artifact_store_bytes = limits::state_file_limit(artifact_store_bytes_at_limits);
// The tree of values its reader builds of that store (as
// common/json_reader.h counts it) is under 1.4 MB, and the reader is given
// an eighth more: a file whose tree would pass that is refused as it is
// parsed. A call that changes the store holds at most its text (2.1 MB),
// the tree (1.6 MB) and the records (less than their tree) while it reads,
// and the records, the tree the writer builds and the text as it grows
// while it writes: 7.4 MB, the store's row of the budget.
inline constexpr size_t artifact_store_tree_bytes_at_limits = 1'400'000;
inline constexpr size_t max_artifact_store_tree_bytes = limits::state_file_limit(artifact_store_tree_bytes_at_limits);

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

// Defaults for a record's absent keys and for new records.
std::string default_channel();        // "stable"
std::string default_rollout_state();  // "pending"

// The store in `text`; the error names what is wrong (never a value).
common::Result<ArtifactStore> parse_artifact_store(std::string_view text);
// The store in the file's layout.
common::Result<std::string> serialize_artifact_store(const ArtifactStore& store);

// Whether `name` can only name a file inside one directory once joined to
// it: no "/", no NUL (which would cut the path) and no line break (which
// would split the one-line fields of the active-artifact pointer file).
bool is_single_file_name(std::string_view name);

}  // namespace ostrane::admin
