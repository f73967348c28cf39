// GraphManager: the one routing-state object of the process. It holds the
// active road graph, the routing manifest with the label of the active
// graph ("coarse" or a partition id), a cache of partition graphs, the GPS
// anchor partition, the charging stations, the EV configuration and the
// toll-avoidance defaults, each under its own asynchronous lock.
//
// The active graph is process-wide: a label switch changes it for every
// user. Loads and switches are serialised by one switch mutex, taken with no
// other lock of the manager held, so a switch is never interleaved with
// another and the label names the file its switch loaded. They return the
// handle they installed; callers compute on that handle (a later switch by
// another task does not pull the graph from under them). Holding
// read_active_graph() makes loads and switches wait, as the routing and
// query operations do for the whole of their computation. Two exceptions
// kept on purpose: a single graph file loaded on top of a manifest leaves
// the label as it was, and a manifest load whose coarse graph fails leaves
// the new manifest and the label "coarse" beside the previous graph.
//
// Lock order wherever two are held: switch mutex first; routing manifest
// before active label before partition cache; graph before EV
// configuration before toll avoidance and charging stations. Graph files
// are mapped outside every lock but the switch mutex; only the swap or
// cache insertion happens under a lock. Logs use "ostrane::routing::graph".
//
// Thread safety: every member may be called from any task at once.
// Ownership: start-up creates one manager behind a std::shared_ptr and hands
// out the handle; graphs live as long as any GraphHandle to them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/routing/graph_route.h"
#include "ostrane/routing/map_queries.h"
#include "ostrane/routing/merged_corridor_graph.h"
#include "ostrane/routing/merged_search.h"
#include "ostrane/routing/partition_cache.h"
#include "ostrane/routing/partition_selection.h"
#include "ostrane/routing/route_outcome.h"
#include "ostrane/runtime/async_mutex.h"
#include "ostrane/runtime/async_rw_lock.h"
#include "routing_store/routing_manifest.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/config.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/ev_routing.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {

// Node and edge count of a loaded graph.
struct GraphSize {
  uint32_t node_count = 0;
  uint32_t edge_count = 0;
  bool operator==(const GraphSize&) const = default;
};

// A loaded routing manifest and the directory its file names resolve
// against (the manifest path's parent as given, "" for a bare name).
struct LoadedManifest {
  routing_store::RoutingManifest manifest;
  std::string dir;
};

// Shared access to the active-graph slot: while `guard` is held no load or
// switch replaces the active graph. `graph` is the graph active when it was
// taken, null when none is loaded.
struct ActiveGraphRead {
  runtime::AsyncRwLock::ReadGuard guard;
  GraphHandle graph;
};

// The active graph together with the label, read between two switches.
struct ActiveGraphState {
  GraphHandle graph;
  std::optional<std::string> label;
};

class GraphManager {
 public:
  static constexpr size_t partition_cache_capacity = 32;

  // Empty: no graph, manifest, label or stations; the built-in EvConfig.
  GraphManager();
  GraphManager(const GraphManager&) = delete;
  GraphManager& operator=(const GraphManager&) = delete;

  // --- Loading (graph_manager.cc) ---------------------------------------
  // Maps `path` and makes it the active graph; the manifest and the label
  // stay. Error: "Failed to open graph file: <path>" over the reader's.
  asio::awaitable<common::Result<GraphSize>> load_mapped_graph(std::string path);
  // Reads the manifest, installs it with its directory, sets the label
  // "coarse" and loads the coarse graph (see the header paragraph on a
  // failing coarse graph). Errors: "Failed to load routing manifest:
  // <path>", "Manifest path has no parent directory", or the coarse load's.
  asio::awaitable<common::Result<GraphSize>> load_mapped_graph_from_manifest(std::string manifest_path);

