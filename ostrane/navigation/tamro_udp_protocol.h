// The head-unit datagrams: the byte layouts of "TQF1" (position and
// vehicle), "TQR1" (route), "TQP1" (planning progress) and "TQL1"
// (diagnostic text), the settings that say whether, where and how often
// they go out, and the one-shot UDP sender every datagram goes through.
//
// Every frame starts with a 4-byte ASCII magic and the version byte 1; all
// numbers are little-endian and packed without padding, so each field is
// copied to its offset (a struct cast would add padding: 57 is not a
// multiple of 8). Texts are cut at a UTF-8 character boundary before their
// u16 length is written. Encoding cannot fail.
//
// The settings are read from the environment at every call; nothing is
// cached. Sending never reports a failure: a datagram that cannot be sent
// is dropped.
//
// Thread safety: pure functions over their arguments and the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/text.h"

namespace ostrane {

inline constexpr size_t fast_frame_bytes = 57;
inline constexpr size_t route_frame_header_bytes = 65;
inline constexpr size_t route_frame_point_bytes = 16;
inline constexpr size_t route_frame_max_points = 128;
inline constexpr size_t progress_text_max_bytes = 220;
inline constexpr size_t diag_text_max_bytes = 400;

// The contents of one "TQF1" frame, in the order the loop gathers them
// (the wire order differs: the sequence number comes before the time).
struct FastFrame {
  int64_t unix_ms = 0;
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
  uint32_t seq = 0;
  float speed_kmh = 0.0f;
  float heading_deg = 0.0f;
  float pack_power_kw = 0.0f;
  float soc_percent = 0.0f;
  float pack_aux_value = 0.0f;
  uint32_t reserved = 0;
};

// The contents of one "TQR1" frame.
struct RouteFrame {
  // Latitude and longitude alternating, degrees; a trailing odd value is
  // ignored and at most route_frame_max_points points are written.
  std::vector<double> points;
  uint64_t job_id = 0;
  double route_distance_m = 0.0;
  double route_duration_s = 0.0;
  double charge_minutes = 0.0;
  int64_t eta_unix_ms = 0;
  uint32_t route_version = 0;
  uint32_t failed = 0;  // 1 when nav_state is 4
  uint32_t progress_index = 0;
  uint32_t nav_state = 0;
};

// 57 bytes.
std::vector<uint8_t> encode_fast_v1(const FastFrame& frame);
// 65 + 16 × n bytes, n = min(points / 2, 128).
std::vector<uint8_t> encode_route_v1(const RouteFrame& frame);
// 21 + L bytes, the text cut to 220 bytes first.
std::vector<uint8_t> encode_planning_progress_v1(uint64_t job_id, uint16_t per_mille, uint32_t phase,
                                                 std::string_view text);
// 24 + L bytes, the text cut to 400 bytes first.
std::vector<uint8_t> encode_diag_log_v1(uint64_t job_id, int64_t unix_ms, uint8_t level, std::string_view text);

// Frame texts are cut by common::truncate_utf8 (common/text.h).
using common::truncate_utf8;

// The points a route frame carries: route points progress_index,
// progress_index + 1, ... up to 128 of them, from a polyline of
// (longitude, latitude) pairs, each written latitude first. Empty when
// progress_index is at or beyond the last complete pair.
std::vector<double> route_frame_points(std::span<const double> polyline_lon_lat, uint32_t progress_index);

// TAMRO_UDP_NAV_ENABLED: on for "1", "on", "yes" or "true" after ASCII
// lower-casing, nothing trimmed; off otherwise and when unset.
bool tamro_udp_nav_enabled();
// TAMRO_UDP_FAST_DEST / TAMRO_UDP_ROUTE_DEST: "host:port" exactly as set;
// none when unset, empty or only white space.
std::optional<std::string> tamro_udp_fast_dest();
std::optional<std::string> tamro_udp_route_dest();
// TAMRO_UDP_FAST_HZ (default 15, clamped to 1..30) and TAMRO_UDP_ROUTE_HZ
// (default 4, clamped to 0.2..10): a decimal floating-point number as a
// standard parser reads it (optional sign, "inf", "nan"; no blanks). A value
// that does not parse, or is NaN, gives the default; infinities clamp.
double tamro_udp_fast_hz();
double tamro_udp_route_hz();

// Sends `datagram` once to `destination` ("host:port") from a fresh UDP
// socket bound to any address and a system-chosen port, then closes it.
// Of the resolved addresses the first IPv4 one is used, or, when there is
// none, the first one through a socket of its family. Every failure (bad
// text, resolution, bind, send) is silent.
asio::awaitable<void> send_udp_best_effort(std::string destination, std::vector<uint8_t> datagram);

}  // namespace ostrane
