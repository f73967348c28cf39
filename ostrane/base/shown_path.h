// How texts sent to clients name the server's own files: by their names
// within the server's directories ("graph_artifacts/a-routing_graph.bin",
// "core-search-docs.bin"), never by absolute paths, which tell a client how
// the machine is laid out and mean nothing on its side. The log keeps the
// full path: an error made for a client keeps the original message below
// its outermost one.
//
// Thread safety: pure functions. Ownership: values only.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ostrane {

// `path` relative to `dir` when it lies within it ("<dir>/a/b" gives
// "a/b"); otherwise `path` unchanged (a path a client gave is its own).
// Compares the texts only: nothing is resolved on disk.
std::string path_within(std::string_view dir, std::string_view path);

// `error` as a client is shown it: when its outermost message names a path
// within `dir`, a new outermost message names each such path as
// path_within does, over the original one; otherwise `error` unchanged.
common::Error with_paths_within(common::Error error, std::string_view dir);

}  // namespace ostrane
