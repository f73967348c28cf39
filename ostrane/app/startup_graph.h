// The start-up configuration and graph: which graph source the server starts
// with, the configuration directory applied to the graph manager, the graph
// or routing manifest loaded, and the charger overlay loaded only after a
// graph load succeeded. Every failure prints its warning and start-up goes
// on, possibly without a graph.
//
// Thread safety: run once by the start-up task, before the server binds.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/app/cli.h"

namespace ostrane {

namespace routing {
class GraphManager;
struct GraphSize;
}  // namespace routing

// OSTRANE_EDGE_ONLY, trimmed of white space, is exactly one of "1", "on",
// "ON", "yes", "YES", "true", "TRUE".
bool ostrane_edge_only();

// The graph source: none in edge-only mode (logged at INFO); else the
// --graph-file option, else ROUTING_MANIFEST, else ROUTING_GRAPH_FILE (an
// empty value counts as set).
std::optional<std::string> choose_graph_source(const Args& args);

// Loads `config_dir` and replaces the manager's EV configuration, then its
// toll-avoidance defaults; prints "EV config loaded from …", or on failure
// "Warning: Could not load config from '…': …" on standard error.
asio::awaitable<void> apply_config_dir(routing::GraphManager& manager, const std::string& config_dir);

// Loads the graph source (a routing manifest or a graph file) with its
// printed lines, then the charger overlay when that succeeded. Returns
// whether a graph was loaded.
asio::awaitable<bool> load_startup_graph(routing::GraphManager& manager, const std::string& source);

}  // namespace ostrane
