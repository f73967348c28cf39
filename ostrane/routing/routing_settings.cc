// RoutingSettings: the EV configuration, the toll-avoidance defaults and the
// profiles and batteries made from them.
#include "ostrane/routing/routing_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/log.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "velmora-routing/charging.h"

namespace ostrane::routing {

namespace {

using velmora_routing::FlagByName;
using velmora_routing::RoutingProfile;

// The limit of charging stops of every EV route the services plan.
constexpr uint32_t default_max_charge_stops = 20;

// Applies a toll map: true keys avoided, false keys allowed.
RoutingProfile with_toll_map(RoutingProfile profile, const FlagByName& map, bool normalize_keys) {
  // Splits one map into the two lists that with_toll_overrides takes. With normalize_keys, {" fr
  // ": true, "at": false} becomes avoid FR and allow AT.
  std::vector<std::string> avoid;
  std::vector<std::string> allow;
  for (const auto& [country, flag] : map) {
    std::string key = country;
    if (normalize_keys) key = velmora_routing::upper_case_full(std::string(velmora_routing::trim_white_space(key)));
    (flag ? avoid : allow).push_back(std::move(key));
  }
  return RoutingProfile::with_toll_overrides(std::move(profile), avoid, allow, false);
}

}  // namespace

// Replaces the whole configuration under the write lock, so a reader sees either the old vehicle
// or the new one and never a mixture.
asio::awaitable<void> RoutingSettings::set_ev_config(velmora_routing::EvConfig config) {
  auto guard = co_await lock_.write();
  ev_config_ = std::move(config);
}

asio::awaitable<void> RoutingSettings::set_toll_avoidance_overrides(velmora_routing::FlagByName overrides) {
  // The new map is built before the lock is taken, which keeps the exclusive section down to one
  // move. It replaces the old map and is not merged with it, so an empty argument clears all
  // defaults.
  velmora_routing::FlagByName normalized;
  for (const auto& [country, avoid] : overrides) {
    const std::string key(velmora_routing::trim_white_space(country));
    // Keys that become equal after trimming and upper-casing, such as "fr" and "FR", share one
    // entry, and the one visited last decides.
    normalized.insert_or_assign(velmora_routing::upper_case_full(key), avoid);
  }
  auto guard = co_await lock_.write();
  toll_avoidance_ = std::move(normalized);
}

// Returns a copy made while the read lock is held; a later set_ev_config does not change what the
// caller holds.
asio::awaitable<velmora_routing::EvConfig> RoutingSettings::ev_config() {
  auto guard = co_await lock_.read();
  co_return ev_config_;
}

asio::awaitable<velmora_routing::FlagByName> RoutingSettings::toll_avoidance() {
  auto guard = co_await lock_.read();
  co_return toll_avoidance_;
}

asio::awaitable<float> RoutingSettings::ev_battery_capacity_kwh() {
  auto guard = co_await lock_.read();
  co_return ev_config_.battery_capacity_kwh;
}

// Takes no lock itself. A caller that passes the shared configuration must hold the lock for the
// whole call, as default_ev_params and ev_planning_setup do.
velmora_routing::EvBatteryParams ev_params_from_config(const velmora_routing::EvConfig& c,
                                                       std::optional<double> initial_charge_kwh) {
  velmora_routing::EvBatteryParams p;
  const double capacity_kwh = c.battery_capacity_kwh;
  p.battery_capacity_kwh = capacity_kwh;
  // Initial charge is chosen in order: the argument, the configured value, a full battery. An
  // explicit 0 counts as given here.
  if (initial_charge_kwh) {
    p.initial_charge_kwh = *initial_charge_kwh;
  } else {
    p.initial_charge_kwh = c.initial_charge_kwh ? double(*c.initial_charge_kwh) : capacity_kwh;
  }
  p.min_charge_kwh = c.min_charge_kwh ? double(*c.min_charge_kwh) : 0.1 * capacity_kwh;
  // The floor is a fixed tenth of the capacity unless configured, while the target always follows
  // the configured fraction: 80 kWh with a fraction of 0.75 gives 8 and 60.
  p.charge_target_kwh = capacity_kwh * double(c.charge_target_fraction);
  if (c.max_charge_power_kw) p.max_charge_power_kw = double(*c.max_charge_power_kw);
  p.max_charge_stops = default_max_charge_stops;
  return p;
}

asio::awaitable<velmora_routing::EvBatteryParams> RoutingSettings::default_ev_params(
    std::optional<double> initial_charge_kwh) {
  auto guard = co_await lock_.read();
  co_return ev_params_from_config(ev_config_, initial_charge_kwh);
}

velmora_routing::RoutingProfile apply_ev_spine_objective(velmora_routing::RoutingProfile profile,
                                                         std::optional<int32_t> ev_route_objective) {
  velmora_routing::EvProfile* ev = profile.ev();
  // Without an objective, or for a profile that has no EV part, the profile goes back unchanged.
  if (!ev_route_objective || ev == nullptr) return profile;
  const float w = ev->time_weight_wh_per_s();
  float changed = w;
  if (*ev_route_objective == 1) {
    // Objective 1 lowers the weight of time: 5 becomes 2, while 20 would give 8 and is held at
    // 3.5.
    changed = std::clamp(w * 0.4f, 1.0f, 3.5f);
  } else if (*ev_route_objective == 0 || *ev_route_objective == 2) {
    // Objectives 0 and 2 raise it: 5 becomes 15, 4 would give 12 and is lifted to 14, and 20 would
    // give 60 and is held at 42. Any other value leaves the weight as it was.
    changed = std::clamp(w * 3.0f, 14.0f, 42.0f);
  }
  // The threshold only keeps negligible changes out of the log; the weight is set below in either
  // case.
  if (std::fabs(changed - w) > 0.01f) {
    LOG_INFO(graph_log_target, fmt::format("EV spine objective {}: time_weight {:.2f} -> {:.2f}", *ev_route_objective,
                                           double(w), double(changed)));
  }
  // `ev` points into `profile`, so this changes the profile that is returned.
  ev->set_time_weight_wh_per_s(changed);
  return profile;
}

// The caller must already hold the lock, because this reads toll_avoidance_ without taking it.
// Methods that hold the lock call this one, as apply_default_toll_overrides would take it a second
// time.
velmora_routing::RoutingProfile RoutingSettings::with_default_tolls_locked(velmora_routing::RoutingProfile profile) const {
  if (toll_avoidance_.empty()) return profile;
  // Keys were trimmed and upper-cased when the map was set.
  return with_toll_map(std::move(profile), toll_avoidance_, false);
}

asio::awaitable<velmora_routing::RoutingProfile> RoutingSettings::apply_default_toll_overrides(
    velmora_routing::RoutingProfile profile) {
  auto guard = co_await lock_.read();
  co_return with_default_tolls_locked(std::move(profile));
}

velmora_routing::RoutingProfile apply_request_toll_overrides(
    velmora_routing::RoutingProfile profile, const std::optional<velmora_routing::FlagByName>& toll_overrides) {
  // An empty map counts as no map, so a request cannot clear the service's defaults by sending
  // one.
  if (!toll_overrides || toll_overrides->empty()) return profile;
  return with_toll_map(std::move(profile), *toll_overrides, true);
}

asio::awaitable<velmora_routing::RoutingProfile> RoutingSettings::route_profile(
    const std::string& name, const std::optional<velmora_routing::FlagByName>& toll_overrides,
    std::optional<int32_t> ev_route_objective) {
  // One read lock covers all steps, so the vehicle and the toll defaults belong to the same
  // moment. The defaults are applied before the request's own tolls.
  auto guard = co_await lock_.read();
  RoutingProfile built = RoutingProfile::by_name_with_config(name, ev_config_);
  built = with_default_tolls_locked(std::move(built));
  built = apply_request_toll_overrides(std::move(built), toll_overrides);
  built = apply_ev_spine_objective(std::move(built), ev_route_objective);
  co_return built;
}

asio::awaitable<common::Result<EvPlanningSetup>> RoutingSettings::ev_planning_setup(
    const std::string& profile_name, const std::optional<velmora_routing::FlagByName>& toll_overrides,
    const std::optional<velmora_routing::EvBatteryParams>& ev_params) {
  auto guard = co_await lock_.read();
  RoutingProfile profile = RoutingProfile::by_name_with_config(profile_name, ev_config_);
  profile = with_default_tolls_locked(std::move(profile));
  profile = apply_request_toll_overrides(std::move(profile), toll_overrides);
  const velmora_routing::EvProfile* ev = profile.ev();
  if (ev == nullptr) {
    co_return common::Error("Car profiles are disabled for EV routing. Use ev-default or ev-efficient.");
  }
  // `ev` points into `profile`, so the copy must be made before `profile` is moved into the
  // result.
  velmora_routing::EvProfile ev_copy = *ev;
  // A battery from the request is taken whole; its fields are not mixed with the configured
  // vehicle's.
  velmora_routing::EvBatteryParams params = ev_params ? *ev_params : ev_params_from_config(ev_config_, std::nullopt);
  co_return EvPlanningSetup{std::move(profile), std::move(ev_copy), params, ev_config_.plug_types};
}

asio::awaitable<SegmentEnergySetup> RoutingSettings::segment_energy_setup(double battery_capacity_kwh) {
  auto guard = co_await lock_.read();
  // A capacity of 0, a negative one or NaN fails the comparison and selects the configured
  // vehicle's capacity.
  co_return SegmentEnergySetup{velmora_routing::EvProfile::from_config(ev_config_),
                               battery_capacity_kwh > 0 ? battery_capacity_kwh
                                                        : double(ev_config_.battery_capacity_kwh)};
}

}  // namespace ostrane::routing
