// RoutingSettings: the settings every route reads, the vehicle's EV
// configuration and the toll-avoidance defaults by country, and the
// routing profiles and battery parameters made from them.
//
// Both live under one lock private to this part; it calls no other part,
// so a handler may ask it for a profile while it holds a read of the
// active graph.
//
// Thread safety: every member may be called from any task at once.
// Ownership: owned by the GraphManager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/runtime/async_rw_lock.h"
#include "velmora-routing/config.h"
#include "velmora-routing/ev_routing.h"
#include "velmora-routing/profile.h"

namespace ostrane::routing {

// What an EV plan is made with: the planning profile (without the EV
// objective), its EV part, the battery, and the plug types of the vehicle
// that select its stations.
struct EvPlanningSetup {
  velmora_routing::RoutingProfile profile;
  velmora_routing::EvProfile ev;
  velmora_routing::EvBatteryParams params;
  std::vector<std::string> plug_types;
};

// The vehicle's energy model for the road segments of a box, and the
// battery capacity their charge percentages refer to.
struct SegmentEnergySetup {
  velmora_routing::EvProfile ev;
  double capacity_kwh = 0;
};

class RoutingSettings {
 public:
  // The built-in EvConfig and no toll defaults.
  RoutingSettings() = default;
  RoutingSettings(const RoutingSettings&) = delete;
  RoutingSettings& operator=(const RoutingSettings&) = delete;

  asio::awaitable<void> set_ev_config(velmora_routing::EvConfig config);
  // Keys trimmed of white space and upper-cased (full Unicode); of keys
  // that become equal, the last in the map's order wins.
  asio::awaitable<void> set_toll_avoidance_overrides(velmora_routing::FlagByName overrides);
  asio::awaitable<velmora_routing::EvConfig> ev_config();
  asio::awaitable<velmora_routing::FlagByName> toll_avoidance();
  asio::awaitable<float> ev_battery_capacity_kwh();
  // ev_params_from_config on the configured vehicle.
  asio::awaitable<velmora_routing::EvBatteryParams> default_ev_params(std::optional<double> initial_charge_kwh);

  // `profile` with the configured toll-avoidance map applied (true keys
  // avoided, false keys allowed); unchanged for an empty map.
  asio::awaitable<velmora_routing::RoutingProfile> apply_default_toll_overrides(velmora_routing::RoutingProfile profile);
  // The named profile under the EV configuration, with the configured and
  // the request's toll maps and the objective applied, in this order.
  asio::awaitable<velmora_routing::RoutingProfile> route_profile(
      const std::string& name, const std::optional<velmora_routing::FlagByName>& toll_overrides,
      std::optional<int32_t> ev_route_objective);
  // The planning profile of an EV route (as route_profile, without the
  // objective) and its battery parameters: the given ones, else derived
  // from the configuration. Error: a car profile.
  asio::awaitable<common::Result<EvPlanningSetup>> ev_planning_setup(
      const std::string& profile_name, const std::optional<velmora_routing::FlagByName>& toll_overrides,
      const std::optional<velmora_routing::EvBatteryParams>& ev_params);
  // The configured vehicle's energy model; a capacity not above 0 takes the
  // vehicle's.
  asio::awaitable<SegmentEnergySetup> segment_energy_setup(double battery_capacity_kwh);

 private:
  // The configured map applied to `profile`. REQUIRES: lock_ held.
  velmora_routing::RoutingProfile with_default_tolls_locked(velmora_routing::RoutingProfile profile) const;

  runtime::AsyncRwLock lock_;
  velmora_routing::EvConfig ev_config_;          // guarded by lock_
  velmora_routing::FlagByName toll_avoidance_;  // guarded by lock_
};

// `profile` with the request's map applied, keys trimmed and upper-cased;
// unchanged for an absent or empty map.
velmora_routing::RoutingProfile apply_request_toll_overrides(
    velmora_routing::RoutingProfile profile, const std::optional<velmora_routing::FlagByName>& toll_overrides);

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
