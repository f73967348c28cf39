// DriveStatsHandler: distance and drive time along a chain of OpenStreetMap
// node ids on the active graph.
//
// A request handler over the active-graph slot, with no state and no lock
// of its own; it holds a read of the active graph for the whole walk, so a
// switch waits until it is done.
//
// Thread safety: any number of calls at once. Ownership: the slot outlives
// the handler (the GraphManager owns both).
#pragma once

#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/routing/active_graph_slot.h"
#include "ostrane/routing/map_queries.h"

namespace ostrane::routing {

class DriveStatsHandler {
 public:
  explicit DriveStatsHandler(ActiveGraphSlot& slot) : slot_(slot) {}

  // Distance and drive time (edge_drive_time_s) along the directed edges
  // joining consecutive ids on the active graph, under its read lock; a
  // repeated consecutive id adds nothing. Errors: "At least 2 OSM node IDs
  // required", no_graph_loaded_error(), "OSM node <id> not found on active
  // routable graph", "No directed edge from OSM <a> to <b> on active graph".
  asio::awaitable<common::Result<DriveStats>> estimate_drive_stats_along_osm_route(std::vector<int64_t> osm_ids);

 private:
  ActiveGraphSlot& slot_;
};

}  // namespace ostrane::routing
