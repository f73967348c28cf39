// FastRouteHandler: the route through a list of waypoints in its phases
// (choose the graphs, try the local partition, try merged corridors, refine
// per leg, assemble the outcome), and the merged-corridor routes they use.
//
// Every search runs on the handle its own label switch returned, so a
// switch by another request between the two never makes a route read
// another graph than the one it snapped on.
#include "ostrane/routing/fast_route_handler.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/number_text.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "ostrane/routing/route_refinement.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/geo.h"

namespace ostrane::routing {
namespace {

using velmora_routing::RoutingProfile;
using Clock = std::chrono::steady_clock;

// The steady clock keeps the figure free of wall-clock changes, and the cast drops the fraction:
// 1.9 ms is reported as 1.
int64_t whole_ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The EV test comes first, so an EV profile reads as energy whatever else it holds. `car()` can be
// null and is tested before use; whatever matches neither test is labelled as time.
const char* cost_unit(const RoutingProfile& profile) {
  if (profile.is_ev()) return "energy (Wh)";
  if (profile.car() != nullptr && profile.car()->shortest()) return "distance (meters)";
  return "time (seconds)";
}

// Assigning through the base reference moves just the GraphRoute part. Members that only
// RouteFastOutcome has, such as `merged_corridor`, keep their defaults, and the graph is then set
// separately.
RouteFastOutcome outcome_of(GraphRoute route, GraphHandle graph) {
  RouteFastOutcome out;
  static_cast<GraphRoute&>(out) = std::move(route);
  out.graph = std::move(graph);
  return out;
}

// The path is taken out first because the cast below passes on only the GraphRoute base, which
// would drop it. The path indexes nodes of the merged graph, so the two travel together in
// `merged_corridor`, while `graph` stays null.
RouteFastOutcome outcome_of(MergedGraphRoute route, std::shared_ptr<const MergedCorridorGraph> graph) {
  std::vector<uint32_t> path = std::move(route.path);
  RouteFastOutcome out = outcome_of(static_cast<GraphRoute&&>(std::move(route)), nullptr);
  out.merged_corridor = MergedCorridorPath{std::move(graph), std::move(path)};
  return out;
}

std::vector<LatLon> polyline_of(const std::vector<std::pair<double, double>>& coords) {
  std::vector<LatLon> line;
  line.reserve(coords.size());
  for (const auto& [lat, lon] : coords) line.push_back(LatLon{lat, lon});
  return line;
}

// A set ignores order and repeats, so two partition selections compare equal when they name the
// same partitions.
std::set<std::string> id_set(const std::vector<CorridorPartition>& entries) {
  std::set<std::string> ids;
  for (const CorridorPartition& e : entries) ids.insert(e.id);
  return ids;
}

// Adds up the great-circle distance of each consecutive pair, so three waypoints give the sum of
// two distances. Fewer than two points give 0. The figure is only logged.
double crow_distance_m(const std::vector<LatLon>& waypoints) {
  double sum = 0;
  for (size_t i = 1; i < waypoints.size(); ++i) {
    sum += velmora_routing::HaversineFrom(waypoints[i - 1].lat, waypoints[i - 1].lon)
               .distance_m(waypoints[i].lat, waypoints[i].lon);
  }
  return sum;
}

}  // namespace

// What every phase of one route reads.
struct FastRouteHandler::Query {
  // These are references into the coroutine frame of calculate_route_fast_outcome. They stay valid
  // because that coroutine awaits each phase to its end; a phase started without awaiting it could
  // outlive them.
  const std::vector<LatLon>& waypoints;
  const RoutingProfile& profile;
  uint64_t max_steps;
};

// The coarse route, the graph it was found on and its line.
struct FastRouteHandler::CoarseRoute {
  GraphRoute route;
  GraphHandle graph;
  // The points of `route.coords` as LatLon, converted once because the tight, expanded and wide
  // selections all measure their corridor from this line.
  std::vector<LatLon> line;

