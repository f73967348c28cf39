// GraphManager: the EV configuration and the toll-avoidance defaults.
#include <utility>

#include "ostrane/routing/graph_manager.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {

asio::awaitable<void> GraphManager::set_ev_config(velmora_routing::EvConfig config) {
  auto guard = co_await ev_config_lock_.write();
  ev_config_ = std::move(config);
}

asio::awaitable<void> GraphManager::set_toll_avoidance_overrides(velmora_routing::FlagByName overrides) {
  velmora_routing::FlagByName normalized;
  for (const auto& [country, avoid] : overrides) {
    const std::string key(velmora_routing::trim_white_space(country));
    normalized.insert_or_assign(velmora_routing::upper_case_full(key), avoid);
  }
  auto guard = co_await toll_lock_.write();
  toll_avoidance_ = std::move(normalized);
}

asio::awaitable<velmora_routing::EvConfig> GraphManager::ev_config() {
  auto guard = co_await ev_config_lock_.read();
  co_return ev_config_;
}

asio::awaitable<velmora_routing::FlagByName> GraphManager::toll_avoidance() {
  auto guard = co_await toll_lock_.read();
  co_return toll_avoidance_;
}

asio::awaitable<float> GraphManager::ev_battery_capacity_kwh() {
  auto guard = co_await ev_config_lock_.read();
  co_return ev_config_.battery_capacity_kwh;
}

}  // namespace ostrane::routing
