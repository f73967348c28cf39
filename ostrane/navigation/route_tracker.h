// RouteTracker: matches GPS fixes to a route (a polyline in driving order),
// keeps the progress along it, tells when the car has been off the route
// for long enough, and dead-reckons a position along the route between
// fixes.
//
// Distances are metres on a local flat approximation per segment (110,540 m
// per degree of latitude, 111,320 m per degree of longitude times the
// cosine of the segment's mean latitude); bearings are degrees in [0, 360)
// from north through east. These are the tracker's own rules: the
// orchestrator's off-route test and the GPS stream's distance use other
// formulas on purpose and must not be merged with these.
//
// Surprises: the heading gate applies only at 10 km/h and above; when no
// segment passes it, the nearest segment is taken anyway. Progress never
// moves backwards. Being off the route counts only once the car has been
// more than 60 m away for at least 8 s without a fix back within 60 m. A
// dead-reckoned position moves the progress but not the time of the last
// fix, so successive calls keep moving along the route.
//
// Thread safety: none; one tracker belongs to one stream task.
// Ownership: the tracker owns its route; the clock is called, never stored
// beyond the tracker's life.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace ostrane {

// A monotonic clock: steady_clock::now in the server, a hand-moved clock in
// tests.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct RoutePoint {
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  bool operator==(const RoutePoint&) const = default;
};

// A position dead-reckoned along the route, with the bearing of the segment
// it lies on.
struct DeadReckonedPosition {
  double lat_deg = 0.0;
  double lon_deg = 0.0;
  double bearing_deg = 0.0;
  bool operator==(const DeadReckonedPosition&) const = default;
};

// Where along the route the car is: segment `segment` runs from point
// `segment` to point `segment` + 1; `fraction` is 0..1 along it. Once dead
// reckoning has run past the last point, `segment` is the last point's
// index and every further dead-reckoned position is that point.
struct RouteProgress {
  size_t segment = 0;
  double fraction = 0.0;
  bool operator==(const RouteProgress&) const = default;
};

class RouteTracker {
 public:
  static constexpr double off_route_distance_m = 60.0;
  static constexpr std::chrono::seconds off_route_time{8};
  static constexpr double heading_gate_min_speed_kmh = 10.0;
  static constexpr double dead_reckoning_min_speed_kmh = 5.0;
  static constexpr std::chrono::seconds dead_reckoning_after{3};

  // The time of the last fix starts 60 s before now, or at now when the
  // clock cannot go back that far.
  explicit RouteTracker(std::vector<RoutePoint> route,
                        MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  // Takes one fix (speed in km/h, heading in degrees) and answers whether
  // the car has now been off the route for long enough. With fewer than 2
  // route points the answer is always false.
  bool on_gps_fix(double lat_deg, double lon_deg, double heading_deg, double speed_kmh);

  // A position `seconds` further along the route at the last fix's speed,
  // moving the progress there. None with fewer than 2 route points, below
  // 5 km/h, or within 3 s of the last fix.
  std::optional<DeadReckonedPosition> advance_dr(double seconds);

  RouteProgress progress() const { return progress_; }

 private:
  const std::vector<RoutePoint> route_;
  const MonotonicClock clock_;
  std::chrono::steady_clock::time_point last_fix_;
  std::optional<std::chrono::steady_clock::time_point> off_route_since_;
  RouteProgress progress_;
  double last_speed_kmh_ = 0.0;
};

}  // namespace ostrane