  // --- Active graph and label (graph_manager.cc) ------------------------
  // Makes the graph of `label` active (see graph_file_for_label; an unknown
  // id loads the coarse graph and records the id). The label already set,
  // or no manifest, changes nothing. Returns the active graph afterwards
  // (null when none is loaded); on failure graph and label stay.
  asio::awaitable<common::Result<GraphHandle>> switch_active_graph_label(std::string label);
  // Switches to the first partition holding every waypoint, else "coarse";
  // no manifest or no waypoints changes nothing.
  asio::awaitable<common::Result<GraphHandle>> maybe_switch_graph_for_waypoints(std::vector<LatLon> waypoints);
  // After an EV route: back to `previous_label`, or without one to the
  // waypoints' label. Never fails; a failed switch back is logged (WARN).
  asio::awaitable<void> restore_graph_label_after_ev_route(std::optional<std::string> previous_label,
                                                           std::vector<LatLon> waypoints);
  asio::awaitable<ActiveGraphRead> read_active_graph();
  asio::awaitable<GraphHandle> active_graph();
  asio::awaitable<ActiveGraphState> active_graph_state();
  asio::awaitable<std::optional<std::string>> active_label();
  asio::awaitable<bool> has_mapped_graph();
  asio::awaitable<std::shared_ptr<const LoadedManifest>> routing_manifest();

  // --- Partition cache and GPS anchor (graph_manager_partitions.cc) ------
  // The graph of `path` from the cache, mapped and inserted on a miss.
  // Error: "Failed to open partition graph <path>" over the reader's.
  asio::awaitable<common::Result<GraphHandle>> get_partition_graph_cached(std::string path);
  // Whether `path` is cached, without promoting it.
  bool partition_cache_contains(const std::string& path) const;
  // How many graph files this manager has mapped (loads, switches, cache
  // misses), for tests and benchmarks.
  uint64_t graph_files_mapped() const { return graph_files_mapped_.load(std::memory_order_relaxed); }
  // Follows the partition under the car and preloads it and its neighbours
  // into the cache when it changes; never fails, reports through the log.
  asio::awaitable<void> update_gps_anchor_partition(double lat, double lon);
  asio::awaitable<std::optional<std::string>> gps_anchor_partition();

  // --- Configuration (graph_manager_config.cc) ---------------------------
  asio::awaitable<void> set_ev_config(velmora_routing::EvConfig config);
  // Keys trimmed of white space and upper-cased (full Unicode); of keys
  // that become equal, the last in the map's order wins.
  asio::awaitable<void> set_toll_avoidance_overrides(velmora_routing::FlagByName overrides);
  asio::awaitable<velmora_routing::EvConfig> ev_config();
  asio::awaitable<velmora_routing::FlagByName> toll_avoidance();
  asio::awaitable<float> ev_battery_capacity_kwh();
  // The battery of an EV route from the EV configuration (32-bit values
  // widened before any arithmetic): the given start charge, else the
  // configured one, else full; reserve as configured, else 10 % of the
  // capacity; target = capacity x charge target fraction; 20 stops at most.
  asio::awaitable<velmora_routing::EvBatteryParams> default_ev_params(std::optional<double> initial_charge_kwh);

  // --- Charging stations (graph_manager_stations.cc) ---------------------
  // Replaces the list from CHARGER_OVERLAY_MANIFEST (unset: empties it and
  // returns 0). On failure the list stays as it was.
  asio::awaitable<common::Result<size_t>> load_charging_stations(std::optional<float> min_power_kw = {});
  asio::awaitable<std::optional<velmora_routing::ChargingStation>> find_charging_station(int64_t station_id);
  // Stations in the box (bounds included), in list order, at most
  // max_results clamped to 1..5000.
  asio::awaitable<std::vector<velmora_routing::ChargingStation>> charging_stations_in_bbox(
      double min_lon, double min_lat, double max_lon, double max_lat, size_t max_results);
  asio::awaitable<size_t> charging_station_count();

  // --- Routing (graph_manager_routing.cc) ---------------------------------
  // route_waypoints_on_graph on the active graph, under its read lock for
  // the whole computation. Error: "No binary graph loaded. Call
  // LoadGraphFile first.", or the route's.
  asio::awaitable<common::Result<GraphRoute>> calculate_route_on_active_graph(
      std::vector<LatLon> waypoints, velmora_routing::RoutingProfile profile, uint64_t max_steps,
      std::optional<PartitionStitch> stitch);
  // Joins the partition graphs (through the cache, in the given order) into
  // one merged graph; entries whose file the file system does not know are
  // skipped. None for no entries or no nodes. Error: the cache's load error
  // of a partition file that exists.
  asio::awaitable<common::Result<std::optional<MergedCorridorGraph>>> build_merged_corridor_graph(
      std::vector<CorridorPartition> partitions);
  // Builds the merged graph of the partitions and routes on it
  // (calculate_route_on_merged_graph), logging the outcome under `label`
  // with the merge and route times. None for no partitions, an empty merge
  // or no route (logged WARN). Error: only the merge's.
  asio::awaitable<common::Result<std::optional<MergedCorridorRoute>>> try_route_on_merged_partitions(
      std::vector<CorridorPartition> partitions, std::vector<LatLon> waypoints,
      velmora_routing::RoutingProfile profile, std::string label, uint64_t max_steps);

