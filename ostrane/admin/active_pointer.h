// The active-artifact pointer file "active_graph_artifact.txt" in the admin
// data directory: its name, its text, its write, its read and its parse.
//
// The text is the active artifact's id, one line feed, its file path, and
// nothing after the path. Reading is more lenient than writing: a line ends
// at "\n" or "\r\n" (a lone "\r" stays in its line), an empty text after the
// last line end is no line, lines after the second are ignored, and a
// pointer names a graph only with two lines or more (the second, even when
// empty, is the path).
//
// Error texts name the file by its name alone: they go to clients, who have
// no business with the server's directories.
//
// Thread safety: free functions; the caller holds AdminManager's store lock
// over every read and write (admin_manager.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ostrane/admin/artifact_store.h"

namespace ostrane::admin {

inline constexpr std::string_view active_pointer_file_name = "active_graph_artifact.txt";
// Far beyond any real pointer; a larger file is not read.
inline constexpr size_t max_active_pointer_bytes = size_t{1} << 20;

// "<data_dir>/active_graph_artifact.txt".
std::string active_pointer_path(const std::string& data_dir);

// What a pointer names: the two first lines of its text.
struct ActivePointer {
  std::string artifact_id;
  std::string file_path;

  bool operator==(const ActivePointer&) const = default;
};

// The pointer's text for `active`.
std::string active_pointer_text(const GraphArtifactMeta& active);
// The pointer in `text`; none with fewer than two lines.
std::optional<ActivePointer> parse_active_pointer(std::string_view text);
// The reply text for a pointer that names no graph.
std::string malformed_active_pointer_message();

// Why the pointer is rewritten: only the error text differs.
enum class PointerWrite { activation, rollback };

// Writes the pointer to `active` durably, private to the server's user. The
// error is "Failed to write active_graph_artifact.txt" (on rollback "Failed
// to update active_graph_artifact.txt during rollback") over the OS cause.
common::Result<void> write_active_pointer(const std::string& data_dir, const GraphArtifactMeta& active,
                                          PointerWrite why);

// The pointer's text: none when the file's status cannot be obtained (in
// particular before the first activation); an error "Failed reading
// active_graph_artifact.txt: <cause>" when it is not a file the server can
// have written (see read_state_file).
common::Result<std::optional<std::string>> read_active_pointer(const std::string& data_dir);

// At start: a pointer that cannot be read, or that names no graph, is moved
// aside with an ERROR line under `log_target` (ReloadGraph then finds no
// pointer instead of failing, and the next activation writes a fresh one);
// one that can stays, made private.
void check_active_pointer_at_start(const std::string& data_dir, std::string_view log_target);

}  // namespace ostrane::admin
