// EvRouteHandler: EV routes with charging stops between two points. The
// fast route between them is the reference path along which stops are
// placed; detours to the stations are searched on the corridor graph of a
// route found on merged partitions, else on the coarse graph. When that
// fails the whole trip is planned on the active graph.
//
// A request handler over the parts it is given, with no state and no lock
// of its own: the fast-route handler gives the reference, the settings the
// planning profile and battery, the station store the stations the vehicle
// can use, and the active-graph slot the graph to plan on. While it holds a
// read of the active graph it asks the settings and the store, which never
// call the slot, so the order graph, settings, stations holds by
// construction.
//
// Thread safety: any number of calls at once. Ownership: the parts outlive
// the handler (the GraphManager owns all of them).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/routing/active_graph_slot.h"
#include "ostrane/routing/charging_station_store.h"
#include "ostrane/routing/fast_route_handler.h"
#include "ostrane/routing/merged_corridor_graph.h"
#include "ostrane/routing/route_outcome.h"
#include "ostrane/routing/routing_settings.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/ev_routing.h"
#include "velmora-routing/ev_routing_fast.h"

namespace ostrane::routing {

class EvRouteHandler {
 public:
  EvRouteHandler(ActiveGraphSlot& slot, RoutingSettings& settings, ChargingStationStore& stations)
      : slot_(slot), settings_(settings), stations_(stations), fast_routes_(slot, settings) {}

  // An EV route with charging stops from `start` to `end`: the fast route
  // (with the objective) gives the reference path; stops are planned along
  // it on the corridor graph of a merged-corridor route, else on the coarse
  // graph; when that planning fails, on the active graph between start and
  // end snapped within 5 km. `ev_params` absent: derived from the EV
  // configuration. Switches the active label; the caller restores
  // previous_label with restore_graph_label_after_ev_route. `stop` as for
  // calculate_route_fast_outcome.
  asio::awaitable<common::Result<EvRoutePlan>> calculate_ev_route(
      LatLon start, LatLon end, std::string profile, std::optional<velmora_routing::EvBatteryParams> ev_params,
      std::optional<velmora_routing::FlagByName> toll_overrides, uint64_t max_steps, int32_t ev_route_objective,
      const std::atomic<bool>* stop = nullptr);
  // The last fallback of calculate_ev_route: the whole trip planned on the
  // active graph. The result has no previous label and the plan graph
  // label "coarse". Once `stop` is set its searches end and it fails with
  // stopped_error().
  asio::awaitable<common::Result<EvRoutePlan>> try_plan_ev_route_loaded_graph(
      LatLon start, LatLon end, std::string profile, std::optional<velmora_routing::EvBatteryParams> ev_params,
      std::optional<velmora_routing::FlagByName> toll_overrides, uint64_t max_steps,
      const std::atomic<bool>* stop = nullptr);

 private:
  struct Reference;

  // The reference path of the fast route, with the corridor graph when the
  // route was found on merged partitions.
  static common::Result<Reference> reference_of(const RouteFastOutcome& fast);
  // Plans the stops along the reference, on its corridor graph or else on
  // the coarse graph; `planned_on` receives the mapped graph planned on.
  asio::awaitable<common::Result<velmora_routing::EvPlanResult>> plan_along_reference(
      const Reference& reference, const EvPlanningSetup& setup,
      const std::vector<velmora_routing::ChargingStation>& pool, uint64_t max_steps, GraphHandle& planned_on);

  ActiveGraphSlot& slot_;
  RoutingSettings& settings_;
  ChargingStationStore& stations_;
  FastRouteHandler fast_routes_;
};

// The step budgets of an EV route's planners: along the reference on a
// corridor graph (20,000 .. 600,000) and on the coarse graph (200,000 ..
// 4,000,000); the loaded-graph fallback takes max_steps unchanged.
uint64_t corridor_planner_steps(uint64_t max_steps);
uint64_t coarse_reference_planner_steps(uint64_t max_steps);

// The corridor graph of a merged graph, node i being merged node i: the
// merged graph's own, shared.
std::shared_ptr<const velmora_routing::CorridorGraph> corridor_from_merged(const MergedCorridorGraph& merged);
// The reference path along `path` (merged node indices joined by
// out-edges); its edges keep the road attributes, with target 0.
velmora_routing::EvReferencePath ev_reference_from_merged(const MergedCorridorGraph& merged,
                                                          std::span<const uint32_t> path);

}  // namespace ostrane::routing
