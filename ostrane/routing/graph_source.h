// Graph-source loading shared by start-up, the LoadGraphFile method and
// artifact activation: a path names either a routing manifest (a ".json"
// file) or one graph file, and the graph manager is told which.
//
// Thread safety: free functions; the loads are serialised by the graph
// manager's own switch mutex.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace ostrane::routing {

class GraphManager;
struct GraphSize;

// True when the last component of `path` has the extension "json" exactly
// (the text after its last dot; a component that only begins with a dot
// has none).
bool is_manifest_path(std::string_view path);

// Loads `path` into `manager`: as a routing manifest when is_manifest_path
// says so, otherwise as one graph file. Logs and prints nothing itself.
asio::awaitable<common::Result<GraphSize>> load_graph_source(GraphManager& manager, const std::string& path);

}  // namespace ostrane::routing
