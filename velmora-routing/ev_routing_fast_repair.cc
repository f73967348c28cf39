// The EV planner between two nodes of a mapped graph: the full route, its
// charge plan, and the leg loop that recomputes every leg on the road graph
// and repairs legs that still run short.
#include "velmora-routing/ev_routing_fast.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"
#include "velmora-routing/ev_routing_fast_internal.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/route_graph.h"

namespace velmora_routing {

namespace {

using ev_detail::log_target;

// Attempts at finding a replacement station for one leg.
constexpr int replacement_attempts = 5;

// The state of one plan_ev_route call: inputs bound once, the plan being
// driven, and the legs emitted so far.
class LegLoop {
 public:
  // The graph, profile, vehicle data, parameters and stations are only referred to, so they must
  // outlive the loop; the full route and the plan are taken over by move.
  LegLoop(const MappedGraph& graph, NodeIdx start, const RoutingProfile& profile,
          const EvProfile& ev, const EvBatteryParams& params,
          std::span<const ChargingStation> stations, uint64_t max_steps,
          std::vector<NodeIdx> full_route, std::vector<Waypoint> plan)
      : graph_(graph), profile_(profile), ev_(ev), params_(params), stations_(stations),
        max_steps_(max_steps), full_route_(std::move(full_route)), plan_(std::move(plan)),
        current_(start), q_(params.initial_charge_kwh) {}

  // Takes the front waypoint on each pass and routes to it from where the last leg ended. A pass
  // that does not break either drops that waypoint or, after a replacement station, swaps in a new
  // plan. Replacements are capped, so the loop ends. The collected legs are moved out at the end,
  // so call this once per object.
  EvRouteFastResult run() {
    while (!plan_.empty()) {
      // A copy, not a reference: finish_leg erases the front element before it reads w.node, and a
      // reference would then name the wrong waypoint or none.
      const Waypoint w = plan_.front();
      RouteSearchResult route = search(current_, w.node);
      // A leg without a route ends the loop. The legs emitted before it are still returned, and
      // the failure itself goes only to the log.
      if (!route.ok()) {
        LOG_WARN(log_target, fmt::format("Cannot route {} -> {}: {}", current_, w.node,
                                         route.error().text()));
        break;
      }
      const BatterySim sim = simulate(route->path, q_);
      if (sim.feasible) {
        emit_normal_leg(w, std::move(route->path), sim);
      } else {
        repair(w, std::move(route->path), sim);
      }
    }
    // Legs and node paths are appended in pairs, so leg_node_paths[i] belongs to the i-th leg.
    EvRouteFastResult result;
    result.route = EvRouteResult::from_legs(std::move(legs_));
    result.leg_node_paths = std::move(node_paths_);
    return result;
  }

 private:
  RouteSearchResult search(NodeIdx from, NodeIdx to) const {
    return ev_detail::route_search(graph_, from, to, profile_, max_steps_);
  }
  BatterySim simulate(std::span<const NodeIdx> path, double initial_kwh) const {
    return simulate_battery(graph_, path, ev_, initial_kwh, params_.min_charge_kwh);
  }

  // Emits the leg to `w` over `path` and moves on to the next waypoint.
  void emit_normal_leg(const Waypoint& w, std::vector<NodeIdx> path, const BatterySim& sim) {
    const double a = sim.last_soc_kwh();
    std::optional<LegChargeStop> stop;
    // A waypoint without a station, such as the destination set in replan_remainder, gets no
    // charge stop, and the battery then carries on with the arrival charge.
    if (w.station) {
      stop = ev_detail::planned_stop(w, a, params_);
      LOG_INFO(log_target,
               fmt::format("  Leg: {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}, charge to "
                           "{:.1f} (+{:.1f}, {:.0f} min) at {}",
                           sim.total_length_m / 1000.0, sim.total_energy_wh / 1000.0, q_, a,
                           stop->charge_to_kwh, stop->energy_added_kwh, stop->charge_time_min,
                           stop->station_name));
    } else {
      LOG_INFO(log_target,
               fmt::format("  Leg (final): {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}",
                           sim.total_length_m / 1000.0, sim.total_energy_wh / 1000.0, q_, a));
    }
    finish_leg(w, std::move(path), sim, std::move(stop));
  }

