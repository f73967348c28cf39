// Great-circle geometry shared by the spatial queries and the searches:
// haversine distances on a sphere of radius 6,371,000 m and initial
// bearings, in 64-bit arithmetic on positions in degrees.
//
// Plain inline functions and a small value type; safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>

#include "velmora-routing/constants.h"

namespace velmora_routing {

// Haversine distances in metres from one fixed position, whose cosine of
// latitude is computed once:
//   d = 2 R asin(sqrt(sin^2(dphi / 2) + cos phi1 cos phi2 sin^2(dlambda / 2))).
class HaversineFrom {
 public:
  HaversineFrom(double lat_deg, double lon_deg)
      : lat_deg_(lat_deg), lon_deg_(lon_deg), cos_lat_(std::cos(lat_deg * deg_to_rad)) {}

  double lat_deg() const { return lat_deg_; }
  double lon_deg() const { return lon_deg_; }

  // The cosine of a latitude as distance_m uses it.
  static double cos_lat(double lat_deg) { return std::cos(lat_deg * deg_to_rad); }

  double distance_m(double lat_deg, double lon_deg) const {
    return distance_m(lat_deg, lon_deg, cos_lat(lat_deg));
  }
  // The same with cos_lat(lat_deg) given, for a caller that measures one
  // position from several targets.
  double distance_m(double lat_deg, double lon_deg, double cos_lat_deg) const {
    const double s_lat = std::sin((lat_deg - lat_deg_) * deg_to_rad / 2.0);
    const double s_lon = std::sin((lon_deg - lon_deg_) * deg_to_rad / 2.0);
    const double a = s_lat * s_lat + cos_lat_ * cos_lat_deg * (s_lon * s_lon);
    // Rounding can push a just above 1 for antipodal points; a position that
    // is not a number stays at a distance that is not a number (std::min
    // returns its first argument when the second is NaN).
    return 2.0 * earth_radius_m * std::asin(std::min(std::sqrt(a), 1.0));
  }

 private:
  double lat_deg_;
  double lon_deg_;
  double cos_lat_;
};

// Initial great-circle bearing from point 1 to point 2, degrees in [0, 360).
inline double initial_bearing_deg(double lat1_deg, double lon1_deg, double lat2_deg,
                                  double lon2_deg) {
  const double phi1 = lat1_deg * deg_to_rad;
  const double phi2 = lat2_deg * deg_to_rad;
  const double d_lambda = (lon2_deg - lon1_deg) * deg_to_rad;
  const double theta = std::atan2(std::sin(d_lambda) * std::cos(phi2),
                                  std::cos(phi1) * std::sin(phi2) -
                                      std::sin(phi1) * std::cos(phi2) * std::cos(d_lambda));
  return std::fmod(theta * 57.29577951308232 + 360.0, 360.0);
}

}  // namespace velmora_routing
