/*
 * Chooses the loader from the spelling of the path alone, then passes the graph manager's result,
 * error or size, back unchanged.
 */
#include "ostrane/routing/graph_source.h"

#include "ostrane/routing/graph_manager.h"

namespace ostrane::routing {

bool is_manifest_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  // Directories are cut off first so their dots don't count: "v1.json/graph" leaves "graph", which
  // has no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  // Case matters: "a.JSON" loads as a graph file.
  return name.substr(dot + 1) == "json";
}

asio::awaitable<common::Result<GraphSize>> load_graph_source(GraphManager& manager, const std::string& path) {
  // Not a conditional expression: g++ 12 destroys the result of a co_await
  // inside `?:` twice.
  common::Result<GraphSize> loaded = GraphSize{};
  if (is_manifest_path(path)) {
    loaded = co_await manager.load_mapped_graph_from_manifest(path);
  } else {
    loaded = co_await manager.load_mapped_graph(path);
  }
  co_return loaded;
}

}  // namespace ostrane::routing
