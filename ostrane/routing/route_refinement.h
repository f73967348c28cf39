// The rules by which a coarse route is refined on partition graphs: the
// corridor buffers chosen from the coarse route's length, the points
// sampled along a route that split it into legs, the partitions tried for
// a leg, and the joining of leg routes into one route.
//
// Thread safety: pure functions on values.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrane/routing/graph_route.h"
#include "ostrane/routing/partition_selection.h"

namespace ostrane::routing {

// Partitions a wide buffer may merge; a buffer meeting more is skipped.
inline constexpr size_t wide_buffer_partition_cap = 25;
// Spacing of the points that split a coarse route into legs, and of the
// points that split a coarse leg into sub-legs.
inline constexpr double leg_anchor_spacing_m = 5000.0;
inline constexpr double sub_leg_anchor_spacing_m = 1500.0;
// How far a leg's or sub-leg's box is grown to find partitions, degrees.
inline constexpr double leg_box_margin_deg = 0.03;
inline constexpr double sub_leg_box_margin_deg = 0.015;

// The first corridor buffer around a coarse route of `route_length_m`, km:
// 3.5 + 0.55 km per km (3.5 .. 14) up to 30 km, beyond it 22 + 0.28 km per
// km (22 .. 55).
double tight_corridor_buffer_km(double route_length_m);
// The second buffer, min(2 x tight + 12, 90) km; tried only when it exceeds
// tight + 4 km (expanded_buffer_worth_trying).
double expanded_corridor_buffer_km(double tight_km);
bool expanded_buffer_worth_trying(double tight_km, double expanded_km);
// The wide buffers, km, in the order tried: none up to 100 km, 40/80/140
// up to 250 km, then also 220.
std::vector<double> wide_corridor_buffers_km(double route_length_m);

// `first`, then every point of `route` (from its second on) where the
// great-circle distance walked since the last chosen point reaches
// `spacing_m`, then `last` unless it equals the last chosen point exactly.
std::vector<LatLon> route_anchors(const LatLon& first, std::span<const std::pair<double, double>> route,
                                  const LatLon& last, double spacing_m);

// Whether `box` contains the point (bounds included; NaN lies nowhere).
bool box_contains(const CorridorPartition& box, const LatLon& p);
// Whether `box` meets the box of a and b grown by `margin_deg`.
bool box_meets_grown(const CorridorPartition& box, const LatLon& a, const LatLon& b, double margin_deg);

// The partition ids tried for the leg a -> b, each once, in the order of
// `candidates` within each rule: boxes holding both points, holding a,
// holding b, meeting the leg's box grown by the leg margin.
std::vector<std::string> leg_candidate_ids(std::span<const CorridorPartition> candidates, const LatLon& a,
                                           const LatLon& b);
// The labels tried for the sub-leg c -> d: boxes holding both points, then
// boxes meeting its box grown by the sub-leg margin (each id once), then
// "coarse".
std::vector<std::string> sub_leg_candidate_ids(std::span<const CorridorPartition> candidates, const LatLon& c,
                                               const LatLon& d);

// Appends `piece` to `joined`: all of it to an empty route, else its nodes
// and coordinates from the second on; the sums are added.
void append_route_piece(GraphRoute& joined, const GraphRoute& piece);

// The stitch that continues after `route`: its second-to-last and last
// node; none for a route of fewer than two nodes.
std::optional<PartitionStitch> stitch_after(const GraphRoute& route);

// A point as the refined-leg error prints it: "(lat, lon)", every number
// with at least one decimal.
std::string debug_position_text(const LatLon& p);

}  // namespace ostrane::routing
