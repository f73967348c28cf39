#include "ostrane/navigation/route_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace ostrane {
namespace {

constexpr double metres_per_degree_lat = 110540.0;
constexpr double metres_per_degree_lon_at_equator = 111320.0;
constexpr double deg_to_rad = std::numbers::pi / 180.0;
constexpr double rad_to_deg = 180.0 / std::numbers::pi;
// Below this squared length (m²) a segment is a point: t is 0.
constexpr double degenerate_length_sq_m2 = 1e-10;

// One segment on its own flat frame: metres north and east from its start,
// with the longitude scale of its mean latitude.
struct SegmentFrame {
  RoutePoint start;
  double lon_scale = 0.0;  // metres per degree of longitude
  double north_m = 0.0;
  double east_m = 0.0;

  SegmentFrame(const RoutePoint& a, const RoutePoint& b)
      : start(a),
        lon_scale(metres_per_degree_lon_at_equator * std::cos((a.lat_deg + b.lat_deg) / 2.0 * deg_to_rad)),
        north_m((b.lat_deg - a.lat_deg) * metres_per_degree_lat),
        east_m((b.lon_deg - a.lon_deg) * lon_scale) {}

  double length_sq_m2() const { return north_m * north_m + east_m * east_m; }
  double length_m() const { return std::sqrt(length_sq_m2()); }
  double bearing_deg() const { return std::fmod(std::atan2(east_m, north_m) * rad_to_deg + 360.0, 360.0); }
};

// The closest point of a segment to a position: its fraction along the
// segment and the distance to it.
struct Projection {
  double t = 0.0;
  double distance_m = 0.0;
};

Projection project(const SegmentFrame& s, double lat_deg, double lon_deg) {
  const double fix_north = (lat_deg - s.start.lat_deg) * metres_per_degree_lat;
  const double fix_east = (lon_deg - s.start.lon_deg) * s.lon_scale;
  const double len_sq = s.length_sq_m2();
  double t = 0.0;
  if (len_sq > degenerate_length_sq_m2) {
    t = std::clamp((fix_north * s.north_m + fix_east * s.east_m) / len_sq, 0.0, 1.0);
  }
  const double dn = fix_north - t * s.north_m;
  const double de = fix_east - t * s.east_m;
  return {t, std::sqrt(dn * dn + de * de)};
}

// The gate is passed below 10 km/h, or when heading and bearing differ by
// at most 90 degrees (folded into 0..180). A NaN heading never passes.
bool passes_heading_gate(double heading_deg, double bearing_deg, double speed_kmh) {
  if (speed_kmh < RouteTracker::heading_gate_min_speed_kmh) return true;
  double diff = std::fmod(std::fabs(heading_deg - bearing_deg), 360.0);
  if (diff > 180.0) diff = 360.0 - diff;
  return diff <= 90.0;
}

struct Match {
  size_t segment = 0;
  Projection at{0.0, std::numeric_limits<double>::infinity()};
  bool found = false;
};

}  // namespace

RouteTracker::RouteTracker(std::vector<RoutePoint> route, MonotonicClock clock)
    : route_(std::move(route)), clock_(std::move(clock)) {
  const auto now = clock_();
  constexpr std::chrono::seconds back{60};
  last_fix_ = now.time_since_epoch() >= back ? now - back : now;
}

bool RouteTracker::on_gps_fix(double lat_deg, double lon_deg, double heading_deg, double speed_kmh) {
  const auto now = clock_();
  last_fix_ = now;
  last_speed_kmh_ = speed_kmh;
  if (route_.size() < 2) {
    off_route_since_.reset();
    return false;
  }

  Match gated;    // the nearest segment passing the heading gate
  Match nearest;  // the nearest segment of all, the first of equals
  for (size_t k = 0; k + 1 < route_.size(); ++k) {
    const SegmentFrame segment(route_[k], route_[k + 1]);
    const Projection p = project(segment, lat_deg, lon_deg);
    if (passes_heading_gate(heading_deg, segment.bearing_deg(), speed_kmh) && p.distance_m < gated.at.distance_m) {
      gated = {k, p, true};
    }
    if (!nearest.found || p.distance_m < nearest.at.distance_m) nearest = {k, p, true};
  }
  const Match& match = gated.found ? gated : nearest;

  if (match.segment > progress_.segment ||
      (match.segment == progress_.segment && match.at.t > progress_.fraction)) {
    progress_ = {match.segment, match.at.t};
  }

  if (match.at.distance_m > off_route_distance_m) {
    if (!off_route_since_) off_route_since_ = now;
    return now - *off_route_since_ >= off_route_time;
  }
  off_route_since_.reset();
  return false;
}

std::optional<DeadReckonedPosition> RouteTracker::advance_dr(double seconds) {
  if (route_.size() < 2 || last_speed_kmh_ < dead_reckoning_min_speed_kmh ||
      clock_() - last_fix_ < dead_reckoning_after) {
    return std::nullopt;
  }
  const size_t points = route_.size();
  auto end_of_route = [&] {
    const SegmentFrame last(route_[points - 2], route_[points - 1]);
    return DeadReckonedPosition{route_.back().lat_deg, route_.back().lon_deg, last.bearing_deg()};
  };
  if (progress_.segment + 1 >= points) return end_of_route();

  double distance_m = seconds * last_speed_kmh_ / 3.6;
  for (;;) {
    const SegmentFrame segment(route_[progress_.segment], route_[progress_.segment + 1]);
    const double length_m = segment.length_m();
    const double remaining_m = (1.0 - progress_.fraction) * length_m;
    if (distance_m > remaining_m) {
      distance_m -= remaining_m;
      ++progress_.segment;
      progress_.fraction = 0.0;
      if (progress_.segment + 1 >= points) return end_of_route();
      continue;
    }
    progress_.fraction += distance_m / std::max(length_m, 0.000001);
    const RoutePoint& a = route_[progress_.segment];
    const RoutePoint& b = route_[progress_.segment + 1];
    const double f = progress_.fraction;
    return DeadReckonedPosition{a.lat_deg + (b.lat_deg - a.lat_deg) * f, a.lon_deg + (b.lon_deg - a.lon_deg) * f,
                                segment.bearing_deg()};
  }
}

}  // namespace ostrane
