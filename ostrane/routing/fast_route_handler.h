// FastRouteHandler: the route through a list of waypoints. With a routing
// manifest a route inside one partition is found on that partition; any
// other is found on the coarse graph and refined on partition graphs merged
// along a corridor around it, or leg by leg, falling back to the coarse
// geometry for whatever cannot be refined.
//
// A request handler over the parts it is given: it holds no state and no
// lock of its own. It reads the profile from the settings, and switches,
// reads and caches graphs through the active-graph slot; every search runs
// on the handle its own label switch returned, under a read of the active
// graph so that loads and switches wait for it.
//
// Thread safety: any number of calls at once. Ownership: the parts outlive
// the handler (the GraphManager owns all of them).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/routing/active_graph_slot.h"
#include "ostrane/routing/graph_route.h"
#include "ostrane/routing/merged_corridor_graph.h"
#include "ostrane/routing/merged_search.h"
#include "ostrane/routing/partition_selection.h"
#include "ostrane/routing/route_outcome.h"
#include "ostrane/routing/routing_settings.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {

class FastRouteHandler {
 public:
  FastRouteHandler(ActiveGraphSlot& slot, RoutingSettings& settings) : slot_(slot), settings_(settings) {}

  // The route through `waypoints` (at least two) under the named profile,
  // adjusted by the configured toll defaults, `toll_overrides` (true =
  // avoid tolls in that country) and the EV objective. With a routing
  // manifest: the first partition holding every waypoint; else the coarse
  // route refined on merged partition corridors (tight, expanded, wide
  // buffers, the cheapest wide one winning), else leg by leg between points
  // sampled along it; else the coarse route. `max_steps` goes unchanged to
  // every search. Leaves the active label where its last switch put it.
  // `stop` (may be null; must outlive the call): once set, the searches
  // end early and the route fails with a "stopped" error.
  asio::awaitable<common::Result<RouteFastOutcome>> calculate_route_fast_outcome(
      std::vector<LatLon> waypoints, std::string profile, std::optional<velmora_routing::FlagByName> toll_overrides,
      uint64_t max_steps, std::optional<int32_t> ev_route_objective, const std::atomic<bool>* stop = nullptr);
  // route_waypoints_on_graph on the active graph, under its read lock for
  // the whole computation. Error: no_graph_loaded_error(), or the route's.
  asio::awaitable<common::Result<GraphRoute>> calculate_route_on_active_graph(
      std::vector<LatLon> waypoints, velmora_routing::RoutingProfile profile, uint64_t max_steps,
      std::optional<PartitionStitch> stitch);
  // Joins the partition graphs (through the cache, in the given order) into
  // one merged graph; entries whose file the file system does not know are
  // skipped. None for no entries or no nodes. Error: the cache's load error
  // of a partition file that exists, or stopped_error() once the stop flag
  // of `stopping` is set (checked before each partition).
  asio::awaitable<common::Result<std::optional<MergedCorridorGraph>>> build_merged_corridor_graph(
      std::vector<CorridorPartition> partitions, const velmora_routing::RoutingProfile* stopping = nullptr);
  // Builds the merged graph of the partitions and routes on it
  // (calculate_route_on_merged_graph), logging the outcome under `label`
  // with the merge and route times. None for no partitions, an empty merge
  // or no route (logged WARN). Error: only the merge's.
  asio::awaitable<common::Result<std::optional<MergedCorridorRoute>>> try_route_on_merged_partitions(
      std::vector<CorridorPartition> partitions, std::vector<LatLon> waypoints,
      velmora_routing::RoutingProfile profile, std::string label, uint64_t max_steps);

 private:
  struct Query;
  struct CoarseRoute;

  // The phases of calculate_route_fast_outcome, in their order.
  asio::awaitable<std::optional<RouteFastOutcome>> try_local_partition(const Query& q);
  asio::awaitable<common::Result<CoarseRoute>> route_on_coarse(const Query& q);
  asio::awaitable<common::Result<std::optional<RouteFastOutcome>>> try_tight_and_expanded(
      const Query& q, const CoarseRoute& coarse, std::vector<CorridorPartition>& candidates);
  asio::awaitable<common::Result<std::optional<RouteFastOutcome>>> try_wide_buffers(
      const Query& q, const CoarseRoute& coarse, std::optional<std::string>& last_wide_failure);
  asio::awaitable<common::Result<RouteFastOutcome>> refine_or_keep_coarse(
      const Query& q, const CoarseRoute& coarse, const std::vector<CorridorPartition>& candidates,
      const std::optional<std::string>& last_wide_failure);

  // route_waypoints_on_graph on `graph` (the handle a switch returned),
  // under the active graph's read lock so that loads wait for it.
  asio::awaitable<common::Result<GraphRoute>> route_on_graph(GraphHandle graph, std::vector<LatLon> waypoints,
                                                             const velmora_routing::RoutingProfile& profile,
                                                             uint64_t max_steps, std::optional<PartitionStitch> stitch);
  // Switches to each label in turn and routes through `points` on its
  // graph; the cheapest route, or none. Failures are dropped, the last one
  // kept in `last_error` when given.
  asio::awaitable<std::optional<GraphRoute>> cheapest_route_over_labels(
      std::vector<std::string> labels, const std::vector<LatLon>& points,
      const velmora_routing::RoutingProfile& profile, uint64_t max_steps, std::optional<PartitionStitch> stitch,
      std::optional<std::string>* last_error);
  // The coarse route rebuilt leg by leg between points sampled along it, on
  // the candidate partitions, else on the coarse graph in sub-legs.
  asio::awaitable<common::Result<GraphRoute>> refine_per_leg(const std::vector<LatLon>& waypoints,
                                                             const GraphRoute& coarse,
                                                             const std::vector<CorridorPartition>& candidates,
                                                             const velmora_routing::RoutingProfile& profile,
                                                             uint64_t max_steps);
  asio::awaitable<common::Result<GraphRoute>> refine_sub_legs(LatLon a, LatLon b, const GraphRoute& coarse_leg,
                                                              const std::vector<CorridorPartition>& candidates,
                                                              const velmora_routing::RoutingProfile& profile,
                                                              uint64_t max_steps, std::optional<PartitionStitch> stitch);

  ActiveGraphSlot& slot_;
  RoutingSettings& settings_;
};

}  // namespace ostrane::routing
