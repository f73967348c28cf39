// GraphManager: the route through a list of waypoints. With a routing
// manifest a route inside one partition is found on that partition; any
// other is found on the coarse graph and refined on partition graphs merged
// along a corridor around it, or leg by leg, falling back to the coarse
// geometry for whatever cannot be refined.
//
// Every search runs on the handle its own label switch returned, so a
// switch by another request between the two never makes a route read
// another graph than the one it snapped on.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "common/log.h"
#include "common/number_text.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "ostrane/routing/route_refinement.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/geo.h"

namespace ostrane::routing {
namespace {

using velmora_routing::FlagByName;
using velmora_routing::RoutingProfile;
using Clock = std::chrono::steady_clock;

// The cast truncates, so 1.9 ms reads as 1. The steady clock keeps the figure from jumping when
// the wall clock is set.
int64_t whole_ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Applies a toll map: true keys avoided, false keys allowed.
RoutingProfile with_toll_map(RoutingProfile profile, const FlagByName& map, bool normalize_keys) {
  // Each country goes into exactly one list according to its flag; a country absent from the map
  // is in neither.
  std::vector<std::string> avoid;
  std::vector<std::string> allow;
  for (const auto& [country, flag] : map) {
    std::string key = country;
    // Only request maps need this step. The stored defaults were normalized by their setter, so
    // their caller passes false.
    if (normalize_keys) key = velmora_routing::upper_case_full(std::string(velmora_routing::trim_white_space(key)));
    (flag ? avoid : allow).push_back(std::move(key));
  }
  return RoutingProfile::with_toll_overrides(std::move(profile), avoid, allow, false);
}

// The text serves the log line only. EV is tested first, and a car profile counts in meters only
// when it is set to shortest.
const char* cost_unit(const RoutingProfile& profile) {
  if (profile.is_ev()) return "energy (Wh)";
  if (profile.car() != nullptr && profile.car()->shortest()) return "distance (meters)";
  return "time (seconds)";
}

RouteFastOutcome outcome_of(GraphRoute route, GraphHandle graph) {
  RouteFastOutcome out;
  // Assigning through the base reference fills just the GraphRoute part of the outcome and leaves
  // its other members as constructed.
  static_cast<GraphRoute&>(out) = std::move(route);
  out.graph = std::move(graph);
  return out;
}

RouteFastOutcome outcome_of(MergedGraphRoute route, std::shared_ptr<const MergedCorridorGraph> graph) {
  // The path belongs to MergedGraphRoute and would be lost in the cast to the base below, so it is
  // taken out separately.
  std::vector<uint32_t> path = std::move(route.path);
  RouteFastOutcome out = outcome_of(static_cast<GraphRoute&&>(std::move(route)), nullptr);
  // The merged graph is stored beside the path found on it, so it lives as long as the outcome.
  // The plain graph handle stays null for such a route.
  out.merged_corridor = MergedCorridorPath{std::move(graph), std::move(path)};
  return out;
}

// The pairs hold latitude first, then longitude.
std::vector<LatLon> polyline_of(const std::vector<std::pair<double, double>>& coords) {
  std::vector<LatLon> line;
  line.reserve(coords.size());
  for (const auto& [lat, lon] : coords) line.push_back(LatLon{lat, lon});
  return line;
}

// As a set, two partition lists compare equal whatever their order or repeats.
std::set<std::string> id_set(const std::vector<CorridorPartition>& entries) {
  std::set<std::string> ids;
  for (const CorridorPartition& e : entries) ids.insert(e.id);
  return ids;
}

// Adds the great-circle distance of each consecutive pair: gaps of 1000 m and 500 m give 1500.
// Fewer than two points give 0, since the loop starts at the second.
double crow_distance_m(const std::vector<LatLon>& waypoints) {
  double sum = 0;
  for (size_t i = 1; i < waypoints.size(); ++i) {
    sum += velmora_routing::HaversineFrom(waypoints[i - 1].lat, waypoints[i - 1].lon)
               .distance_m(waypoints[i].lat, waypoints[i].lon);
  }
  return sum;
}

}  // namespace

velmora_routing::RoutingProfile apply_ev_spine_objective(velmora_routing::RoutingProfile profile,
                                                         std::optional<int32_t> ev_route_objective) {
  velmora_routing::EvProfile* ev = profile.ev();
  if (!ev_route_objective || ev == nullptr) return profile;
  const float w = ev->time_weight_wh_per_s();
  float changed = w;
  if (*ev_route_objective == 1) {
    changed = std::clamp(w * 0.4f, 1.0f, 3.5f);
  } else if (*ev_route_objective == 0 || *ev_route_objective == 2) {
    changed = std::clamp(w * 3.0f, 14.0f, 42.0f);
  }
  // The tolerance decides only whether the change is logged; the weight is set in either case.
  if (std::fabs(changed - w) > 0.01f) {
    LOG_INFO(graph_log_target, fmt::format("EV spine objective {}: time_weight {:.2f} -> {:.2f}", *ev_route_objective,
                                           double(w), double(changed)));
  }
  ev->set_time_weight_wh_per_s(changed);
  return profile;
}

asio::awaitable<velmora_routing::RoutingProfile> GraphManager::apply_default_toll_overrides(
    velmora_routing::RoutingProfile profile) {
  auto guard = co_await toll_lock_.read();
  // With no defaults stored, the profile goes back without a pass through the toll lists.
  if (toll_avoidance_.empty()) co_return profile;
  // Keys were trimmed and upper-cased when the map was set.
  co_return with_toll_map(std::move(profile), toll_avoidance_, false);
}

// Request keys arrive as the caller wrote them, so they are normalized here. A missing map and an
// empty one both mean no change.
velmora_routing::RoutingProfile GraphManager::apply_request_toll_overrides(
    velmora_routing::RoutingProfile profile, const std::optional<velmora_routing::FlagByName>& toll_overrides) {
  if (!toll_overrides || toll_overrides->empty()) return profile;
  return with_toll_map(std::move(profile), *toll_overrides, true);
}

// Builds the profile in layers: the named profile with the EV configuration, the stored toll
// defaults, the request's own toll map, then the objective. The request map has to follow the
// defaults because it is applied to a profile that already carries them.
asio::awaitable<velmora_routing::RoutingProfile> GraphManager::routing_profile_for(
    const std::string& name, const std::optional<velmora_routing::FlagByName>& toll_overrides,
    std::optional<int32_t> ev_route_objective) {
  // This lock stays held while apply_default_toll_overrides waits for the toll lock, so the order
  // is EV configuration first, toll second. The two setters take one lock each; code that takes
  // both in the opposite order could deadlock.
  auto guard = co_await ev_config_lock_.read();
  RoutingProfile built = RoutingProfile::by_name_with_config(name, ev_config_);
  built = co_await apply_default_toll_overrides(std::move(built));
  built = apply_request_toll_overrides(std::move(built), toll_overrides);
  built = apply_ev_spine_objective(std::move(built), ev_route_objective);
  co_return built;
}

// The handle is held by value, so the graph outlives the search even if another becomes active.
// The profile is only a reference and must stay alive until the awaited call ends. A null handle
// gives an error before any lock is taken.
asio::awaitable<common::Result<GraphRoute>> GraphManager::route_on_graph(GraphHandle graph,
                                                                         std::vector<LatLon> waypoints,
                                                                         const velmora_routing::RoutingProfile& profile,
                                                                         uint64_t max_steps,
                                                                         std::optional<PartitionStitch> stitch) {
  if (!graph) co_return common::Error("No binary graph loaded. Call LoadGraphFile first.");
  // Loads and switches wait for the route, as for every search on the
  // active graph; the route itself reads the graph its switch returned.
  auto guard = co_await graph_lock_.read();
  co_return route_waypoints_on_graph(*graph, waypoints, profile, max_steps, stitch);
}

// Tries the most detailed and cheapest options first: one local partition, then a coarse route
// that guides the tight, expanded and wide corridors, then leg by leg. The first stage to yield a
// route returns it. Once a coarse route exists, it is the answer when there is no manifest or no
// partition to refine on.
asio::awaitable<common::Result<RouteFastOutcome>> GraphManager::calculate_route_fast_outcome(
    std::vector<LatLon> waypoints, std::string profile_name, std::optional<velmora_routing::FlagByName> toll_overrides,
    uint64_t max_steps, std::optional<int32_t> ev_route_objective, const std::atomic<bool>* stop) {
  if (waypoints.size() < 2) co_return common::Error("At least 2 waypoints required for route calculation");

  RoutingProfile stoppable = co_await routing_profile_for(profile_name, toll_overrides, ev_route_objective);
  // The profile carries the flag into every search below, including those of the refinement
  // helpers, so the pointer must stay valid until this task ends.
  stoppable.set_stop_flag(stop);
  const RoutingProfile& profile = stoppable;
  LOG_INFO(graph_log_target, "Route calculation using profile '" + profile.name() + "' (" + cost_unit(profile) + ")");
  LOG_DEBUG(graph_log_target,
            fmt::format("Route search: max_steps={}, crow {:.0f} m", max_steps, crow_distance_m(waypoints)));

  // A route inside one partition is found there alone.
  std::optional<std::string> local_id;
  if (std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest()) {
    if (const routing_store::PartitionMeta* holder = first_partition_holding(loaded->manifest, waypoints)) {
      // The id is copied because holder points into the manifest, and this reference to the
      // manifest is dropped when the if ends.
      local_id = holder->id;
    }
  }
  if (local_id) {
    // Nothing in this block ends the request. A failed switch, a failed search or a route of fewer
    // than two points all go on to the coarse graph.
    common::Result<GraphHandle> switched = co_await switch_active_graph_label(*local_id);
    if (switched) {
      common::Result<GraphRoute> local = co_await route_on_graph(*switched, waypoints, profile, max_steps, std::nullopt);
      if (!local) {
        LOG_WARN(graph_log_target, "Local partition '" + *local_id + "' route failed (" + local.error().what() +
                                       "); using coarse");
      } else if (local->coords.size() < 2) {
        LOG_WARN(graph_log_target, "Local partition '" + *local_id + "' produced too few coordinates; using coarse");
      } else {
        LOG_INFO(graph_log_target, fmt::format("Route on single local partition '{}' ({} pts) — skipping coarse pipeline",
                                               *local_id, local->coords.size()));
        co_return outcome_of(std::move(local).value(), std::move(switched).value());
      }
    }
  }

  // The coarse route.
  common::Result<GraphHandle> coarse_graph = co_await switch_active_graph_label(std::string(coarse_label));
  // From here a failure is final, because the later stages need the coarse line to know which
  // partitions to merge.
  if (!coarse_graph) co_return std::move(coarse_graph).error();
  common::Result<GraphRoute> coarse_found =
      co_await route_on_graph(*coarse_graph, waypoints, profile, max_steps, std::nullopt);
  if (!coarse_found) co_return std::move(coarse_found).error();
  const GraphRoute coarse = std::move(coarse_found).value();
  const GraphHandle coarse_handle = *coarse_graph;
  // A line of fewer than two points gives no corridor to follow, so the coarse route is returned
  // as it is.
  if (coarse.coords.size() < 2) co_return outcome_of(coarse, coarse_handle);
  const double length_m = coarse.distance_m;
  const std::vector<LatLon> coarse_line = polyline_of(coarse.coords);

  // Tight corridor.
  const double tight_km = tight_corridor_buffer_km(length_m);
  std::vector<CorridorPartition> candidates;
  {
    // The manifest is fetched anew before each corridor lookup and released at the end of the
    // block, so it is not held during the merge and search. If it has gone by now, the coarse
    // route stands.
    std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
    if (!loaded) co_return outcome_of(coarse, coarse_handle);
    candidates = corridor_partitions_for_polyline_bbox(loaded->manifest, loaded->dir, coarse_line, tight_km);
  }
  {
    // There are three results: an error ends the request, an empty optional means this corridor
    // gave no route and the next stage runs, and a value is the final route.
    auto tight = co_await try_route_on_merged_partitions(candidates, waypoints, profile, "Tight merged corridor",
                                                         max_steps);
    if (!tight) co_return std::move(tight).error();
    if (tight->has_value()) {
      MergedCorridorRoute found = std::move(**tight);
      // The merged graph moves into shared ownership because the outcome must keep it beyond this
      // call.
      co_return outcome_of(std::move(found.route), std::make_shared<const MergedCorridorGraph>(std::move(found.graph)));
    }
  }

  // Expanded corridor.
  const double expanded_km = expanded_corridor_buffer_km(tight_km);
  if (expanded_buffer_worth_trying(tight_km, expanded_km)) {
    std::vector<CorridorPartition> expanded;
    {
      std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
      if (!loaded) co_return outcome_of(coarse, coarse_handle);
      expanded = corridor_partitions_for_polyline_bbox(loaded->manifest, loaded->dir, coarse_line, expanded_km);
    }
    // The same set of partitions would only repeat the tight attempt, so the merge and the search
    // are skipped.
    if (id_set(expanded) != id_set(candidates)) {
      auto wider = co_await try_route_on_merged_partitions(expanded, waypoints, profile, "Expanded merged corridor",
                                                           max_steps);
      if (!wider) co_return std::move(wider).error();
      if (wider->has_value()) {
        MergedCorridorRoute found = std::move(**wider);
        co_return outcome_of(std::move(found.route),
                             std::make_shared<const MergedCorridorGraph>(std::move(found.graph)));
      }
    }
    // The longer list serves the per-leg stage, giving each leg more partitions to choose from.
    // With 4 tight and 7 expanded the 7 are kept; with 4 and 4 the tight list stays, even if the
    // ids differ.
    if (expanded.size() > candidates.size()) candidates = std::move(expanded);
  }

  // Wide buffers: every one is tried and the cheapest route wins; on equal
  // cost the smaller buffer's.
  const std::vector<double> wide = wide_corridor_buffers_km(length_m);
  std::optional<MergedGraphRoute> best;
  std::shared_ptr<const MergedCorridorGraph> best_graph;
  // Starting at infinity lets the first route with a finite cost win. The cost, the route and its
  // graph must change together, or the outcome would pair a path with the wrong graph.
  double best_cost = std::numeric_limits<double>::infinity();
  std::optional<std::string> last_wide_failure;
  // This branch only logs. The loop below then has nothing to do, and control passes on to the
  // per-leg stage.
  if (wide.empty()) {
    LOG_INFO(graph_log_target,
             fmt::format("Route {:.1f} km: skipping wide merged-corridor buffers (<= {:.0f} km); per-leg refinement if "
                         "merged fails; buffer hint {:.1f} km",
                         length_m / 1000.0, 100.0, tight_km));
  }
  for (const double buffer_km : wide) {
    std::vector<CorridorPartition> entries;
    {
      std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
      if (!loaded) co_return outcome_of(coarse, coarse_handle);
      entries = corridor_partitions_for_polyline_bbox(loaded->manifest, loaded->dir, coarse_line, buffer_km);
    }
    if (entries.empty()) continue;
    // A corridor over the cap is skipped before any merging is done; routes already found with
    // other buffers still count.
    if (entries.size() > wide_buffer_partition_cap) {
      LOG_INFO(graph_log_target, "Wide merge buffer " + common::shortest_fixed_text(buffer_km) +
                                     " km: " + std::to_string(entries.size()) + " shards exceeds cap " +
                                     std::to_string(wide_buffer_partition_cap) + "; skipping");
      continue;
    }
    // The count is taken now because entries is moved into the merge two lines down.
    const size_t parts = entries.size();
    const Clock::time_point merge_start = Clock::now();
    common::Result<std::optional<MergedCorridorGraph>> built = co_await build_merged_corridor_graph(std::move(entries));
    // An error from the merge ends the whole request, while an empty optional only skips this
    // buffer.
    if (!built) co_return std::move(built).error();
    if (!built->has_value()) continue;
    const int64_t merge_ms = whole_ms_since(merge_start);
    // Shared ownership lets best_graph keep the winner after the iteration; the graph of a losing
    // buffer is freed when its turn ends.
    auto graph = std::make_shared<const MergedCorridorGraph>(std::move(**built));
    const size_t edges = graph->edge_count();
    const Clock::time_point route_start = Clock::now();
    // This search runs without graph_lock_ and without suspending, since the merged graph was
    // built for this request and is not the active graph.
    common::Result<MergedGraphRoute> route = calculate_route_on_merged_graph(*graph, waypoints, profile, max_steps);
    const int64_t route_ms = whole_ms_since(route_start);
    const std::string figures = fmt::format("parts={} nodes={} edges={} merge_ms={} route_ms={}", parts,
                                            graph->node_count(), edges, merge_ms, route_ms);
    if (!route) {
      // Only the latest failure is kept. It is logged later, and only when no wide buffer gave a
      // route and there are partitions left to try.
      last_wide_failure =
          "buffer_km=" + common::shortest_fixed_text(buffer_km) + " " + figures + " err=" + route.error().what();
      continue;
    }
    // The cost is copied first because the route may be moved into best before the log line needs
    // it.
    const double cost = route->cost;
    if (cost < best_cost) {
      best_cost = cost;
      best = std::move(route).value();
      best_graph = graph;
    }
    LOG_INFO(graph_log_target,
             fmt::format("Merged corridor route succeeded: buffer_km={}, parts={}, nodes={}, edges={}, merge_ms={}, "
                         "route_ms={}, cost={:.1f}",
                         common::shortest_fixed_text(buffer_km), parts, graph->node_count(), edges, merge_ms, route_ms,
                         cost));
  }
  if (best) {
    LOG_INFO(graph_log_target, fmt::format("Using best merged corridor route across buffers (cost={:.1f})", best_cost));
    co_return outcome_of(std::move(*best), std::move(best_graph));
  }

  LOG_INFO(graph_log_target, "Per-leg refinement: partition_candidates=" + std::to_string(candidates.size()) +
                                 " (tight/expanded selection)");
  // Without candidate partitions each leg could only be searched on the coarse graph again, so the
  // coarse route is used directly.
  if (candidates.empty()) {
    LOG_INFO(graph_log_target, "No corridor partitions; using coarse geometry");
    co_return outcome_of(coarse, coarse_handle);
  }
  if (last_wide_failure) {
    LOG_WARN(graph_log_target, "Merged corridor (wide buffers) did not yield a route (" + *last_wide_failure +
                                   "); trying per-leg partition fallback");
  }
  common::Result<GraphRoute> refined = co_await refine_per_leg(waypoints, coarse, candidates, profile, max_steps);
  if (!refined) co_return std::move(refined).error();
  // Too few nodes means that no usable legs were joined; the coarse route is still at hand and
  // replaces the result.
  if (refined->node_ids.size() < 2) {
    LOG_INFO(graph_log_target, "Per-leg refinement produced too few nodes; using coarse geometry (" +
                                   std::to_string(candidates.size()) + " corridor partitions)");
    co_return outcome_of(coarse, coarse_handle);
  }
  // The graph is null because the legs may come from different partitions, so no single graph fits
  // the joined route.
  co_return outcome_of(std::move(refined).value(), nullptr);
}

// Searches the same points on each label in turn and keeps the cheapest route. Costs of 50, 40 and
// 40 return the second. An empty result means that no label gave a route, or that there were none
// to try. last_error may be null; otherwise it holds the latest failure, and stays set even if
// another label succeeded.
asio::awaitable<std::optional<GraphRoute>> GraphManager::cheapest_route_over_labels(
    std::vector<std::string> labels, const std::vector<LatLon>& points, const velmora_routing::RoutingProfile& profile,
    uint64_t max_steps, std::optional<PartitionStitch> stitch, std::optional<std::string>* last_error) {
  std::optional<GraphRoute> best;
  double best_cost = std::numeric_limits<double>::infinity();
  for (const std::string& label : labels) {
    common::Result<GraphHandle> switched = co_await switch_active_graph_label(label);
    // A label that cannot be switched to costs only its own attempt; the remaining labels are
    // still tried.
    if (!switched) {
      if (last_error != nullptr) *last_error = switched.error().what();
      continue;
    }
    common::Result<GraphRoute> route = co_await route_on_graph(*switched, points, profile, max_steps, stitch);
    if (!route) {
      if (last_error != nullptr) *last_error = route.error().what();
      continue;
    }
    // Strictly cheaper: on equal cost the earlier label keeps the leg.
    if (route->cost < best_cost) {
      best_cost = route->cost;
      best = std::move(route).value();
    }
  }
  co_return best;
}

// Cuts the coarse line at anchors and routes each leg on its candidate partitions, then on the
// coarse graph, whose leg is itself split by refine_sub_legs. The legs run in order because each
// takes its stitch from the one before.
asio::awaitable<common::Result<GraphRoute>> GraphManager::refine_per_leg(
    const std::vector<LatLon>& waypoints, const GraphRoute& coarse, const std::vector<CorridorPartition>& candidates,
    const velmora_routing::RoutingProfile& profile, uint64_t max_steps) {
  const std::vector<LatLon> anchors =
      route_anchors(waypoints.front(), coarse.coords, waypoints.back(), leg_anchor_spacing_m);
  GraphRoute joined;
  std::optional<PartitionStitch> stitch;
  // Writing k + 1 on the left avoids the unsigned wrap of size() - 1 on an empty list. Three
  // anchors give two legs; fewer than two give an empty route, which the caller replaces with the
  // coarse one.
  for (size_t k = 0; k + 1 < anchors.size(); ++k) {
    const LatLon a = anchors[k];
    const LatLon b = anchors[k + 1];
    const std::vector<LatLon> leg_points{a, b};
    std::optional<std::string> fine_error;
    std::optional<GraphRoute> leg_route = co_await cheapest_route_over_labels(
        leg_candidate_ids(candidates, a, b), leg_points, profile, max_steps, stitch, &fine_error);
    if (!leg_route) {
      common::Result<GraphHandle> coarse_graph = co_await switch_active_graph_label(std::string(coarse_label));
      if (!coarse_graph) co_return std::move(coarse_graph).error();
      common::Result<GraphRoute> coarse_leg =
          co_await route_on_graph(*coarse_graph, leg_points, profile, max_steps, stitch);
      // With neither a partition nor the coarse graph able to join the two anchors, the whole
      // refinement fails. The text carries both causes; the fine one is absent when no label was
      // tried.
      if (!coarse_leg) {
        std::string text = "Failed refined leg (" + debug_position_text(a) + " -> " + debug_position_text(b) + "); ";
        if (fine_error) text += "fine_err=" + *fine_error + ", ";
        text += "coarse_err=" + std::string(coarse_leg.error().what());
        co_return common::Error(std::move(text));
      }
      // A leg of two points or fewer has no inner points to split at, so it is taken as it is.
      if (coarse_leg->coords.size() <= 2) {
        leg_route = std::move(coarse_leg).value();
      } else {
        common::Result<GraphRoute> sub = co_await refine_sub_legs(a, b, *coarse_leg, candidates, profile, max_steps, stitch);
        if (!sub) co_return std::move(sub).error();
        // A sub-route of fewer than two nodes is no use as a leg, so the coarse leg that it was
        // meant to refine takes its place.
        leg_route = sub->node_ids.size() < 2 ? std::move(coarse_leg).value() : std::move(sub).value();
      }
    }
    append_route_piece(joined, *leg_route);
    // Taken from the leg just joined and passed to every search of the next one. The first leg
    // runs without a stitch.
    stitch = stitch_after(*leg_route);
  }
  co_return joined;
}

// Does for one coarse leg what refine_per_leg does for the route, but with its own anchor spacing
// and no further splitting. The stitch is a copy, first that of the preceding leg and then updated
// per piece; the caller works out its own from the joined result.
asio::awaitable<common::Result<GraphRoute>> GraphManager::refine_sub_legs(
    LatLon a, LatLon b, const GraphRoute& coarse_leg, const std::vector<CorridorPartition>& candidates,
    const velmora_routing::RoutingProfile& profile, uint64_t max_steps, std::optional<PartitionStitch> stitch) {
  const std::vector<LatLon> anchors = route_anchors(a, coarse_leg.coords, b, sub_leg_anchor_spacing_m);
  GraphRoute joined;
  for (size_t k = 0; k + 1 < anchors.size(); ++k) {
    const LatLon c = anchors[k];
    const LatLon d = anchors[k + 1];
    const std::vector<LatLon> sub_points{c, d};
    // The null pointer drops the partition errors, so a failure here reports only the coarse
    // graph's error.
    std::optional<GraphRoute> chosen = co_await cheapest_route_over_labels(
        sub_leg_candidate_ids(candidates, c, d), sub_points, profile, max_steps, stitch, nullptr);
    if (!chosen) {
      common::Result<GraphHandle> coarse_graph = co_await switch_active_graph_label(std::string(coarse_label));
      if (!coarse_graph) co_return std::move(coarse_graph).error();
      common::Result<GraphRoute> route = co_await route_on_graph(*coarse_graph, sub_points, profile, max_steps, stitch);
      // There is no finer step left to try, so one piece that fails on the coarse graph too fails
      // the whole leg and, through the caller, the route.
      if (!route) co_return std::move(route).error();
      chosen = std::move(route).value();
    }
    append_route_piece(joined, *chosen);
    stitch = stitch_after(*chosen);
  }
  co_return joined;
}

// Leaving out the toll overrides skips only the request's map. The stored defaults still apply,
// because routing_profile_for adds them to every profile it builds.
asio::awaitable<common::Result<RouteFastOutcome>> GraphManager::calculate_route_by_coordinates(
    std::vector<LatLon> waypoints, std::string profile, uint64_t max_steps, const std::atomic<bool>* stop) {
  auto outcome = co_await calculate_route_fast_outcome(std::move(waypoints), std::move(profile), std::nullopt,
                                                       max_steps, std::nullopt, stop);
  co_return outcome;
}

}  // namespace ostrane::routing
