// The planners along a reference path: stops placed along the reference,
// the detours to the stations searched on a mapped or a corridor graph.
#include "velmora-routing/ev_routing_fast.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/ev_routing_fast_internal.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"

namespace velmora_routing {

namespace {

using ev_detail::log_target;

// These bounds clamp the caller's step limit for placement searches only. A limit of 5,000 is
// raised to 10,000 and one of 100,000 is cut to 48,000, while the legs themselves are routed with
// the unclamped value.
constexpr uint64_t placement_steps_min = 10'000;
constexpr uint64_t placement_steps_max = 48'000;

// Longitude, latitude pairs of reference coordinates.
std::vector<double> lon_lat_pairs(std::span<const LatLon> coords) {
  std::vector<double> pairs;
  pairs.reserve(coords.size() * 2);
  for (const LatLon& c : coords) {
    pairs.push_back(c.lon_deg);
    pairs.push_back(c.lat_deg);
  }
  return pairs;
}

// The reference from index `from` on.
EvReferencePath reference_tail(const EvReferencePath& reference, size_t from) {
  // There is one edge fewer than nodes, so `from` is clamped for the edge list. With 5 nodes and 4
  // edges, `from` = 4 leaves one node and no edge. `from` must not exceed the number of nodes or
  // coordinates.
  EvReferencePath tail;
  tail.osm_node_ids.assign(reference.osm_node_ids.begin() + ptrdiff_t(from),
                           reference.osm_node_ids.end());
  tail.coords.assign(reference.coords.begin() + ptrdiff_t(from), reference.coords.end());
  tail.edges.assign(reference.edges.begin() + ptrdiff_t(std::min(from, reference.edges.size())),
                    reference.edges.end());
  return tail;
}

// The result's legs, node paths and coordinates as the detour loop builds
// them.
struct DetourLegs {
  // `legs` and `node_paths` grow in step, one entry each per leg. A leg that follows the reference
  // gets an empty node path, because its nodes come from the reference and not from a search on
  // the detour graph.
  std::vector<RouteLeg> legs;
  std::vector<std::vector<NodeIdx>> node_paths;
  std::vector<double> coordinates;

  // Callable only on an rvalue, since it moves the collected vectors out and leaves the builder
  // spent.
  EvRouteFastResult finish(std::shared_ptr<const CorridorGraph> corridor) && {
    EvRouteFastResult result;
    result.route = EvRouteResult::from_legs(std::move(legs));
    result.leg_node_paths = std::move(node_paths);
    result.route_coordinates = std::move(coordinates);
    result.corridor = std::move(corridor);
    return result;
  }
};

// One plan along a reference path on one detour graph.
struct ReferencePlanner {
  // The planner borrows its inputs by reference, so they must outlive the call to plan().
  const RouteGraph& detour;
  const EvReferencePath& reference;
  const RoutingProfile& profile;
  const EvProfile& ev;
  const EvBatteryParams& params;
  std::span<const ChargingStation> stations;
  uint64_t max_steps;

  // `corridor` is only handed on to the result; the searches go through `detour`. It is null for a
  // mapped graph.
  EvPlanResult plan(std::shared_ptr<const CorridorGraph> corridor) const;

