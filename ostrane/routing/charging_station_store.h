// ChargingStationStore: the charging stations of the charger overlay that
// CHARGER_OVERLAY_MANIFEST names, in the overlay's order.
//
// The list lives under a lock private to this part; the store calls no
// other part. A load reads and sorts the overlay before it takes the lock,
// so readers keep the previous list until the swap.
//
// Thread safety: every member may be called from any task at once.
// Ownership: owned by the GraphManager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/runtime/async_rw_lock.h"
#include "velmora-routing/charging.h"

namespace ostrane::routing {

class ChargingStationStore {
 public:
  // Empty.
  ChargingStationStore() = default;
  ChargingStationStore(const ChargingStationStore&) = delete;
  ChargingStationStore& operator=(const ChargingStationStore&) = delete;

  // Replaces the list from CHARGER_OVERLAY_MANIFEST (unset: empties it and
  // returns 0). On failure the list stays as it was.
  asio::awaitable<common::Result<size_t>> load_charging_stations(std::optional<float> min_power_kw = {});
  asio::awaitable<std::optional<velmora_routing::ChargingStation>> find_charging_station(int64_t station_id);
  // Stations in the box (bounds included), in list order, at most
  // max_results clamped to 1..5000.
  asio::awaitable<std::vector<velmora_routing::ChargingStation>> charging_stations_in_bbox(
      double min_lon, double min_lat, double max_lon, double max_lat, size_t max_results);
  asio::awaitable<size_t> charging_station_count();
  // A copy of the stations with a plug of `plug_types` (filter_by_plug_types);
  // `loaded` (may be null) receives the number of stations held.
  asio::awaitable<std::vector<velmora_routing::ChargingStation>> stations_with_plugs(
      const std::vector<std::string>& plug_types, size_t* loaded);

 private:
  runtime::AsyncRwLock lock_;
  std::vector<velmora_routing::ChargingStation> stations_;  // guarded by lock_
};

}  // namespace ostrane::routing
