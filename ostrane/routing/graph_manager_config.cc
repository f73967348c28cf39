// GraphManager: the EV configuration and the toll-avoidance defaults.
#include <utility>

#include "ostrane/routing/graph_manager.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {

namespace {

// The limit of charging stops of every EV route the services plan.
constexpr uint32_t default_max_charge_stops = 20;

}  // namespace

asio::awaitable<void> GraphManager::set_ev_config(velmora_routing::EvConfig config) {
  auto guard = co_await ev_config_lock_.write();
  ev_config_ = std::move(config);
}

// Replaces the whole map rather than merging into it, so an empty map clears the defaults. Keys
// that become equal once normalized collapse into one, and the one visited last wins: " de" and
// "DE" both end as "DE".
asio::awaitable<void> GraphManager::set_toll_avoidance_overrides(velmora_routing::FlagByName overrides) {
  velmora_routing::FlagByName normalized;
  for (const auto& [country, avoid] : overrides) {
    const std::string key(velmora_routing::trim_white_space(country));
    normalized.insert_or_assign(velmora_routing::upper_case_full(key), avoid);
  }
  // The lock is taken only after the new map is complete, so readers wait for one move and not for
  // the text work.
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

// A given initial charge wins over the configured one, which wins over a full battery. With a
// capacity of 60 kWh and nothing else set, the initial charge is 60 and the minimum 6; a target
// fraction of 0.5 gives a target of 30.
velmora_routing::EvBatteryParams ev_params_from_config(const velmora_routing::EvConfig& c,
                                                       std::optional<double> initial_charge_kwh) {
  velmora_routing::EvBatteryParams p;
  const double capacity_kwh = c.battery_capacity_kwh;
  p.battery_capacity_kwh = capacity_kwh;
  if (initial_charge_kwh) {
    p.initial_charge_kwh = *initial_charge_kwh;
  } else {
    p.initial_charge_kwh = c.initial_charge_kwh ? double(*c.initial_charge_kwh) : capacity_kwh;
  }
  p.min_charge_kwh = c.min_charge_kwh ? double(*c.min_charge_kwh) : 0.1 * capacity_kwh;
  p.charge_target_kwh = capacity_kwh * double(c.charge_target_fraction);
  // Without a configured power limit the field keeps the default of EvBatteryParams.
  if (c.max_charge_power_kw) p.max_charge_power_kw = double(*c.max_charge_power_kw);
  p.max_charge_stops = default_max_charge_stops;
  return p;
}

asio::awaitable<velmora_routing::EvBatteryParams> GraphManager::default_ev_params(
    std::optional<double> initial_charge_kwh) {
  // The read lock covers the whole conversion, so every figure comes from the same configuration.
  auto guard = co_await ev_config_lock_.read();
  co_return ev_params_from_config(ev_config_, initial_charge_kwh);
}

}  // namespace ostrane::routing
