// GraphManager: each method forwards to the part or handler that owns it.
#include "ostrane/routing/graph_manager.h"

#include <utility>

namespace ostrane::routing {

// The path is taken by value so the coroutine frame owns it while suspended, then moved into the
// slot. The slot's Result comes back unchanged, so a failed load reaches the caller as an error
// value.
asio::awaitable<common::Result<GraphSize>> GraphManager::load_mapped_graph(std::string path) {
  auto loaded = co_await slot_.load_mapped_graph(std::move(path));
  co_return loaded;
}

asio::awaitable<common::Result<GraphSize>> GraphManager::load_mapped_graph_from_manifest(std::string manifest_path) {
  auto loaded = co_await slot_.load_mapped_graph_from_manifest(std::move(manifest_path));
  co_return loaded;
}

// Two calls may return different graphs if a switch happens between them. A computation should ask
// once and keep that handle to its end.
asio::awaitable<GraphHandle> GraphManager::active_graph() {
  GraphHandle graph = co_await slot_.active_graph();
  co_return graph;
}

// The label and the graph come from separate calls, so a label read here need not belong to a
// handle fetched just before or after it.
asio::awaitable<std::optional<std::string>> GraphManager::active_label() {
  std::optional<std::string> label = co_await slot_.active_label();
  co_return label;
}

// The answer holds only for the moment it was taken; a load in another task can change it before
// the caller acts on it.
asio::awaitable<bool> GraphManager::has_mapped_graph() {
  const bool has = co_await slot_.has_mapped_graph();
  co_return has;
}

// There is no Result here, so the caller is not told whether a label was restored.
asio::awaitable<void> GraphManager::restore_graph_label_after_ev_route(std::optional<std::string> previous_label,
                                                                       std::vector<LatLon> waypoints) {
  co_await slot_.restore_graph_label_after_ev_route(std::move(previous_label), std::move(waypoints));
}

asio::awaitable<void> GraphManager::update_gps_anchor_partition(double lat, double lon) {
  co_await slot_.update_gps_anchor_partition(lat, lon);
}

asio::awaitable<void> GraphManager::set_ev_config(velmora_routing::EvConfig config) {
  co_await settings_.set_ev_config(std::move(config));
}

asio::awaitable<void> GraphManager::set_toll_avoidance_overrides(velmora_routing::FlagByName overrides) {
  co_await settings_.set_toll_avoidance_overrides(std::move(overrides));
}

asio::awaitable<common::Result<size_t>> GraphManager::load_charging_stations(std::optional<float> min_power_kw) {
  auto loaded = co_await stations_.load_charging_stations(min_power_kw);
  co_return loaded;
}

asio::awaitable<size_t> GraphManager::charging_station_count() {
  const size_t count = co_await stations_.charging_station_count();
  co_return count;
}

// The stop flag travels as a raw pointer, so the atomic must outlive the awaited task. The
// vectors, string and map are moved on because this frame does not use them again.
asio::awaitable<common::Result<RouteFastOutcome>> GraphManager::calculate_route_fast_outcome(
    std::vector<LatLon> waypoints, std::string profile, std::optional<velmora_routing::FlagByName> toll_overrides,
    uint64_t max_steps, std::optional<int32_t> ev_route_objective, const std::atomic<bool>* stop) {
  auto outcome = co_await fast_routes_.calculate_route_fast_outcome(
      std::move(waypoints), std::move(profile), std::move(toll_overrides), max_steps, ev_route_objective, stop);
  co_return outcome;
}

asio::awaitable<common::Result<RouteFastOutcome>> GraphManager::calculate_route_by_coordinates(
    std::vector<LatLon> waypoints, std::string profile, uint64_t max_steps, const std::atomic<bool>* stop) {
  // The first nullopt stands for the toll overrides and the second for the EV objective. Both are
  // optional in the handler's signature, so the two entry points share one search.
  auto outcome = co_await fast_routes_.calculate_route_fast_outcome(std::move(waypoints), std::move(profile),
                                                                    std::nullopt, max_steps, std::nullopt, stop);
  co_return outcome;
}

// The objective is a plain integer here, unlike the optional one of the fast route, so an EV
// caller has to choose a value.
asio::awaitable<common::Result<EvRoutePlan>> GraphManager::calculate_ev_route(
    LatLon start, LatLon end, std::string profile, std::optional<velmora_routing::EvBatteryParams> ev_params,
    std::optional<velmora_routing::FlagByName> toll_overrides, uint64_t max_steps, int32_t ev_route_objective,
    const std::atomic<bool>* stop) {
  auto planned = co_await ev_routes_.calculate_ev_route(start, end, std::move(profile), std::move(ev_params),
                                                        std::move(toll_overrides), max_steps, ev_route_objective, stop);
  co_return planned;
}

// Latitude comes first here, while get_artifact_road_segments takes longitude first. All are
// doubles, so a swapped pair still compiles.
asio::awaitable<common::Result<std::vector<RoutableNode>>> GraphManager::find_nearest_routable_by_coordinates(
    double latitude, double longitude, double max_distance_m) {
  auto found = co_await map_queries_.find_nearest_routable_by_coordinates(latitude, longitude, max_distance_m);
  co_return found;
}

// The box is given as its minimum corner and then its maximum corner, longitude before latitude in
// each.
asio::awaitable<common::Result<std::vector<ArtifactRoadSegment>>> GraphManager::get_artifact_road_segments(
    double min_longitude, double min_latitude, double max_longitude, double max_latitude, size_t max_segments,
    double battery_capacity_kwh, double reference_soc_percent) {
  auto segments = co_await map_queries_.get_artifact_road_segments(
      min_longitude, min_latitude, max_longitude, max_latitude, max_segments, battery_capacity_kwh,
      reference_soc_percent);
  co_return segments;
}

asio::awaitable<common::Result<DriveStats>> GraphManager::estimate_drive_stats_along_osm_route(
    std::vector<int64_t> osm_ids) {
  auto stats = co_await drive_stats_.estimate_drive_stats_along_osm_route(std::move(osm_ids));
  co_return stats;
}

}  // namespace ostrane::routing