 private:
  void detour_loop(NodeIdx start, NodeIdx destination, uint64_t placement_steps,
                   std::vector<Waypoint> plan, DetourLegs& out) const;
};

EvPlanResult ReferencePlanner::plan(std::shared_ptr<const CorridorGraph> corridor) const {
  const size_t n = reference.osm_node_ids.size();
  // A usable reference has at least two nodes and exactly one edge per step. Coordinates may
  // outnumber the nodes but not fall short, since later code indexes them by node.
  if (n < 2 || reference.edges.size() != n - 1 || reference.coords.size() < n) {
    return RouteFindError::unreachable();
  }
  // Both ends are snapped before the battery is looked at, so a trip that needs no charging also
  // fails when either end has no usable node nearby.
  const std::optional<NodeIdx> start = ev_detail::detour_snap_coord(detour, reference.coords.front());
  const std::optional<NodeIdx> destination =
      ev_detail::detour_snap_coord(detour, reference.coords.back());
  if (!start || !destination) return RouteFindError::unreachable();
  if (const CorridorGraph* c = detour.corridor()) {
    LOG_INFO(log_target,
             fmt::format("EV detour: fine corridor union ({} nodes), reference spine {} nodes",
                         c->node_count(), n));
  }
  LOG_INFO(log_target, fmt::format("EV (reference geometry): {} spine edges, detour={}, snap {} -> {}",
                                   reference.edges.size(), ev_detail::detour_name(detour), *start,
                                   *destination));
  const uint64_t placement_steps =
      std::min(std::max(max_steps, placement_steps_min), placement_steps_max);
  const BatterySim sim = simulate_battery_reference(reference, ev, params.initial_charge_kwh,
                                                    params.min_charge_kwh);
  DetourLegs out;
  // The initial charge covers the whole reference, so the result is a single leg along it and no
  // route is searched.
  if (sim.feasible) {
    out.legs.push_back(ev_detail::leg_from_sim(reference.osm_node_ids, sim,
                                               params.initial_charge_kwh, std::nullopt));
    out.node_paths.emplace_back();
    out.coordinates = lon_lat_pairs(reference.coords);
    return std::move(out).finish(std::move(corridor));
  }
  // Tested after the feasibility check, so an empty station list matters only when the trip needs
  // a charge.
  if (stations.empty()) {
    LOG_WARN(log_target,
             "Reference EV: trip infeasible on initial charge and no compatible charging stations "
             "loaded");
    return RouteFindError::unreachable();
  }
  std::vector<Waypoint> plan = build_charge_plan_reference(
      detour, profile, placement_steps, reference, params, ev, stations, *destination);
  // The loop appends to `out` and has no status of its own: when it returns early, the legs added
  // before that point become the result.
  detour_loop(*start, *destination, placement_steps, std::move(plan), out);
  return std::move(out).finish(std::move(corridor));
}

void ReferencePlanner::detour_loop(NodeIdx start, NodeIdx destination, uint64_t placement_steps,
                                   std::vector<Waypoint> plan, DetourLegs& out) const {
  // `current` and `q` describe the vehicle at the start of the next leg: its node and its charge
  // on leaving.
  NodeIdx current = start;
  double q = params.initial_charge_kwh;
  // Stations already charged at stay out of every re-plan, and the re-plans
  // are counted: a tail that starts behind a stop could otherwise choose
  // the same station again and again.
  std::vector<int64_t> used_ids;
  uint64_t replans = 0;
  while (!plan.empty()) {
    // Only the first waypoint of a plan is driven before the plan is looked at again. After a
    // station stop with waypoints left, the rest is replaced below or dropped for a final leg
    // along the reference.
    const Waypoint w = std::move(plan.front());
    plan.erase(plan.begin());
    RouteSearchResult route = ev_detail::route_search(detour, current, w.node, profile,
                                                           max_steps);
    if (!route.ok()) {
      LOG_WARN(log_target, fmt::format("Reference EV: cannot route detour {} -> {}: {}", current,
                                       w.node, route.error().debug()));
      return;
    }
    // The charge is walked over the searched route, not over the reference, so the arrival value
    // includes the way to the station.
    const BatterySim sim =
        ev_detail::simulate_battery_on_detour(detour, route->path, ev, q, params.min_charge_kwh);
    const double a = sim.last_soc_kwh();
    std::optional<LegChargeStop> stop;
    if (w.station) stop = ev_detail::planned_stop(w, a, params);
    std::vector<OsmId> ids = path_osm_ids(detour, route->path);
    const std::vector<double> positions = path_node_positions(detour, route->path);
    out.coordinates.insert(out.coordinates.end(), positions.begin(), positions.end());
    // Read before `stop` is moved into the leg on the next line. Without a stop the vehicle leaves
    // with what it arrived with.
    const double next_q = stop ? stop->charge_to_kwh : a;
    out.legs.push_back(ev_detail::leg_from_sim(std::move(ids), sim, q, std::move(stop)));
    // The path is moved out last, after the battery walk, the node ids and the positions have been
    // taken from it.
    out.node_paths.push_back(std::move(route->path));
    current = w.node;
    q = next_q;
    // Nothing is left to re-plan after a waypoint without a station or after the plan's last one;
    // the loop condition then decides whether to go on.
    if (!w.station || plan.empty()) continue;

    used_ids.push_back(w.station->id);
    const LatLon here{double(detour.node_lat_deg(current)), double(detour.node_lon_deg(current))};
    // Over the reference's nodes only (it may carry extra coordinates).
    const size_t from = ev_detail::nearest_index(
        reference.osm_node_ids.size(), here.lat_deg, here.lon_deg,
        [&](size_t i) { return reference.coords[i]; });
    const EvReferencePath tail = reference_tail(reference, from);
    // The nearest reference node is the last one, so no edge remains to follow. A plan with just
    // the destination makes the next pass route there directly and then end.
    if (tail.osm_node_ids.size() <= 1) {
      plan = {Waypoint{std::nullopt, 0.0, destination}};
      continue;
    }
    const BatterySim tail_sim = simulate_battery_reference(tail, ev, q, params.min_charge_kwh);
    // The charge after the stop lasts to the end of the reference, so one leg along the tail
    // completes the trip and the remaining waypoints are dropped.
    if (tail_sim.feasible) {
      out.legs.push_back(ev_detail::leg_from_sim(tail.osm_node_ids, tail_sim, q, std::nullopt));
      out.node_paths.emplace_back();
      const std::vector<double> tail_positions = lon_lat_pairs(tail.coords);
      out.coordinates.insert(out.coordinates.end(), tail_positions.begin(), tail_positions.end());
      return;
    }
    // Compared before the count is raised. With a limit of 2, counts 0, 1 and 2 pass, so three
    // re-plans are made and the loop gives up when a fourth is due.
    if (replans > uint64_t(params.max_charge_stops)) {
      LOG_WARN(log_target,
               fmt::format("Reference EV: gave up re-planning after {} re-plans; returning the "
                           "legs planned so far",
                           replans));
      return;
    }
    ++replans;
    // The new plan covers only the tail and replaces the old one whole. Passing `used_ids` keeps
    // every station charged at so far out of it.
    plan = build_charge_plan_reference(detour, profile, placement_steps, tail, params, ev,
                                       stations, destination, used_ids);
  }
}

}  // namespace

EvPlanResult plan_ev_route_from_reference_path(const MappedGraph& graph,
                                               const EvReferencePath& reference,
                                               const RoutingProfile& profile, const EvProfile& ev,
                                               const EvBatteryParams& params,
                                               std::span<const ChargingStation> stations,
                                               uint64_t max_steps, EvPlanCounters* counters) {
  // Must stay in scope until the plan returns, so that its searches are counted.
  const ev_detail::CountersScope counting(counters);
  const RouteGraph detour(graph);
  return ReferencePlanner{detour, reference, profile, ev, params, stations, max_steps}.plan(nullptr);
}

EvPlanResult plan_ev_route_from_reference_path_corridor(
    std::shared_ptr<const CorridorGraph> corridor, const EvReferencePath& reference,
    const RoutingProfile& profile, const EvProfile& ev, const EvBatteryParams& params,
    std::span<const ChargingStation> stations, uint64_t max_steps, EvPlanCounters* counters) {
  const ev_detail::CountersScope counting(counters);
  // Checked first because the next line dereferences the pointer.
  if (!corridor) return RouteFindError::unreachable();
  const RouteGraph detour(*corridor);
  // The planner takes the pointer by value and gives it up only when it builds the result, so the
  // corridor stays alive during the searches even if the caller holds no other reference.
  return ReferencePlanner{detour, reference, profile, ev, params, stations, max_steps}.plan(
      std::move(corridor));
}

}  // namespace velmora_routing
