// ChargingStationStore: the charging-station list from the charger overlay.
#include "ostrane/routing/charging_station_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/env.h"
#include "common/log.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "routing_store/charger_overlay.h"

namespace ostrane::routing {

namespace {

constexpr size_t max_bbox_results = 5000;

}  // namespace

asio::awaitable<common::Result<size_t>> ChargingStationStore::load_charging_stations(std::optional<float> min_power_kw) {
  std::optional<std::string> manifest_path = common::env_var("CHARGER_OVERLAY_MANIFEST");
  if (!manifest_path) {
    LOG_INFO(graph_log_target, "No CHARGER_OVERLAY_MANIFEST set; charging station list empty");
    // Declared outside the block so that the old list, swapped into it, is freed after the write
    // guard is gone and readers do not wait for that.
    std::vector<velmora_routing::ChargingStation> previous;
    {
      auto guard = co_await lock_.write();
      previous = std::exchange(stations_, {});
    }
    co_return size_t{0};
  }
  // Read, converted and sorted before the lock is taken: readers keep the
  // previous list until the swap, and a failure leaves it in place.
  common::Result<routing_store::ChargingStationOverlay> overlay =
      routing_store::load_charging_station_overlay(*manifest_path, min_power_kw);
  if (!overlay) co_return std::move(overlay).error();
  // Taken before the stations are moved out below, after which the vector's size can no longer be
  // relied on.
  const size_t count = overlay->stations.size();
  std::vector<velmora_routing::ChargingStation> previous;
  {
    auto guard = co_await lock_.write();
    previous = std::exchange(stations_, std::move(overlay->stations));
    LOG_INFO(graph_log_target,
             fmt::format("Loaded {} charging stations from overlay artifact {}", count, overlay->records_path));
  }
  co_return count;
}

asio::awaitable<std::optional<velmora_routing::ChargingStation>> ChargingStationStore::find_charging_station(
    int64_t station_id) {
  auto guard = co_await lock_.read();
  // A linear scan: the first station with the id in list order.
  for (const velmora_routing::ChargingStation& s : stations_) {
    // The station is copied under the read lock, so a later reload does not touch what the caller
    // got.
    if (s.id == station_id) co_return s;
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<velmora_routing::ChargingStation>> ChargingStationStore::charging_stations_in_bbox(
    double min_lon, double min_lat, double max_lon, double max_lat, size_t max_results) {
  // A request for 0 is raised to 1 and one for 20000 is cut to 5000.
  const size_t limit = std::clamp<size_t>(max_results, 1, max_bbox_results);
  std::vector<velmora_routing::ChargingStation> found;
  auto guard = co_await lock_.read();
  for (const velmora_routing::ChargingStation& s : stations_) {
    // A crowded box gives the first matches in list order, not the nearest ones.
    if (found.size() >= limit) break;
    // Stations on an edge count as inside. A box from 170 to -170 matches nothing, since no
    // longitude passes both tests.
    if (min_lon <= s.lon && s.lon <= max_lon && min_lat <= s.lat && s.lat <= max_lat) found.push_back(s);
  }
  co_return found;
}

asio::awaitable<size_t> ChargingStationStore::charging_station_count() {
  auto guard = co_await lock_.read();
  co_return stations_.size();
}

// The plug types and the counter are used after the wait for the lock, so the caller must keep
// both alive until the call completes.
asio::awaitable<std::vector<velmora_routing::ChargingStation>> ChargingStationStore::stations_with_plugs(
    const std::vector<std::string>& plug_types, size_t* loaded) {
  auto guard = co_await lock_.read();
  // Counted under the same lock as the filtering, so the total and the result describe one list.
  if (loaded != nullptr) *loaded = stations_.size();
  co_return velmora_routing::filter_by_plug_types(stations_, plug_types);
}

}  // namespace ostrane::routing
