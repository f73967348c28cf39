// MapQueryHandler: the map queries, the routable node nearest a point and
// the road segments of a box with their energy for the configured vehicle.
//
// A request handler over the parts it is given, with no state and no lock
// of its own: graphs come from the active-graph slot (the nearest node on
// the active graph, under its read; the segments on a cached partition
// graph, with no lock held), the energy model from the settings.
//
// Thread safety: any number of calls at once. Ownership: the parts outlive
// the handler (the GraphManager owns all of them).
#pragma once

#include <cstddef>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/routing/active_graph_slot.h"
#include "ostrane/routing/map_queries.h"
#include "ostrane/routing/routing_settings.h"

namespace ostrane::routing {

class MapQueryHandler {
 public:
  MapQueryHandler(ActiveGraphSlot& slot, RoutingSettings& settings) : slot_(slot), settings_(settings) {}

  // The routable node nearest to the point within max_distance_m (clamped
  // to 1..50000), after switching to the graph of the point's partition;
  // empty when none is that close. Error: the switch's, or
  // no_graph_loaded_error().
  asio::awaitable<common::Result<std::vector<RoutableNode>>> find_nearest_routable_by_coordinates(
      double latitude, double longitude, double max_distance_m);
  // The road segments of the box on the partition graph that covers it
  // (through the cache; the active graph stays), one per road and class,
  // by rank, distance of the midpoint from the box centre and id; at most
  // max_segments. Capacity <= 0 takes the vehicle's; a reference charge
  // outside (0, 100] gives no charge after. Errors: "No routing manifest
  // loaded", or the partition load's.
  asio::awaitable<common::Result<std::vector<ArtifactRoadSegment>>> get_artifact_road_segments(
      double min_longitude, double min_latitude, double max_longitude, double max_latitude, size_t max_segments,
      double battery_capacity_kwh, double reference_soc_percent);

 private:
  ActiveGraphSlot& slot_;
  RoutingSettings& settings_;
};

}  // namespace ostrane::routing
