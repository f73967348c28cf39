/*
 * Folds a list of legs into one route, adding up distance, energy, charging time and stops in
 * driving order.
 */
#include "velmora-routing/ev_routing.h"

#include <utility>

namespace velmora_routing {

EvRouteResult EvRouteResult::from_legs(std::vector<RouteLeg> legs) {
  EvRouteResult route;
  for (const RouteLeg& leg : legs) {
    route.total_distance_m += leg.distance_m;
    route.total_energy_wh += leg.energy_wh;
    if (leg.charge_stop) {
      route.total_charge_time_min += leg.charge_stop->charge_time_min;
      ++route.charge_stop_count;
    }
  }
  // Read before the move below empties the list.
  if (!legs.empty()) route.final_soc_kwh = legs.back().soc_end_kwh;
  route.legs = std::move(legs);
  return route;
}

}  // namespace velmora_routing
