// The great-circle lower bound of the route searches: per profile, an
// estimate of the cost from a node to the target that does not exceed the
// true cost where edge lengths are at least the great-circle distances of
// their ends. Internal to the routing engine.
//
// A small immutable value built per search; safe from any thread.
#pragma once

#include "velmora-routing/geo.h"
#include "velmora-routing/profile.h"

namespace velmora_routing::search_rules {

// The lower bound h(x, target) of a profile, for a fixed target:
//   car-short: d;  other car: d / max_speed_ms;
//   EV: d * (consumption * 0.08) / 1000 + d * time_weight_wh_per_s / (max_speed_kmh / 3.6)
// with d the haversine distance in metres and profile values widened to
// 64 bits first.
class LowerBound {
 public:
  LowerBound(const RoutingProfile& profile, double target_lat_deg, double target_lon_deg)
      : target_(target_lat_deg, target_lon_deg) {
    if (const CarProfile* car = profile.car()) {
      kind_ = car->shortest() ? Kind::distance : Kind::time;
      speed_ms_ = car->max_speed_ms();
    } else {
      const EvProfile& ev = *profile.ev();
      kind_ = Kind::energy;
      consumption_factor_ = double(ev.base_consumption_wh_per_km()) * 0.08;
      time_weight_wh_per_s_ = double(ev.time_weight_wh_per_s());
      speed_ms_ = double(ev.max_speed_kmh()) / 3.6;
    }
  }

  double operator()(float lat_deg, float lon_deg) const {
    return (*this)(lat_deg, lon_deg, HaversineFrom::cos_lat(double(lat_deg)));
  }
  // The same with HaversineFrom::cos_lat(lat_deg) given.
  double operator()(float lat_deg, float lon_deg, double cos_lat) const {
    const double d = target_.distance_m(double(lat_deg), double(lon_deg), cos_lat);
    switch (kind_) {
      case Kind::distance:
        return d;
      case Kind::time:
        return d / speed_ms_;
      case Kind::energy:
        return d * consumption_factor_ / 1000.0 + d * time_weight_wh_per_s_ / speed_ms_;
    }
    return d;
  }

 private:
  enum class Kind : uint8_t { distance, time, energy };
  HaversineFrom target_;
  Kind kind_ = Kind::distance;
  double speed_ms_ = 1.0;
  double consumption_factor_ = 0.0;
  double time_weight_wh_per_s_ = 0.0;
};

}  // namespace velmora_routing::search_rules