  // Copies the route and the handle instead of moving them, since the phases receive the coarse
  // route as const and several of them can fall back on it.
  RouteFastOutcome outcome() const { return outcome_of(route, graph); }
};

// The graph and waypoints are taken by value so that the coroutine frame owns them across its
// suspensions. The profile is only referenced, so the caller has to keep it alive until the await
// ends.
asio::awaitable<common::Result<GraphRoute>> FastRouteHandler::route_on_graph(GraphHandle graph,
                                                                             std::vector<LatLon> waypoints,
                                                                             const velmora_routing::RoutingProfile& profile,
                                                                             uint64_t max_steps,
                                                                             std::optional<PartitionStitch> stitch) {
  if (!graph) co_return no_graph_loaded_error();
  // Loads and switches wait for the route, as for every search on the
  // active graph; the route itself reads the graph its switch returned.
  ActiveGraphRead read = co_await slot_.read_active_graph();
  // A snapping error ends the call before the first leg is searched.
  common::Result<RouteLegs> legs = RouteLegs::snap(*graph, waypoints, profile, max_steps, stitch);
  if (!legs) co_return std::move(legs).error();
  // One failed leg fails the whole route; the legs already found are not returned.
  while (!legs->done()) {
    if (common::Result<void> leg = legs->route_next(); !leg) co_return std::move(leg).error();
    // Other calls' work runs between legs.
    if (!legs->done()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return legs->take();
}

// The phases run from the most specific graph to the most general. An error from a later phase
// ends the route, a value is the answer, and an empty optional passes control to the next phase.
// Each search reports a stop in its own way, sometimes as a plain missing route, so the flag is
// read again between phases.
asio::awaitable<common::Result<RouteFastOutcome>> FastRouteHandler::calculate_route_fast_outcome(
    std::vector<LatLon> waypoints, std::string profile_name, std::optional<velmora_routing::FlagByName> toll_overrides,
    uint64_t max_steps, std::optional<int32_t> ev_route_objective, const std::atomic<bool>* stop) {
  if (waypoints.size() < 2) co_return common::Error("At least 2 waypoints required for route calculation");

  RoutingProfile stoppable = co_await settings_.route_profile(profile_name, toll_overrides, ev_route_objective);
  // The flag travels inside the profile, so each search given this profile can see it. It is set
  // before the const reference below is taken, through which the phases share one unchanging
  // profile.
  stoppable.set_stop_flag(stop);
  const RoutingProfile& profile = stoppable;
  LOG_INFO(graph_log_target, "Route calculation using profile '" + profile.name() + "' (" + cost_unit(profile) + ")");
  LOG_DEBUG(graph_log_target,
            fmt::format("Route search: max_steps={}, crow {:.0f} m", max_steps, crow_distance_m(waypoints)));
  const Query q{waypoints, profile, max_steps};

  // This phase has no error channel: a failed switch, a failed search and a stopped search all
  // come back empty. The stop check on the next line is what keeps a stopped route from going on
  // to the coarse graph.
  if (std::optional<RouteFastOutcome> local = co_await try_local_partition(q)) co_return std::move(*local);
  if (profile.stop_requested()) co_return stopped_error();
  common::Result<CoarseRoute> coarse = co_await route_on_coarse(q);
  if (!coarse) co_return std::move(coarse).error();
  // The later phases choose partitions and anchors along the coarse line. With fewer than two
  // points there is no line to follow, so the coarse result is returned as it is.
  if (coarse->route.coords.size() < 2) co_return coarse->outcome();
  if (profile.stop_requested()) co_return stopped_error();

  // Filled by the tight and expanded phase and read again by the per-leg refinement, which looks
  // for its leg partitions among them.
  std::vector<CorridorPartition> candidates;
  common::Result<std::optional<RouteFastOutcome>> merged = co_await try_tight_and_expanded(q, *coarse, candidates);
  if (!merged) co_return std::move(merged).error();
  if (merged->has_value()) co_return std::move(**merged);
  if (profile.stop_requested()) co_return stopped_error();
  // Describes the last wide buffer whose search failed. It only feeds a log line ahead of the
  // per-leg refinement and does not affect the choice of route.
  std::optional<std::string> last_wide_failure;
  merged = co_await try_wide_buffers(q, *coarse, last_wide_failure);
  if (!merged) co_return std::move(merged).error();
  if (merged->has_value()) co_return std::move(**merged);
  if (profile.stop_requested()) co_return stopped_error();
  auto refined = co_await refine_or_keep_coarse(q, *coarse, candidates, last_wide_failure);
  co_return refined;
}

asio::awaitable<std::optional<RouteFastOutcome>> FastRouteHandler::try_local_partition(const Query& q) {
  // A route inside one partition is found there alone.
  std::optional<std::string> local_id;
  if (std::shared_ptr<const LoadedManifest> loaded = co_await slot_.routing_manifest()) {
    if (const routing_store::PartitionMeta* holder = first_partition_holding(loaded->manifest, q.waypoints)) {
      // The id is copied because `holder` points into the manifest, which `loaded` keeps alive
      // only to the end of this if.
      local_id = holder->id;
    }
  }
  if (!local_id) co_return std::nullopt;
  common::Result<GraphHandle> switched = co_await slot_.switch_active_graph_label(*local_id);
  // A label that cannot be switched to counts as no local route. The coarse phase makes its own
  // switch, so it does not depend on the label left here.
  if (!switched) co_return std::nullopt;
  common::Result<GraphRoute> local = co_await route_on_graph(*switched, q.waypoints, q.profile, q.max_steps, std::nullopt);
  if (!local) {
    LOG_WARN(graph_log_target, "Local partition '" + *local_id + "' route failed (" + local.error().what() +
                                   "); using coarse");
    co_return std::nullopt;
  }
  // A local route of fewer than two points is treated as a failure and the coarse graph gets its
  // turn, whereas a coarse route that short is returned to the caller.
  if (local->coords.size() < 2) {
    LOG_WARN(graph_log_target, "Local partition '" + *local_id + "' produced too few coordinates; using coarse");
    co_return std::nullopt;
  }
  LOG_INFO(graph_log_target, fmt::format("Route on single local partition '{}' ({} pts) — skipping coarse pipeline",
                                         *local_id, local->coords.size()));
  co_return outcome_of(std::move(local).value(), std::move(switched).value());
}

asio::awaitable<common::Result<FastRouteHandler::CoarseRoute>> FastRouteHandler::route_on_coarse(const Query& q) {
  common::Result<GraphHandle> coarse_graph = co_await slot_.switch_active_graph_label(std::string(coarse_label));
  if (!coarse_graph) co_return std::move(coarse_graph).error();
  common::Result<GraphRoute> found = co_await route_on_graph(*coarse_graph, q.waypoints, q.profile, q.max_steps, std::nullopt);
  if (!found) co_return std::move(found).error();
  // The line has to be built before `found` is moved into the result on the next line.
  std::vector<LatLon> line = polyline_of(found->coords);
  co_return CoarseRoute{std::move(found).value(), std::move(coarse_graph).value(), std::move(line)};
}

// Has three outcomes besides an error: a merged route, the coarse route when the manifest is gone,
// and an empty optional that sends the caller on to the wide buffers. `candidates` is an output
// and is left holding the selection for the per-leg refinement.
asio::awaitable<common::Result<std::optional<RouteFastOutcome>>> FastRouteHandler::try_tight_and_expanded(
    const Query& q, const CoarseRoute& coarse, std::vector<CorridorPartition>& candidates) {
  using Outcome = std::optional<RouteFastOutcome>;
  // Tight corridor.
  const double length_m = coarse.route.distance_m;
  const double tight_km = tight_corridor_buffer_km(length_m);
  {
    // The block limits how long the manifest is held: it is released before the merge and search
    // below, and fetched afresh for the next selection.
    std::shared_ptr<const LoadedManifest> loaded = co_await slot_.routing_manifest();
    // Without a manifest no partition can be chosen, so the coarse route is returned as a final
    // answer. An empty optional here would instead let the later phases run.
    if (!loaded) co_return Outcome(coarse.outcome());
    candidates = corridor_partitions_for_polyline_bbox(loaded->manifest, loaded->dir, coarse.line, tight_km);
  }
  {
    // The candidates are passed as a copy because they are still needed below, for the comparison
    // with the expanded selection and for the per-leg refinement.
    auto tight = co_await try_route_on_merged_partitions(candidates, q.waypoints, q.profile, "Tight merged corridor",
                                                         q.max_steps);
    // Only a failed or stopped merge arrives as an error and ends the route. A merged graph
    // without a route arrives as an empty optional and leads to the wider corridor.
    if (!tight) co_return std::move(tight).error();
    if (tight->has_value()) {
      MergedCorridorRoute found = std::move(**tight);
      co_return Outcome(
          outcome_of(std::move(found.route), std::make_shared<const MergedCorridorGraph>(std::move(found.graph))));
    }
  }

  if (q.profile.stop_requested()) co_return stopped_error();
  // Expanded corridor.
  const double expanded_km = expanded_corridor_buffer_km(tight_km);
  // When the wider buffer is not worth a try, the tight candidates stay in place for the
  // refinement.
  if (!expanded_buffer_worth_trying(tight_km, expanded_km)) co_return Outcome();
  std::vector<CorridorPartition> expanded;
  {
    std::shared_ptr<const LoadedManifest> loaded = co_await slot_.routing_manifest();
    if (!loaded) co_return Outcome(coarse.outcome());
    expanded = corridor_partitions_for_polyline_bbox(loaded->manifest, loaded->dir, coarse.line, expanded_km);
  }
  // If the wider buffer picks up no other partitions, merging them would only repeat the search
  // that has just failed.
  if (id_set(expanded) != id_set(candidates)) {
    auto wider = co_await try_route_on_merged_partitions(expanded, q.waypoints, q.profile, "Expanded merged corridor",
                                                         q.max_steps);
    if (!wider) co_return std::move(wider).error();
    if (wider->has_value()) {
      MergedCorridorRoute found = std::move(**wider);
      co_return Outcome(
          outcome_of(std::move(found.route), std::make_shared<const MergedCorridorGraph>(std::move(found.graph))));
    }
  }
  // The refinement gets the larger selection: with 3 tight and 5 expanded partitions it works from
  // the 5. On equal counts the tight one stays, even if the ids differ.
  if (expanded.size() > candidates.size()) candidates = std::move(expanded);
  co_return Outcome();
}

asio::awaitable<common::Result<std::optional<RouteFastOutcome>>> FastRouteHandler::try_wide_buffers(
    const Query& q, const CoarseRoute& coarse, std::optional<std::string>& last_wide_failure) {
  using Outcome = std::optional<RouteFastOutcome>;
  // Wide buffers: every one is tried and the cheapest route wins; on equal
  // cost the smaller buffer's.
  const double length_m = coarse.route.distance_m;
  const std::vector<double> wide = wide_corridor_buffers_km(length_m);
  std::optional<MergedGraphRoute> best;
  std::shared_ptr<const MergedCorridorGraph> best_graph;
  // Starting from infinity lets the first route with a finite cost win without a special case.
  double best_cost = std::numeric_limits<double>::infinity();
  if (wide.empty()) {
    LOG_INFO(graph_log_target,
             fmt::format("Route {:.1f} km: skipping wide merged-corridor buffers (<= {:.0f} km); per-leg refinement if "
                         "merged fails; buffer hint {:.1f} km",
                         length_m / 1000.0, 100.0, tight_corridor_buffer_km(length_m)));
  }
  for (const double buffer_km : wide) {
    if (q.profile.stop_requested()) co_return stopped_error();
    std::vector<CorridorPartition> entries;
    {
      std::shared_ptr<const LoadedManifest> loaded = co_await slot_.routing_manifest();
      if (!loaded) co_return Outcome(coarse.outcome());
      entries = corridor_partitions_for_polyline_bbox(loaded->manifest, loaded->dir, coarse.line, buffer_km);
    }
    if (entries.empty()) continue;
    // A selection of exactly the cap is still merged. A skipped buffer is not recorded in
    // `last_wide_failure`, which covers failed searches only.
    if (entries.size() > wide_buffer_partition_cap) {
      LOG_INFO(graph_log_target, "Wide merge buffer " + common::shortest_fixed_text(buffer_km) +
                                     " km: " + std::to_string(entries.size()) + " shards exceeds cap " +
                                     std::to_string(wide_buffer_partition_cap) + "; skipping");
      continue;
    }
    // Counted before `entries` is moved into the merge. The count can exceed the number of graphs
    // merged, since partitions whose file is absent are skipped there.
    const size_t parts = entries.size();
    const Clock::time_point merge_start = Clock::now();
    common::Result<std::optional<MergedCorridorGraph>> built = co_await build_merged_corridor_graph(std::move(entries), &q.profile);
    if (!built) co_return std::move(built).error();
    if (!built->has_value()) continue;
    const int64_t merge_ms = whole_ms_since(merge_start);
    auto graph = std::make_shared<const MergedCorridorGraph>(std::move(**built));
    const size_t edges = graph->edge_count();
    const Clock::time_point route_start = Clock::now();
    // A plain call, so the coroutine does not suspend during the search. It needs no read of the
    // active graph, because the merged graph is held by this coroutine itself.
    common::Result<MergedGraphRoute> route = calculate_route_on_merged_graph(*graph, q.waypoints, q.profile, q.max_steps);
    const int64_t route_ms = whole_ms_since(route_start);
    const std::string figures = fmt::format("parts={} nodes={} edges={} merge_ms={} route_ms={}", parts,
                                            graph->node_count(), edges, merge_ms, route_ms);
    if (!route) {
      last_wide_failure =
          "buffer_km=" + common::shortest_fixed_text(buffer_km) + " " + figures + " err=" + route.error().what();
      continue;
    }
    const double cost = route->cost;
    // The cost was copied out above because `route` is moved from here. With costs 500, 480 and
    // 480 the second buffer's route is kept, and its graph is stored along with it so that path
    // and graph always match.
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
  if (!best) co_return Outcome();
  LOG_INFO(graph_log_target, fmt::format("Using best merged corridor route across buffers (cost={:.1f})", best_cost));
  co_return Outcome(outcome_of(std::move(*best), std::move(best_graph)));
}

// The coarse route is the result when there are no candidates or the refinement yields fewer than
// two nodes. An error inside the refinement is passed on and does not fall back to the coarse
// route.
asio::awaitable<common::Result<RouteFastOutcome>> FastRouteHandler::refine_or_keep_coarse(
    const Query& q, const CoarseRoute& coarse, const std::vector<CorridorPartition>& candidates,
    const std::optional<std::string>& last_wide_failure) {
  LOG_INFO(graph_log_target, "Per-leg refinement: partition_candidates=" + std::to_string(candidates.size()) +
                                 " (tight/expanded selection)");
  if (candidates.empty()) {
    LOG_INFO(graph_log_target, "No corridor partitions; using coarse geometry");
    co_return coarse.outcome();
  }
  if (last_wide_failure) {
    LOG_WARN(graph_log_target, "Merged corridor (wide buffers) did not yield a route (" + *last_wide_failure +
                                   "); trying per-leg partition fallback");
  }
  common::Result<GraphRoute> refined = co_await refine_per_leg(q.waypoints, coarse.route, candidates, q.profile, q.max_steps);
  if (!refined) co_return std::move(refined).error();
  if (refined->node_ids.size() < 2) {
    LOG_INFO(graph_log_target, "Per-leg refinement produced too few nodes; using coarse geometry (" +
                                   std::to_string(candidates.size()) + " corridor partitions)");
    co_return coarse.outcome();
  }
  // The joined pieces can come from different graphs, so there is no single graph handle to give
  // and the outcome carries null.
  co_return outcome_of(std::move(refined).value(), nullptr);
}

// Leaves active the last label it managed to switch to, which need not be the one whose route won.
// `last_error` can be set even when a route is returned, so callers should read it only when there
// is none.
asio::awaitable<std::optional<GraphRoute>> FastRouteHandler::cheapest_route_over_labels(
    std::vector<std::string> labels, const std::vector<LatLon>& points, const velmora_routing::RoutingProfile& profile,
    uint64_t max_steps, std::optional<PartitionStitch> stitch, std::optional<std::string>* last_error) {
  std::optional<GraphRoute> best;
  double best_cost = std::numeric_limits<double>::infinity();
  for (const std::string& label : labels) {
    // The caller turns a stop into its error.
    if (profile.stop_requested()) break;
    common::Result<GraphHandle> switched = co_await slot_.switch_active_graph_label(label);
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

asio::awaitable<common::Result<GraphRoute>> FastRouteHandler::refine_per_leg(
    const std::vector<LatLon>& waypoints, const GraphRoute& coarse, const std::vector<CorridorPartition>& candidates,
    const velmora_routing::RoutingProfile& profile, uint64_t max_steps) {
  // The anchors run from the first waypoint along the coarse line to the last one, and each
  // neighbouring pair becomes one leg.
  const std::vector<LatLon> anchors =
      route_anchors(waypoints.front(), coarse.coords, waypoints.back(), leg_anchor_spacing_m);
  GraphRoute joined;
  std::optional<PartitionStitch> stitch;
  // Written as `k + 1 < size` so that an empty list does not wrap the unsigned size. Four anchors
  // give three legs.
  for (size_t k = 0; k + 1 < anchors.size(); ++k) {
    const LatLon a = anchors[k];
    const LatLon b = anchors[k + 1];
    const std::vector<LatLon> leg_points{a, b};
    std::optional<std::string> fine_error;
    std::optional<GraphRoute> leg_route = co_await cheapest_route_over_labels(
        leg_candidate_ids(candidates, a, b), leg_points, profile, max_steps, stitch, &fine_error);
    // Checked before the missing leg is interpreted: a stop also leaves `leg_route` empty and
    // would otherwise start a coarse search.
    if (profile.stop_requested()) co_return stopped_error();
    if (!leg_route) {
      common::Result<GraphHandle> coarse_graph = co_await slot_.switch_active_graph_label(std::string(coarse_label));
      if (!coarse_graph) co_return std::move(coarse_graph).error();
      common::Result<GraphRoute> coarse_leg =
          co_await route_on_graph(*coarse_graph, leg_points, profile, max_steps, stitch);
      if (!coarse_leg) {
        std::string text = "Failed refined leg (" + debug_position_text(a) + " -> " + debug_position_text(b) + "); ";
        if (fine_error) text += "fine_err=" + *fine_error + ", ";
        text += "coarse_err=" + std::string(coarse_leg.error().what());
        co_return common::Error(std::move(text));
      }
      // A coarse leg of at most two points has nothing between its ends to place further anchors
      // on, so it is used directly.
      if (coarse_leg->coords.size() <= 2) {
        leg_route = std::move(coarse_leg).value();
      } else {
        common::Result<GraphRoute> sub = co_await refine_sub_legs(a, b, *coarse_leg, candidates, profile, max_steps, stitch);
        if (!sub) co_return std::move(sub).error();
        // A sub-leg result of fewer than two nodes is discarded in favour of the coarse leg, which
        // is still intact because refine_sub_legs took it by const reference.
        leg_route = sub->node_ids.size() < 2 ? std::move(coarse_leg).value() : std::move(sub).value();
      }
    }
    append_route_piece(joined, *leg_route);
    // The stitch comes from the piece just appended, not from the joined route, and goes into the
    // searches of the next leg. The first leg has none. Legs therefore have to be routed in order.
    stitch = stitch_after(*leg_route);
  }
  co_return joined;
}

// The second and last level of refinement: a stretch no partition can route is taken from the
// coarse graph as found, without dividing it again. `stitch` is a copy that starts with the
// caller's value and advances per sub-leg; the caller derives its own from the piece it finally
// appends.
asio::awaitable<common::Result<GraphRoute>> FastRouteHandler::refine_sub_legs(
    LatLon a, LatLon b, const GraphRoute& coarse_leg, const std::vector<CorridorPartition>& candidates,
    const velmora_routing::RoutingProfile& profile, uint64_t max_steps, std::optional<PartitionStitch> stitch) {
  const std::vector<LatLon> anchors = route_anchors(a, coarse_leg.coords, b, sub_leg_anchor_spacing_m);
  GraphRoute joined;
  for (size_t k = 0; k + 1 < anchors.size(); ++k) {
    const LatLon c = anchors[k];
    const LatLon d = anchors[k + 1];
    const std::vector<LatLon> sub_points{c, d};
    // Partition failures are not collected here, since the coarse graph is tried next and only its
    // error is reported.
    std::optional<GraphRoute> chosen = co_await cheapest_route_over_labels(
        sub_leg_candidate_ids(candidates, c, d), sub_points, profile, max_steps, stitch, nullptr);
    if (profile.stop_requested()) co_return stopped_error();
    if (!chosen) {
      common::Result<GraphHandle> coarse_graph = co_await slot_.switch_active_graph_label(std::string(coarse_label));
      if (!coarse_graph) co_return std::move(coarse_graph).error();
      common::Result<GraphRoute> route = co_await route_on_graph(*coarse_graph, sub_points, profile, max_steps, stitch);
      // One stretch that fails on the coarse graph too fails the whole refinement, because the
      // joined route would otherwise have a gap.
      if (!route) co_return std::move(route).error();
      chosen = std::move(route).value();
    }
    append_route_piece(joined, *chosen);
    stitch = stitch_after(*chosen);
  }
  co_return joined;
}

asio::awaitable<common::Result<GraphRoute>> FastRouteHandler::calculate_route_on_active_graph(
    std::vector<LatLon> waypoints, velmora_routing::RoutingProfile profile, uint64_t max_steps,
    std::optional<PartitionStitch> stitch) {
  // Held for the whole computation: a switch or load waits for this route.
  ActiveGraphRead read = co_await slot_.read_active_graph();
  // The graph is taken from the read itself, so the lock and the graph searched belong together.
  // Unlike route_on_graph, this makes one call for all legs and does not yield between them.
  if (!read.graph) co_return no_graph_loaded_error();
  co_return route_waypoints_on_graph(*read.graph, waypoints, profile, max_steps, stitch);
}

asio::awaitable<common::Result<std::optional<MergedCorridorGraph>>> FastRouteHandler::build_merged_corridor_graph(
    std::vector<CorridorPartition> partitions, const velmora_routing::RoutingProfile* stopping) {
  // The handles keep the partition graphs alive until the merge at the end has read them.
  std::vector<GraphHandle> graphs;
  graphs.reserve(partitions.size());
  for (const CorridorPartition& p : partitions) {
    if (stopping != nullptr && stopping->stop_requested()) co_return stopped_error();
    // Only a path the file system does not know is skipped; a directory
    // passes here and fails to load.
    struct stat st {};
    if (::stat(p.path.c_str(), &st) != 0) continue;
    common::Result<GraphHandle> graph = co_await slot_.get_partition_graph_cached(p.path);
    if (!graph) co_return std::move(graph).error();
    graphs.push_back(std::move(graph).value());
  }
  co_return merge_partition_graphs(graphs);
}

asio::awaitable<common::Result<std::optional<MergedCorridorRoute>>> FastRouteHandler::try_route_on_merged_partitions(
    std::vector<CorridorPartition> partitions, std::vector<LatLon> waypoints,
    velmora_routing::RoutingProfile profile, std::string label, uint64_t max_steps) {
  using Clock = std::chrono::steady_clock;
  auto whole_ms = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  };
  using Outcome = std::optional<MergedCorridorRoute>;
  // Returning no route for an empty selection is not logged, and neither is an empty merge below;
  // only a search that fails on a merged graph leaves a warning.
  if (partitions.empty()) co_return Outcome();
  const size_t parts = partitions.size();
  const Clock::time_point merge_start = Clock::now();
  common::Result<std::optional<MergedCorridorGraph>> built = co_await build_merged_corridor_graph(std::move(partitions), &profile);
  if (!built) co_return std::move(built).error();
  if (!built->has_value()) co_return Outcome();
  MergedCorridorGraph graph = std::move(**built);
  // The missing bans are only reported; the search still goes ahead on this graph.
  if (graph.turn_bans().empty()) {
    LOG_WARN(graph_log_target,
             label + ": merged corridor has 0 OSM triple turn bans — illegal maneuvers the graph would forbid "
                     "cannot be blocked on this union (check shard v3 payloads / importer restrictions)");
  }
  const auto merge_ms = whole_ms(merge_start);
  const size_t edges = graph.edge_count();

  const Clock::time_point route_start = Clock::now();
  common::Result<MergedGraphRoute> route = calculate_route_on_merged_graph(graph, waypoints, profile, max_steps);
  const auto route_ms = whole_ms(route_start);
  // The search error is logged and dropped, including one caused by a stop. Callers therefore have
  // to check the stop flag themselves after an empty result.
  if (!route) {
    LOG_WARN(graph_log_target, fmt::format("{}: no route on merged graph (parts={} nodes={} merge_ms={} route_ms={}): {}",
                                           label, parts, graph.node_count(), merge_ms, route_ms, route.error().what()));
    co_return Outcome();
  }
  LOG_INFO(graph_log_target,
           fmt::format("{}: parts={}, nodes={}, edges={}, merge_ms={}, route_ms={}, cost={:.1f}", label, parts,
                       graph.node_count(), edges, merge_ms, route_ms, route->cost));
  // The graph is returned along with the route because the route's path consists of node indices
  // into it. It is moved only now, after the log lines above have read its counts.
  co_return Outcome(MergedCorridorRoute{std::move(route).value(), std::move(graph)});
}

}  // namespace ostrane::routing
