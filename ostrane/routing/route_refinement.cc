// Refinement rules of coarse routes: buffers, anchors, leg candidates.
#include "ostrane/routing/route_refinement.h"

#include <algorithm>

#include "common/log.h"
#include "velmora-routing/geo.h"

namespace ostrane::routing {

// The two formulas don't meet at 30 km: a 30 km route computes 3.5 + 16.5 = 20 and is clamped to
// 14, while one just longer starts at about 22 + 8.4 = 30.4. The upper clamps take hold from about
// 19 km and 118 km of route length.
double tight_corridor_buffer_km(double route_length_m) {
  const double km = route_length_m / 1000.0;
  if (route_length_m <= 30'000.0) return std::clamp(3.5 + 0.55 * km, 3.5, 14.0);
  return std::clamp(22.0 + 0.28 * km, 22.0, 55.0);
}

// A tight buffer of 14 km expands to 40 km; from 39 km up the cap of 90 decides.
double expanded_corridor_buffer_km(double tight_km) { return std::min(2.0 * tight_km + 12.0, 90.0); }

// With an expanded value from the function above, the cap alone can make this fail: a tight buffer
// of 55 gives 90 > 59, and only from 86 km up is the gain too small.
bool expanded_buffer_worth_trying(double tight_km, double expanded_km) { return expanded_km > tight_km + 4.0; }

std::vector<double> wide_corridor_buffers_km(double route_length_m) {
  if (route_length_m > 250'000.0) return {40.0, 80.0, 140.0, 220.0};
  if (route_length_m > 100'000.0) return {40.0, 80.0, 140.0};
  return {};
}

// A route of no points or one point skips the loop, so the result is `first` and `last`, or
// `first` alone when both are equal. A caller forming legs from neighbouring anchors then has
// none.
std::vector<LatLon> route_anchors(const LatLon& first, std::span<const std::pair<double, double>> route,
                                  const LatLon& last, double spacing_m) {
  std::vector<LatLon> anchors{first};
  double walked = 0;
  for (size_t i = 1; i < route.size(); ++i) {
    walked += velmora_routing::HaversineFrom(route[i - 1].first, route[i - 1].second)
                  .distance_m(route[i].first, route[i].second);
    // Anchors are existing route points, never interpolated, and the overshoot isn't carried over:
    // with points 2,000 m apart and a spacing of 5,000 m, an anchor falls every 6,000 m.
    if (walked >= spacing_m) {
      anchors.push_back(LatLon{route[i].first, route[i].second});
      walked = 0;
    }
  }
  if (!(anchors.back() == last)) anchors.push_back(last);
  return anchors;
}

bool box_contains(const CorridorPartition& box, const LatLon& p) {
  return box.min_lat <= p.lat && p.lat <= box.max_lat && box.min_lon <= p.lon && p.lon <= box.max_lon;
}

bool box_meets_grown(const CorridorPartition& box, const LatLon& a, const LatLon& b, double margin_deg) {
  const double min_lat = std::min(a.lat, b.lat) - margin_deg;
  const double max_lat = std::max(a.lat, b.lat) + margin_deg;
  const double min_lon = std::min(a.lon, b.lon) - margin_deg;
  const double max_lon = std::max(a.lon, b.lon) + margin_deg;
  // Tests for separation on each side and negates it, so boxes that share just an edge still meet.
  return !(box.max_lat < min_lat || box.min_lat > max_lat || box.max_lon < min_lon || box.min_lon > max_lon);
}

namespace {

// Keeps the first position of an id, so a box matching several rules stays at the rank of the
// earliest one.
void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

std::vector<std::string> leg_candidate_ids(std::span<const CorridorPartition> candidates, const LatLon& a,
                                           const LatLon& b) {
  std::vector<std::string> ids;
  for (const CorridorPartition& c : candidates) {
    if (box_contains(c, a) && box_contains(c, b)) add_once(ids, c.id);
  }
  for (const CorridorPartition& c : candidates) {
    if (box_contains(c, a)) add_once(ids, c.id);
  }
  for (const CorridorPartition& c : candidates) {
    if (box_contains(c, b)) add_once(ids, c.id);
  }
  for (const CorridorPartition& c : candidates) {
    if (box_meets_grown(c, a, b, leg_box_margin_deg)) add_once(ids, c.id);
  }
  return ids;
}

std::vector<std::string> sub_leg_candidate_ids(std::span<const CorridorPartition> candidates, const LatLon& c,
                                               const LatLon& d) {
  std::vector<std::string> ids;
  for (const CorridorPartition& p : candidates) {
    if (box_contains(p, c) && box_contains(p, d)) add_once(ids, p.id);
  }
  for (const CorridorPartition& p : candidates) {
    if (box_meets_grown(p, c, d, sub_leg_box_margin_deg)) add_once(ids, p.id);
  }
  // Appended whatever the boxes gave, so the list is never empty and the coarse graph comes last.
  ids.emplace_back(coarse_label);
  return ids;
}

// Expects `piece` to start at the node where `joined` ends, which isn't checked: {1, 2, 3} and {3,
// 4} join to {1, 2, 3, 4}.
void append_route_piece(GraphRoute& joined, const GraphRoute& piece) {
  if (joined.node_ids.empty()) {
    joined.node_ids.insert(joined.node_ids.end(), piece.node_ids.begin(), piece.node_ids.end());
    joined.coords.insert(joined.coords.end(), piece.coords.begin(), piece.coords.end());
  } else {
    // The size tests keep begin() + 1 within an empty piece's bounds; such a piece still adds its
    // sums below.
    if (piece.node_ids.size() > 1) joined.node_ids.insert(joined.node_ids.end(), piece.node_ids.begin() + 1, piece.node_ids.end());
    if (piece.coords.size() > 1) joined.coords.insert(joined.coords.end(), piece.coords.begin() + 1, piece.coords.end());
  }
  joined.distance_m += piece.distance_m;
  joined.cost += piece.cost;
  joined.explored += piece.explored;
  joined.ascent_m += piece.ascent_m;
  joined.descent_m += piece.descent_m;
}

std::optional<PartitionStitch> stitch_after(const GraphRoute& route) {
  const size_t n = route.node_ids.size();
  // Also keeps n - 2 from wrapping around, as size_t is unsigned.
  if (n < 2) return std::nullopt;
  return PartitionStitch{route.node_ids[n - 2], route.node_ids[n - 1]};
}

namespace {

std::string with_decimal(double v) {
  std::string text = common::log::format_value(common::log::FieldValue(v));
  // 52 becomes "52.0"; text with a point, an exponent or the letter n, as in nan and inf, stays as
  // it is.
  if (text.find_first_of(".eEnN") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string debug_position_text(const LatLon& p) { return "(" + with_decimal(p.lat) + ", " + with_decimal(p.lon) + ")"; }

}  // namespace ostrane::routing