  // Appends the leg, drops `w` from the plan and continues from its node.
  void finish_leg(const Waypoint& w, std::vector<NodeIdx> path, const BatterySim& sim,
                  std::optional<LegChargeStop> stop) {
    // Read before `stop` is moved into the leg below. With a stop the next leg departs at its
    // charge_to_kwh, otherwise with what was left on arrival.
    const double next_q = stop ? stop->charge_to_kwh : sim.last_soc_kwh();
    // The leg records q_ as its departure charge and the ids are read from `path`, so this comes
    // before q_ is updated and before `path` is moved away.
    legs_.push_back(ev_detail::leg_from_sim(path_osm_ids(graph_, path), sim, q_, std::move(stop)));
    node_paths_.push_back(std::move(path));
    plan_.erase(plan_.begin());
    current_ = w.node;
    q_ = next_q;
  }

  // Tries the fix that keeps the route first: more charge at the previous stop. Only if that fails
  // does it look for another station, which replaces the rest of the plan.
  void repair(const Waypoint& w, std::vector<NodeIdx> path, const BatterySim& sim) {
    const double a = sim.last_soc_kwh();
    // With a minimum of 10 kWh and an arrival at 7 kWh, the leg is 3 kWh short.
    const double short_kwh = params_.min_charge_kwh - a;
    LOG_WARN(log_target,
             fmt::format("  Leg {} -> {}: infeasible (battery {:.1f} -> {:.1f} kWh, short "
                         "{:.1f} kWh)",
                         current_, w.node, q_, a, short_kwh));
    // `path` is moved from only when the top-up succeeds, so after a failure it is still whole for
    // the replacement and for the fallback below.
    if (try_top_up(w, path, short_kwh)) return;
    if (try_replacement(w, path, sim)) return;
    // Giving up still moves on to the next waypoint; without that the same
    // leg would be tried again for ever.
    LOG_WARN(log_target, "    All fixes failed; emitting infeasible leg");
    // The infeasible leg keeps its planned stop, so the following leg starts from that stop's
    // charge level as usual.
    std::optional<LegChargeStop> stop;
    if (w.station) stop = ev_detail::planned_stop(w, a, params_);
    finish_leg(w, std::move(path), sim, std::move(stop));
  }

  // Charges `short_kwh` more at the previous stop when the battery has room
  // and that makes the leg feasible; emits the leg then.
  bool try_top_up(const Waypoint& w, std::vector<NodeIdx>& path, double short_kwh) {
    // Only the stop at the end of the last emitted leg can be raised. The first leg has none, and
    // neither has a leg that ended without charging.
    if (legs_.empty() || !legs_.back().charge_stop) return false;
    // Points into legs_.back(), so it must not be used after finish_leg, whose push_back may
    // reallocate the vector.
    LegChargeStop& prev = *legs_.back().charge_stop;
    // For a 60 kWh battery charged to 50, the room is 10 kWh, enough for a shortfall of 3. An
    // exact fit passes, and the negated test also refuses a NaN.
    if (!(params_.battery_capacity_kwh - prev.charge_to_kwh >= short_kwh)) return false;
    const double old_to_kwh = prev.charge_to_kwh;
    // 3 kWh at 50 kW adds 3 / 50 * 60 = 3.6 minutes.
    const double added_min = short_kwh / double(prev.charge_power_kw) * 60.0;
    prev.charge_to_kwh += short_kwh;
    prev.energy_added_kwh += short_kwh;
    prev.charge_time_min += added_min;
    // q_ equals the charge with which the previous stop was left, so it must rise and fall
    // together with prev.charge_to_kwh.
    q_ += short_kwh;
    const BatterySim sim = simulate(path, q_);
    if (!sim.feasible) {
      LOG_WARN(log_target, "    Fix: still infeasible after top-up; will try earlier stop");
      // Takes back all four changes, so that the search for a replacement starts from the charge
      // the previous stop was planned with.
      prev.charge_to_kwh -= short_kwh;
      prev.energy_added_kwh -= short_kwh;
      prev.charge_time_min -= added_min;
      q_ -= short_kwh;
      return false;
    }
    LOG_INFO(log_target,
             fmt::format("    Fix: charge {:.1f} kWh more at {} (was {:.1f}, now {:.1f}, +{:.0f} "
                         "min)",
                         short_kwh, prev.station_name, old_to_kwh, prev.charge_to_kwh, added_min));
    // The fixed leg: the same route simulated from the raised charge.
    const double a = sim.last_soc_kwh();
    std::optional<LegChargeStop> stop;
    if (w.station) {
      stop = ev_detail::planned_stop(w, a, params_);
      LOG_INFO(log_target,
               fmt::format("  Leg (fixed): {:.1f} km, {:.1f} kWh, battery {:.1f} -> {:.1f}, "
                           "charge to {:.1f} at {}",
                           sim.total_length_m / 1000.0, sim.total_energy_wh / 1000.0, q_, a,
                           stop->charge_to_kwh, stop->station_name));
    } else {
      LOG_INFO(log_target,
               fmt::format("  Leg (fixed, final): {:.1f} km, battery {:.1f} -> {:.1f}",
                           sim.total_length_m / 1000.0, q_, a));
    }
    finish_leg(w, std::move(path), sim, std::move(stop));
    return true;
  }

