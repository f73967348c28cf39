// GraphManager: the one routing-state object of the process, a thin facade
// over the parts that each own their state and lock, and the request
// handlers that compute over them.
//
// Parts (each with its own private lock; none calls another):
// - ActiveGraphSlot (active_graph_slot.h): the active graph, its label, the
//   routing manifest, the switch mutex, the partition cache and the GPS
//   anchor partition.
// - RoutingSettings (routing_settings.h): the EV configuration and the
//   toll-avoidance defaults, and the profiles made from them.
// - ChargingStationStore (charging_station_store.h): the charging stations.
// Handlers (no state, no lock; they call the parts they are given):
// - FastRouteHandler (fast_route_handler.h): the route through waypoints
//   (local, coarse, merged, per leg), on the slot and the settings.
// - EvRouteHandler (ev_route_handler.h): EV routes with charging stops, on
//   a fast-route handler of its own and all three parts.
// - MapQueryHandler (map_query_handler.h): nearest node and road segments,
//   on the slot and the settings.
// - DriveStatsHandler (drive_stats_handler.h): drive statistics along ids,
//   on the slot.
// Where two locks are held at once, a handler holds a read of the active
// graph while it asks the settings or the station store; neither of those
// calls back into the slot, so that order is the only one there is.
//
// Callers use the methods below, or a part directly through slot(),
// settings() and stations() for what the facade does not forward.
//
// Thread safety: every member may be called from any task at once.
// Ownership: start-up creates one manager behind a std::shared_ptr and hands
// out the handle; graphs live as long as any GraphHandle to them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/routing/active_graph_slot.h"
#include "ostrane/routing/charging_station_store.h"
#include "ostrane/routing/drive_stats_handler.h"
#include "ostrane/routing/ev_route_handler.h"
#include "ostrane/routing/fast_route_handler.h"
#include "ostrane/routing/map_query_handler.h"
#include "ostrane/routing/route_outcome.h"
#include "ostrane/routing/routing_settings.h"

namespace ostrane::routing {

class GraphManager {
 public:
  static constexpr size_t partition_cache_capacity = ActiveGraphSlot::partition_cache_capacity;

  // Empty: no graph, manifest, label or stations; the built-in EvConfig.
  GraphManager() = default;
  GraphManager(const GraphManager&) = delete;
  GraphManager& operator=(const GraphManager&) = delete;

  // --- The parts ------------------------------------------------------------
  ActiveGraphSlot& slot() { return slot_; }
  RoutingSettings& settings() { return settings_; }
  ChargingStationStore& stations() { return stations_; }

  // --- Active graph (ActiveGraphSlot) -----------------------------------------
  asio::awaitable<common::Result<GraphSize>> load_mapped_graph(std::string path);
  asio::awaitable<common::Result<GraphSize>> load_mapped_graph_from_manifest(std::string manifest_path);
  asio::awaitable<GraphHandle> active_graph();
  asio::awaitable<std::optional<std::string>> active_label();
  asio::awaitable<bool> has_mapped_graph();
  asio::awaitable<void> restore_graph_label_after_ev_route(std::optional<std::string> previous_label,
                                                           std::vector<LatLon> waypoints);
  asio::awaitable<void> update_gps_anchor_partition(double lat, double lon);

  // --- Settings and stations --------------------------------------------------
  asio::awaitable<void> set_ev_config(velmora_routing::EvConfig config);
  asio::awaitable<void> set_toll_avoidance_overrides(velmora_routing::FlagByName overrides);
  asio::awaitable<common::Result<size_t>> load_charging_stations(std::optional<float> min_power_kw = {});
  asio::awaitable<size_t> charging_station_count();

  // --- Requests (the handlers) -------------------------------------------------
  asio::awaitable<common::Result<RouteFastOutcome>> calculate_route_fast_outcome(
      std::vector<LatLon> waypoints, std::string profile, std::optional<velmora_routing::FlagByName> toll_overrides,
      uint64_t max_steps, std::optional<int32_t> ev_route_objective, const std::atomic<bool>* stop = nullptr);
  // calculate_route_fast_outcome with no toll overrides and no objective
  // (routes by coordinates).
  asio::awaitable<common::Result<RouteFastOutcome>> calculate_route_by_coordinates(
      std::vector<LatLon> waypoints, std::string profile, uint64_t max_steps, const std::atomic<bool>* stop = nullptr);
  asio::awaitable<common::Result<EvRoutePlan>> calculate_ev_route(
      LatLon start, LatLon end, std::string profile, std::optional<velmora_routing::EvBatteryParams> ev_params,
      std::optional<velmora_routing::FlagByName> toll_overrides, uint64_t max_steps, int32_t ev_route_objective,
      const std::atomic<bool>* stop = nullptr);
  asio::awaitable<common::Result<std::vector<RoutableNode>>> find_nearest_routable_by_coordinates(
      double latitude, double longitude, double max_distance_m);
  asio::awaitable<common::Result<std::vector<ArtifactRoadSegment>>> get_artifact_road_segments(
      double min_longitude, double min_latitude, double max_longitude, double max_latitude, size_t max_segments,
      double battery_capacity_kwh, double reference_soc_percent);
  asio::awaitable<common::Result<DriveStats>> estimate_drive_stats_along_osm_route(std::vector<int64_t> osm_ids);

 private:
  // The parts, then the handlers over them (declared after what they refer to).
  ActiveGraphSlot slot_;
  RoutingSettings settings_;
  ChargingStationStore stations_;
  FastRouteHandler fast_routes_{slot_, settings_};
  EvRouteHandler ev_routes_{slot_, settings_, stations_};
  MapQueryHandler map_queries_{slot_, settings_};
  DriveStatsHandler drive_stats_{slot_};
};

}  // namespace ostrane::routing