  // --- Route through waypoints (graph_manager_fast_route.cc) ---------------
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
  // The same with no toll overrides and no objective (routes by coordinates).
  asio::awaitable<common::Result<RouteFastOutcome>> calculate_route_by_coordinates(
      std::vector<LatLon> waypoints, std::string profile, uint64_t max_steps, const std::atomic<bool>* stop = nullptr);
  // `profile` with the configured toll-avoidance map applied (true keys
  // avoided, false keys allowed); unchanged for an empty map.
  asio::awaitable<velmora_routing::RoutingProfile> apply_default_toll_overrides(velmora_routing::RoutingProfile profile);
  // `profile` with the request's map applied, keys trimmed and upper-cased;
  // unchanged for an absent or empty map.
  static velmora_routing::RoutingProfile apply_request_toll_overrides(
      velmora_routing::RoutingProfile profile, const std::optional<velmora_routing::FlagByName>& toll_overrides);

  // --- EV route (graph_manager_ev_route.cc) ---------------------------------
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
  // label "coarse".
  asio::awaitable<common::Result<EvRoutePlan>> try_plan_ev_route_loaded_graph(
      LatLon start, LatLon end, std::string profile, std::optional<velmora_routing::EvBatteryParams> ev_params,
      std::optional<velmora_routing::FlagByName> toll_overrides, uint64_t max_steps);
  // The corridor graph of a merged graph, node i being merged node i: the
  // merged graph's own, shared.
  static std::shared_ptr<const velmora_routing::CorridorGraph> corridor_from_merged(const MergedCorridorGraph& merged);
  // The reference path along `path` (merged node indices joined by
  // out-edges); its edges keep the road attributes, with target 0.
  static velmora_routing::EvReferencePath ev_reference_from_merged(const MergedCorridorGraph& merged,
                                                                   std::span<const uint32_t> path);

  // --- Map queries (graph_manager_queries.cc) -----------------------------
  // The routable node nearest to the point within max_distance_m (clamped
  // to 1..50000), after switching to the graph of the point's partition;
  // empty when none is that close. Error: the switch's, or "No binary graph
  // loaded. Call LoadGraphFile first.".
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
  // Every partition of the manifest in its order, with its cache and active
  // state; empty without a manifest.
  asio::awaitable<std::vector<FinePartitionOverlay>> fine_partition_overlays();
  // Distance and drive time (edge_drive_time_s) along the directed edges
  // joining consecutive ids on the active graph, under its read lock; a
  // repeated consecutive id adds nothing. Errors: "At least 2 OSM node IDs
  // required", "No binary graph loaded. Call LoadGraphFile first.", "OSM
  // node <id> not found on active routable graph", "No directed edge from
  // OSM <a> to <b> on active graph".
  asio::awaitable<common::Result<DriveStats>> estimate_drive_stats_along_osm_route(std::vector<int64_t> osm_ids);

 private:
  // The bodies of a load and a switch. REQUIRES: switch_mu_ held.
  asio::awaitable<common::Result<GraphHandle>> load_mapped_graph_locked(const std::string& path);
  asio::awaitable<common::Result<GraphHandle>> switch_label_locked(const std::string& label);
  // Makes `graph` the active graph (its id index built first, off the
  // workers). A graph `newly_mapped` trims the idle search workspaces, which
  // were sized for others. REQUIRES: switch_mu_ held.
  asio::awaitable<void> install_graph_locked(const GraphHandle& graph, bool newly_mapped);
  // MappedGraph::open, counted.
  common::Result<GraphHandle> open_graph_file(const std::string& path);
  // Empties switched_graphs_.
  void forget_switched_graphs();
  asio::awaitable<common::Result<void>> preload_partition_into_cache(const std::string& id);