  // Charges at another station before this leg runs short, then re-plans
  // the rest of the full route from there. Counted over the whole plan.
  bool try_replacement(const Waypoint& w, std::span<const NodeIdx> path, const BatterySim& sim) {
    // Counted before the limit is tested, so calls that find no station use up the allowance too.
    // With max_charge_stops at 3, the fourth call returns false. This also keeps run() finite,
    // since each success installs a fresh plan.
    ++replacements_;
    if (replacements_ > params_.max_charge_stops) return false;
    // Stations already charged at and the one this leg was heading for are ruled out, so a
    // replacement cannot lead back to them.
    std::vector<int64_t> excluded;
    for (const RouteLeg& leg : legs_) {
      if (leg.charge_stop) excluded.push_back(leg.charge_stop->station_id);
    }
    if (w.station) excluded.push_back(w.station->id);
    for (int attempt = 0; attempt < replacement_attempts; ++attempt) {
      const std::optional<ChargePoint> point = find_best_charge_point(
          graph_, path, sim, params_, ev_, profile_, stations_, excluded, max_steps_);
      if (!point) return false;
      const ChargingStation& station = *point->station;
      // Excluded before it is checked, so a candidate that fails to snap, route or be reached is
      // not offered again on the next attempt.
      excluded.push_back(station.id);
      const std::optional<NodeSnap> snap = ev_detail::snap_station_mapped(graph_, station);
      if (!snap) continue;
      // The candidate is judged on its own route from current_, not on the part of `path` leading
      // towards it, because the detour to the station costs energy as well.
      RouteSearchResult route = search(current_, snap->node);
      if (!route.ok()) continue;
      const BatterySim to_station = simulate(route->path, q_);
      if (!to_station.feasible) {
        LOG_WARN(log_target,
                 fmt::format("    Candidate {} (#{}) not reachable, trying earlier...",
                             ev_detail::display_name(station), station.id));
        continue;
      }
      // This sets current_ and q_ to the station and its charge, which replan_remainder then
      // simulates from, so the order matters. `w` is not erased here, as the whole plan is about
      // to be replaced.
      emit_replacement_leg(station, *snap, std::move(route->path), to_station);
      replan_remainder(snap->node);
      return true;
    }
    return false;
  }

  void emit_replacement_leg(const ChargingStation& station, NodeSnap snap,
                            std::vector<NodeIdx> path, const BatterySim& sim) {
    const double a2 = sim.last_soc_kwh();
    const double power_kw = ev_detail::charging_power_kw(station, params_);
    // Never below the arrival charge: with a target of 48 kWh, arriving at 12 adds 36, while
    // arriving at 50 stays at 50 and adds nothing.
    const double charge_to_kwh = std::fmax(params_.charge_target_kwh, a2);
    const double added_kwh = std::fmax(charge_to_kwh - a2, 0.0);
    const double minutes = ev_detail::charge_time_min(added_kwh, power_kw);
    const std::string name = ev_detail::display_name(station);
    LOG_INFO(log_target,
             fmt::format("    Replaced with {} (#{}, snap {:.0f}m), {:.1f} km, battery {:.1f} -> "
                         "{:.1f}, charge to {:.1f} (+{:.1f}, {:.0f} min)",
                         name, station.id, snap.distance_m, sim.total_length_m / 1000.0, q_, a2,
                         charge_to_kwh, added_kwh, minutes));
    LegChargeStop stop{name, station.id, added_kwh, minutes, charge_to_kwh, float(power_kw)};
    legs_.push_back(ev_detail::leg_from_sim(path_osm_ids(graph_, path), sim, q_, std::move(stop)));
    node_paths_.push_back(std::move(path));
    current_ = snap.node;
    q_ = charge_to_kwh;
  }

