// DriveStatsHandler: the drive statistics along a chain of OpenStreetMap
// node ids.
#include "ostrane/routing/drive_stats_handler.h"

#include <optional>
#include <string>
#include <utility>

#include "velmora-routing/graph.h"

namespace ostrane::routing {

asio::awaitable<common::Result<DriveStats>> DriveStatsHandler::estimate_drive_stats_along_osm_route(
    std::vector<int64_t> osm_ids) {
  if (osm_ids.size() < 2) co_return common::Error("At least 2 OSM node IDs required");
  // Held to the end of the walk: a switch waits until it is done.
  ActiveGraphRead read = co_await slot_.read_active_graph();
  if (!read.graph) co_return no_graph_loaded_error();
  const velmora_routing::MappedGraph& graph = *read.graph;

  DriveStats stats;
  std::optional<velmora_routing::NodeIdx> previous;
  for (const int64_t id : osm_ids) {
    // Through the graph's id index: one lookup per id, not a node-table scan.
    const std::optional<velmora_routing::NodeIdx> node = graph.find_routable_node_by_osm_id(id);
    if (!node) co_return common::Error("OSM node " + std::to_string(id) + " not found on active routable graph");
    if (!previous || *previous == *node) {
      previous = node;
      continue;
    }
    const velmora_routing::EdgeRange range = graph.out_edges(*previous);
    std::optional<velmora_routing::EdgeIdx> joining;
    for (const velmora_routing::EdgeIdx e : range) {
      if (graph.edge_target(e) == *node) {
        joining = e;
        break;
      }
    }
    if (!joining) {
      co_return common::Error("No directed edge from OSM " + std::to_string(graph.node_osm_id(*previous)) + " to " +
                              std::to_string(id) + " on active graph");
    }
    const velmora_routing::SearchEdge edge = graph.search_edge(*joining);
    stats.distance_m += double(edge.length_m);
    stats.time_s += edge_drive_time_s(edge.length_m, edge.maxspeed_kmh);
    previous = node;
  }
  co_return stats;
}

}  // namespace ostrane::routing