  // The named profile under the EV configuration, with the configured and
  // the request's toll maps and the objective applied, in this order.
  asio::awaitable<velmora_routing::RoutingProfile> routing_profile_for(
      const std::string& name, const std::optional<velmora_routing::FlagByName>& toll_overrides,
      std::optional<int32_t> ev_route_objective);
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
  // The planning profile of an EV route and its battery parameters (the
  // given ones, else derived from the configuration), under the EV
  // configuration's read lock. Error: a car profile.
  struct EvPlanningSetup;
  // REQUIRES: ev_config_lock_ held (read).
  asio::awaitable<common::Result<EvPlanningSetup>> ev_planning_setup_locked(
      const std::string& profile_name, const std::optional<velmora_routing::FlagByName>& toll_overrides,
      const std::optional<velmora_routing::EvBatteryParams>& ev_params);
  // A copy of the stations with a plug the configured vehicle accepts;
  // `loaded` receives the number of stations held. REQUIRES: ev_config_lock_
  // and stations_lock_ held (read).
  std::vector<velmora_routing::ChargingStation> station_pool_locked(size_t* loaded) const;

  // Outermost: one load or switch at a time.
  runtime::AsyncMutex switch_mu_;

  runtime::AsyncRwLock graph_lock_;
  GraphHandle graph_;  // guarded by graph_lock_

  runtime::AsyncRwLock stations_lock_;
  std::vector<velmora_routing::ChargingStation> charging_stations_;  // guarded by stations_lock_

  runtime::AsyncRwLock ev_config_lock_;
  velmora_routing::EvConfig ev_config_;  // guarded by ev_config_lock_

  runtime::AsyncRwLock toll_lock_;
  velmora_routing::FlagByName toll_avoidance_;  // guarded by toll_lock_

  runtime::AsyncRwLock manifest_lock_;
  std::shared_ptr<const LoadedManifest> manifest_;  // guarded by manifest_lock_

  runtime::AsyncRwLock label_lock_;
  std::optional<std::string> active_label_;  // guarded by label_lock_

  // Never held across a suspension (lookups and insertions only).
  mutable std::mutex cache_mu_;
  PartitionCache partition_cache_;  // guarded by cache_mu_
  // Graphs that label switches mapped, kept for the next switch back to
  // them (a route's refinement switches between a few labels many times);
  // apart from the partition cache, whose contents the overlays report.
  // Emptied by every graph file or manifest load, which may follow new
  // files renamed over old ones.
  static constexpr size_t switched_graph_capacity = 4;
  PartitionCache switched_graphs_{switched_graph_capacity};  // guarded by cache_mu_
  std::atomic<uint64_t> graph_files_mapped_{0};

  runtime::AsyncRwLock anchor_lock_;
  std::optional<std::string> gps_anchor_partition_;  // guarded by anchor_lock_
};

// The step budgets of an EV route's planners: along the reference on a
// corridor graph (20,000 .. 600,000) and on the coarse graph (200,000 ..
// 4,000,000); the loaded-graph fallback takes max_steps unchanged.
uint64_t corridor_planner_steps(uint64_t max_steps);
uint64_t coarse_reference_planner_steps(uint64_t max_steps);

// The battery of an EV plan from the vehicle configuration (32-bit values
// widened before any arithmetic): the given start charge, else the
// configured one, else full; the configured reserve, else 10 % of the
// capacity; target = capacity x charge target fraction; 20 stops at most.
velmora_routing::EvBatteryParams ev_params_from_config(const velmora_routing::EvConfig& config,
                                                       std::optional<double> initial_charge_kwh);

// `profile` with its time weight changed by the EV objective: 1 favours
// time (x 0.4, within 1.0..3.5), 0 and 2 favour energy (x 3, within
// 14..42); other values, no objective and car profiles change nothing.
velmora_routing::RoutingProfile apply_ev_spine_objective(velmora_routing::RoutingProfile profile,
                                                         std::optional<int32_t> ev_route_objective);

}  // namespace ostrane::routing
