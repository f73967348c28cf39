// EvRouteHandler: EV routes with charging stops between two points, in their
// phases (reference path, planning setup, stops along the reference, the
// loaded-graph fallback).
//
// Each plan records the graph its node indices belong to (the corridor, or
// the mapped graph it read), so the services never read them against a
// graph another request switched in meanwhile.
#include "ostrane/routing/ev_route_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/number_text.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "ostrane/routing/graph_route.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/ev_routing_fast.h"
#include "velmora-routing/graph_spatial.h"

namespace ostrane::routing {
namespace {

using velmora_routing::EvBatteryParams;
using velmora_routing::RoutingProfile;

// Metres. The error texts of try_plan_ev_route_loaded_graph spell this out as 5km, so they must
// change along with it.
constexpr double ev_snap_radius_m = 5000.0;

// The lower bound is applied first, so the upper one would win if the two ever crossed.
uint64_t clamp_steps(uint64_t max_steps, uint64_t lower, uint64_t upper) {
  return std::min(std::max(max_steps, lower), upper);
}

}  // namespace

// A request for 5,000 steps is raised to 20,000 and one for 1,000,000 is cut to 600,000.
uint64_t corridor_planner_steps(uint64_t max_steps) { return clamp_steps(max_steps, 20'000, 600'000); }
// Higher bounds than for a corridor, as this search runs on the whole coarse graph: 1,000,000
// passes unchanged, and 5,000 becomes 200,000.
uint64_t coarse_reference_planner_steps(uint64_t max_steps) { return clamp_steps(max_steps, 200'000, 4'000'000); }

// What the planning phase takes over from the fast route. Whether corridor is set decides which
// planner plan_along_reference calls.
struct EvRouteHandler::Reference {
  velmora_routing::EvReferencePath path;
  // Present when the fast route was found on merged partitions.
  std::shared_ptr<const velmora_routing::CorridorGraph> corridor;
};

// Prefers the merged corridor, whose path gives ids, positions and edges; otherwise it builds the
// reference from the route's ids and line. Only the second way can return an error here.
common::Result<EvRouteHandler::Reference> EvRouteHandler::reference_of(const RouteFastOutcome& fast) {
  Reference reference;
  if (fast.merged_corridor) {
    const MergedCorridorGraph& merged = *fast.merged_corridor->graph;
    reference.path = ev_reference_from_merged(merged, fast.merged_corridor->path);
    LOG_INFO(graph_log_target, fmt::format("EV fine corridor: {} nodes — using for charger A* (detour terminates "
                                           "locally, not full-graph)",
                                           merged.node_count()));
    reference.corridor = corridor_from_merged(merged);
  } else {
    std::vector<velmora_routing::LatLon> coords;
    coords.reserve(fast.coords.size());
    for (const auto& [lat, lon] : fast.coords) coords.push_back(velmora_routing::LatLon{lat, lon});
    std::optional<velmora_routing::EvReferencePath> from_line =
        velmora_routing::ev_reference_from_polyline(fast.node_ids, std::move(coords));
    if (!from_line) {
      return common::Error("EV routing: non-EV route produced insufficient geometry for a reference path");
    }
    reference.path = std::move(*from_line);
  }
  LOG_INFO(graph_log_target, fmt::format("EV unified plan: reference {} nodes, fine_corridor_charger_detour={}",
                                         reference.path.osm_node_ids.size(), reference.corridor ? "true" : "false"));
  return reference;
}

// With a corridor, planning needs no active graph: nothing is switched or locked and planned_on
// stays empty. Without one, planned_on receives the graph that the plan's node indices belong to.
// The outer error means there was no graph to plan on, while a planner's own failure travels
// inside the EvPlanResult, which lets the caller tell the two apart.
asio::awaitable<common::Result<velmora_routing::EvPlanResult>> EvRouteHandler::plan_along_reference(
    const Reference& reference, const EvPlanningSetup& setup,
    const std::vector<velmora_routing::ChargingStation>& pool, uint64_t max_steps, GraphHandle& planned_on) {
  if (reference.corridor) {
    co_return velmora_routing::plan_ev_route_from_reference_path_corridor(
        reference.corridor, reference.path, setup.profile, setup.ev, setup.params, pool,
        corridor_planner_steps(max_steps));
  }
  // The switch has to finish before the read below is taken: a switch waits for readers, so asking
  // for it while holding the read would make this call wait for itself.
  common::Result<GraphHandle> switched = co_await slot_.switch_active_graph_label(std::string(coarse_label));
  if (switched) {
    // Keeps the handle the switch returned, because another request may switch the slot again
    // before the read is granted.
    planned_on = *switched;
  } else {
    LOG_WARN(graph_log_target, std::string("Could not switch to coarse for EV detour routing: ") + switched.error().what());
  }
  // Held while planning: loads and switches wait for the plan.
  ActiveGraphRead read = co_await slot_.read_active_graph();
  // Reached with an empty handle when the switch failed; planning then goes ahead on whatever
  // graph is active, and fails only if there is none.
  if (!planned_on) planned_on = read.graph;
  if (!planned_on) co_return no_graph_loaded_error();
  co_return velmora_routing::plan_ev_route_from_reference_path(*planned_on, reference.path, setup.profile, setup.ev,
                                                               setup.params, pool,
                                                               coarse_reference_planner_steps(max_steps));
}

// Runs the fast route, turns it into a reference, plans the charging stops along it and, if that
// planner fails, plans again from the two end points on the loaded graph. Errors from the fast
// route, the reference or the settings end the call without the fallback.
asio::awaitable<common::Result<EvRoutePlan>> EvRouteHandler::calculate_ev_route(
    LatLon start, LatLon end, std::string profile_name, std::optional<velmora_routing::EvBatteryParams> ev_params,
    std::optional<velmora_routing::FlagByName> toll_overrides, uint64_t max_steps, int32_t ev_route_objective,
    const std::atomic<bool>* stop) {
  // Read before anything else, since plan_along_reference may switch the active graph and the
  // earlier label could not be recovered afterwards.
  const std::optional<std::string> previous_label = co_await slot_.active_label();

  std::vector<LatLon> ends{start, end};
  common::Result<RouteFastOutcome> fast = co_await fast_routes_.calculate_route_fast_outcome(
      std::move(ends), profile_name, toll_overrides, max_steps, ev_route_objective, stop);
  if (!fast) co_return std::move(fast).error();
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) co_return stopped_error();
  common::Result<Reference> reference = reference_of(*fast);
  if (!reference) co_return std::move(reference).error();

  // Planning profile (without the objective), battery and station pool.
  common::Result<EvPlanningSetup> setup = co_await settings_.ev_planning_setup(profile_name, toll_overrides, ev_params);
  if (!setup) co_return std::move(setup).error();
  // Hands the stop flag to the planners through the profile; the flag is held by pointer, so it
  // must stay alive until the call ends.
  setup->profile.set_stop_flag(stop);
  // The held count is not needed here, hence the null. An empty pool is passed on to the planner
  // as it is; only the fallback refuses it.
  const std::vector<velmora_routing::ChargingStation> pool =
      co_await stations_.stations_with_plugs(setup->plug_types, nullptr);

  GraphHandle planned_on;
  common::Result<velmora_routing::EvPlanResult> planned =
      co_await plan_along_reference(*reference, *setup, pool, max_steps, planned_on);
  // The outer result: no graph to plan on, which ends the call. The inner result tested below is
  // the planner's own, and its failure leads to the fallback.
  if (!planned) co_return std::move(planned).error();
  // A planner whose searches were stopped may still return the legs it had.
  if (setup->profile.stop_requested()) co_return stopped_error();
  if (*planned) {
    EvRoutePlan plan;
    plan.plan = std::move(*planned).value();
    plan.previous_label = previous_label;
    plan.plan_graph_label = plan.plan.corridor ? merged_corridor_plan_label : std::string(coarse_label);
    // A corridor plan carries the graph its indices refer to, so the mapped graph is attached only
    // to plans without one.
    if (!plan.plan.corridor) plan.graph = std::move(planned_on);
    co_return plan;
  }
  LOG_WARN(graph_log_target, "Reference-aligned EV plan failed (" + planned->error().text() +
                                 "); falling back to coarse graph-only EV");
  // Passes the battery parameters already settled in setup rather than the caller's optional ones,
  // so both attempts plan with the same values. The read taken while planning along the reference
  // has ended by now.
  common::Result<EvRoutePlan> fallback = co_await try_plan_ev_route_loaded_graph(
      start, end, std::move(profile_name), setup->params, std::move(toll_overrides), max_steps, stop);
  if (!fallback) co_return std::move(fallback).error();
  // The fallback leaves this label unset, as only this method saw the slot before the first
  // switch.
  fallback->previous_label = previous_label;
  co_return fallback;
}

// Plans without a reference path: snaps both ends to routable nodes, takes the stations with
// matching plugs and searches the active graph between the two nodes.
asio::awaitable<common::Result<EvRoutePlan>> EvRouteHandler::try_plan_ev_route_loaded_graph(
    LatLon start, LatLon end, std::string profile_name, std::optional<velmora_routing::EvBatteryParams> ev_params,
    std::optional<velmora_routing::FlagByName> toll_overrides, uint64_t max_steps, const std::atomic<bool>* stop) {
  // Held until the method returns, across the awaits below, so the snapped node indices and the
  // search refer to one and the same graph.
  ActiveGraphRead read = co_await slot_.read_active_graph();
  if (!read.graph) co_return no_graph_loaded_error();
  const velmora_routing::MappedGraph& graph = *read.graph;

  common::Result<EvPlanningSetup> setup = co_await settings_.ev_planning_setup(profile_name, toll_overrides, ev_params);
  if (!setup) co_return std::move(setup).error();
  setup->profile.set_stop_flag(stop);

  const std::optional<velmora_routing::NodeDistance> from =
      velmora_routing::find_nearest(graph, velmora_routing::accept_routable, start.lat, start.lon, ev_snap_radius_m);
  if (!from) {
    co_return common::Error("No routable node within 5km of start " + position_text(start));
  }
  LOG_INFO(graph_log_target, fmt::format("Start {} -> node {} (snap {:.0f}m)", position_text(start),
                                         graph.node_osm_id(from->node), from->distance_m));
  const std::optional<velmora_routing::NodeDistance> to =
      velmora_routing::find_nearest(graph, velmora_routing::accept_routable, end.lat, end.lon, ev_snap_radius_m);
  if (!to) {
    co_return common::Error("No routable node within 5km of end " + position_text(end));
  }
  LOG_INFO(graph_log_target, fmt::format("End {} -> node {} (snap {:.0f}m)", position_text(end),
                                         graph.node_osm_id(to->node), to->distance_m));

  // Receives the number of stations held before the plug filter, so the error below can
  // distinguish no charger data (loaded 0) from a filter that matched nothing (loaded 300, 0
  // compatible).
  size_t loaded = 0;
  const std::vector<velmora_routing::ChargingStation> pool = co_await stations_.stations_with_plugs(setup->plug_types, &loaded);
  LOG_INFO(graph_log_target, fmt::format("EV planning station pool: loaded={}, compatible={}", loaded, pool.size()));
  if (pool.empty()) {
    co_return common::Error(fmt::format("No charging stations available for the configured plug types (loaded {} "
                                        "stations, 0 compatible). Load charger data or adjust EV plug filter.",
                                        loaded));
  }
  // Checked before the search to avoid starting it in vain, and again after it ahead of the
  // result, so that a stopped search is reported as stopped and not as a planning failure or a
  // finished plan.
  if (setup->profile.stop_requested()) co_return stopped_error();
  velmora_routing::EvPlanResult planned = velmora_routing::plan_ev_route(
      graph, from->node, to->node, setup->profile, setup->ev, setup->params, pool, max_steps);
  if (setup->profile.stop_requested()) co_return stopped_error();
  if (!planned) {
    co_return common::Error("EV routing: " + planned.error().text() +
                            " (long trips may need more search steps or reachable chargers along the corridor).");
  }
  EvRoutePlan plan;
  plan.plan = std::move(planned).value();
  plan.plan_graph_label = std::string(coarse_label);
  // The plan's node indices are meaningful only against this graph, so its handle travels with the
  // plan after the read ends.
  plan.graph = read.graph;
  co_return plan;
}

std::shared_ptr<const velmora_routing::CorridorGraph> corridor_from_merged(const MergedCorridorGraph& merged) {
  return merged.corridor_handle();
}

// Copies ids and positions node by node, then looks up the edge for each step of the path.
velmora_routing::EvReferencePath ev_reference_from_merged(const MergedCorridorGraph& merged,
                                                          std::span<const uint32_t> path) {
  velmora_routing::EvReferencePath reference;
  // A path that leaves the graph gives no reference at all (the planners
  // refuse it) rather than a read past the node list.
  for (const uint32_t n : path) {
    // This pass runs before anything is added, so one index out of range yields an entirely empty
    // reference, not a partial one.
    if (n >= merged.node_count()) return reference;
  }
  reference.osm_node_ids.reserve(path.size());
  reference.coords.reserve(path.size());
  for (const uint32_t n : path) {
    const MergedNode node = merged.node(n);
    reference.osm_node_ids.push_back(node.osm_id);
    reference.coords.push_back(velmora_routing::LatLon{double(node.lat), double(node.lon)});
  }
  // A path of three nodes has two steps. The first edge reaching the next node is taken even if
  // parallel ones follow, and a pair without a joining edge adds no entry.
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    for (const velmora_routing::EdgeIdx e : merged.out_edges(path[k])) {
      if (merged.edge_target(e) != path[k + 1]) continue;
      velmora_routing::GraphEdge converted = merged.graph_edge(e);
      // With the target cleared, the edge no longer tells where it leads; the end node of a step
      // has to be taken from osm_node_ids.
      converted.target = 0;
      reference.edges.push_back(converted);
      break;
    }
  }
  return reference;
}

}  // namespace ostrane::routing