  // The plan from the full route's node nearest to `node` to its end.
  void replan_remainder(NodeIdx node) {
    const size_t from = ev_detail::nearest_index(
        full_route_.size(), double(graph_.node_lat_deg(node)), double(graph_.node_lon_deg(node)),
        [&](size_t i) {
          const NodeIdx n = full_route_[i];
          return LatLon{double(graph_.node_lat_deg(n)), double(graph_.node_lon_deg(n))};
        });
    const std::span<const NodeIdx> tail = std::span<const NodeIdx>(full_route_).subspan(from);
    const NodeIdx destination = full_route_.back();
    const BatterySim sim = simulate(tail, q_);
    if (sim.feasible) {
      LOG_INFO(log_target,
               fmt::format("    Remainder on original path feasible ({:.1f} km), no more stops",
                           sim.total_length_m / 1000.0));
      // One stationless waypoint replaces all that was left, so earlier planned stops are dropped
      // and run() heads straight for the destination.
      plan_ = {Waypoint{std::nullopt, 0.0, destination}};
      return;
    }
    plan_ = build_charge_plan(graph_, tail, params_, ev_, profile_, stations_, destination,
                              max_steps_);
    LOG_INFO(log_target, fmt::format("    Replanned remainder: {} waypoints from original path tail",
                                     plan_.size()));
  }

  const MappedGraph& graph_;
  const RoutingProfile& profile_;
  const EvProfile& ev_;
  const EvBatteryParams& params_;
  const std::span<const ChargingStation> stations_;
  const uint64_t max_steps_;
  // Kept whole and unchanged, since every replanning picks its tail from the complete route.
  const std::vector<NodeIdx> full_route_;

  std::vector<Waypoint> plan_;
  NodeIdx current_;
  double q_;  // the running charge
  // Calls of try_replacement so far, including those that failed.
  uint64_t replacements_ = 0;
  std::vector<RouteLeg> legs_;
  std::vector<std::vector<NodeIdx>> node_paths_;
};

}  // namespace

// Searches the full route and drives it once in simulation. If the initial charge suffices, the
// result is a single leg without a stop; otherwise a charge plan is built and LegLoop works
// through it leg by leg.
EvPlanResult plan_ev_route(const MappedGraph& graph, NodeIdx start, NodeIdx destination,
                           const RoutingProfile& profile, const EvProfile& ev,
                           const EvBatteryParams& params, std::span<const ChargingStation> stations,
                           uint64_t max_steps, EvPlanCounters* counters) {
  // Named so that it lives until the function returns, through the loop's searches too; an unnamed
  // temporary would end on this line.
  const ev_detail::CountersScope counting(counters);
  LOG_INFO(log_target,
           fmt::format("EV routing: start={}, end={}, battery={:.1f}/{:.1f} kWh, min={:.1f} kWh",
                       start, destination, params.initial_charge_kwh, params.battery_capacity_kwh,
                       params.min_charge_kwh));
  RouteSearchResult full = ev_detail::route_search(graph, start, destination, profile, max_steps);
  // Only a failure of this first search is returned as an error; a later leg that cannot be routed
  // shortens the result instead.
  if (!full.ok()) return std::move(full).error();
  LOG_INFO(log_target, fmt::format("  Full route: {} nodes, cost={:.1f}, explored={}",
                                   full->path.size(), full->cost, full->explored));
  const BatterySim sim = simulate_battery(graph, full->path, ev, params.initial_charge_kwh,
                                          params.min_charge_kwh);
  LOG_INFO(log_target,
           fmt::format("  Battery: {:.1f} km, {:.1f} kWh used, final={:.1f} kWh, feasible={}",
                       sim.total_length_m / 1000.0, sim.total_energy_wh / 1000.0,
                       sim.last_soc_kwh(), sim.feasible));
  if (sim.feasible) {
    EvRouteFastResult result;
    std::vector<RouteLeg> legs;
    // The ids are read from full->path here, before it is moved into the result below.
    legs.push_back(ev_detail::leg_from_sim(path_osm_ids(graph, full->path), sim,
                                           params.initial_charge_kwh, std::nullopt));
    result.route = EvRouteResult::from_legs(std::move(legs));
    result.leg_node_paths.push_back(std::move(full->path));
    return result;
  }
  std::vector<Waypoint> plan = build_charge_plan(graph, full->path, params, ev, profile, stations,
                                                 destination, max_steps);
  LOG_INFO(log_target,
           fmt::format("  Plan: {} waypoints (including destination)", plan.size()));
  // The full route is handed over only now, because build_charge_plan above still reads it.
  LegLoop loop(graph, start, profile, ev, params, stations, max_steps, std::move(full->path),
               std::move(plan));
  return loop.run();
}

}  // namespace velmora_routing
