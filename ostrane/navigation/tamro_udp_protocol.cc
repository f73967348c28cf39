/*
 * Builds the head-unit datagrams as byte vectors, reads their settings and sends one datagram per
 * call. Each encoder starts from a zeroed frame, then writes its fields at fixed offsets; the two
 * text frames append their text last. route_frame_points turns a longitude-first polyline into the
 * latitude-first list that encode_route_v1 writes out unchanged. No state is kept between calls,
 * so sequence numbers, versions and timing come from the caller.
 */
#include "ostrane/navigation/tamro_udp_protocol.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/env.h"
#include "common/setting.h"
#include "ostrane/base/host_port.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

constexpr uint8_t frame_version = 1;

// Copies `value` little-endian to `offset` of `out`.
template <class T>
void put(std::vector<uint8_t>& out, size_t offset, T value) {
  // The bytes are copied raw, which is defined only for such types. The width on the wire is that
  // of T, deduced from the argument, so changing the type of a frame field also changes how many
  // bytes are written.
  static_assert(std::is_trivially_copyable_v<T>);
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
  // Nothing grows here: offset + sizeof(T) must already lie inside `out`.
  std::memcpy(out.data() + offset, bytes, sizeof(T));
}

// A frame of `size` zero bytes with the magic and the version byte.
std::vector<uint8_t> start_frame(const char (&magic)[5], size_t size) {
  std::vector<uint8_t> out(size, 0);
  // The array reference takes exactly four characters plus the terminator, which is not copied.
  // `size` must be at least 5.
  std::memcpy(out.data(), magic, 4);
  out[4] = frame_version;
  return out;
}

// Appends the u16 length at `offset` and the text after it.
std::vector<uint8_t> text_frame(std::vector<uint8_t> out, size_t offset, std::string_view text) {
  // The two length bytes are already part of the frame. With offset 19 and the text "abc", a
  // 21-byte frame grows to 24. The cast loses nothing, as the callers cut their texts to 220 or
  // 400 bytes.
  put(out, offset, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

double rate_setting(const char* name, double fallback, double lo, double hi) {
  // v == v is false only for NaN, which must be refused here because clamp would pass it through.
  // A route rate of 0.05 parses and then becomes 0.2.
  const double value =
      common::float_setting(name, common::env_var(name), fallback, {[](double v) { return v == v; }, "a number"});
  return std::clamp(value, lo, hi);
}

std::optional<std::string> dest_setting(const char* name) {
  auto value = common::env_var(name);
  if (!value || velmora_routing::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<uint8_t> encode_fast_v1(const FastFrame& frame) {
  std::vector<uint8_t> out = start_frame("TQF1", fast_frame_bytes);
  // Offsets follow from the widths: magic and version end at 5, the sequence number at 9, the time
  // at 17, the two doubles at 33, and six 4-byte fields at 57, the frame size.
  put(out, 5, frame.seq);
  put(out, 9, frame.unix_ms);
  put(out, 17, frame.latitude);
  put(out, 25, frame.longitude);
  put(out, 33, frame.speed_kmh);
  put(out, 37, frame.heading_deg);
  put(out, 41, frame.pack_power_kw);
  put(out, 45, frame.soc_percent);
  put(out, 49, frame.pack_aux_value);
  put(out, 53, frame.reserved);
  return out;
}

std::vector<uint8_t> encode_route_v1(const RouteFrame& frame) {
  // 300 values are 150 points, cut to 128, which gives a frame of 65 + 16 × 128 = 2113 bytes.
  const size_t n = std::min(frame.points.size() / 2, route_frame_max_points);
  std::vector<uint8_t> out = start_frame("TQR1", route_frame_header_bytes + route_frame_point_bytes * n);
  put(out, 5, frame.route_version);
  put(out, 9, frame.job_id);
  put(out, 17, frame.nav_state);
  put(out, 21, frame.failed);
  put(out, 25, frame.route_distance_m);
  put(out, 33, frame.route_duration_s);
  put(out, 41, frame.charge_minutes);
  put(out, 49, frame.eta_unix_ms);
  put(out, 57, frame.progress_index);
  // The count after the cut, so it matches the points that follow.
  put(out, 61, static_cast<uint32_t>(n));
  // Point k has its latitude at 65 + 16k and its longitude 8 bytes later.
  for (size_t i = 0; i < 2 * n; ++i) put(out, route_frame_header_bytes + 8 * i, frame.points[i]);
  return out;
}

std::vector<uint8_t> encode_planning_progress_v1(uint64_t job_id, uint16_t per_mille, uint32_t phase,
                                                 std::string_view text) {
  std::vector<uint8_t> out = start_frame("TQP1", 21);
  put(out, 5, job_id);
  put(out, 13, per_mille);
  put(out, 15, phase);
  return text_frame(std::move(out), 19, truncate_utf8(text, progress_text_max_bytes));
}

std::vector<uint8_t> encode_diag_log_v1(uint64_t job_id, int64_t unix_ms, uint8_t level, std::string_view text) {
  std::vector<uint8_t> out = start_frame("TQL1", 24);
  put(out, 5, job_id);
  put(out, 13, unix_ms);
  // A single byte has no byte order, so it is stored directly.
  out[21] = level;
  return text_frame(std::move(out), 22, truncate_utf8(text, diag_text_max_bytes));
}

std::vector<double> route_frame_points(std::span<const double> polyline_lon_lat, uint32_t progress_index) {
  const size_t pairs = polyline_lon_lat.size() / 2;
  const size_t first = progress_index;
  // Must come before the subtraction below: with `first` beyond `pairs`, last - first would wrap
  // to a huge size. For 200 pairs and index 150, points 150 to 199 are returned.
  if (first >= pairs) return {};
  const size_t last = std::min(pairs, first + route_frame_max_points);
  std::vector<double> out;
  out.reserve(2 * (last - first));
  for (size_t i = first; i < last; ++i) {
    out.push_back(polyline_lon_lat[2 * i + 1]);  // latitude
    out.push_back(polyline_lon_lat[2 * i]);      // longitude
  }
  return out;
}

bool tamro_udp_nav_enabled() {
  auto value = common::env_var("TAMRO_UDP_NAV_ENABLED");
  if (!value) return false;
  // Maps only A to Z, independent of the locale, so "True" and "ON" both match.
  std::transform(value->begin(), value->end(), value->begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return *value == "1" || *value == "on" || *value == "yes" || *value == "true";
}

std::optional<std::string> tamro_udp_fast_dest() { return dest_setting("TAMRO_UDP_FAST_DEST"); }
std::optional<std::string> tamro_udp_route_dest() { return dest_setting("TAMRO_UDP_ROUTE_DEST"); }

double tamro_udp_fast_hz() { return rate_setting("TAMRO_UDP_FAST_HZ", 15.0, 1.0, 30.0); }
double tamro_udp_route_hz() { return rate_setting("TAMRO_UDP_ROUTE_HZ", 4.0, 0.2, 10.0); }

// Both arguments are taken by value so that the coroutine owns them while it is suspended;
// asio::buffer only refers to the datagram's bytes.
asio::awaitable<void> send_udp_best_effort(std::string destination, std::vector<uint8_t> datagram) {
  auto resolved = co_await resolve_host_port(std::move(destination));
  if (!resolved.ok()) co_return;
  // A name such as "localhost" may list ::1 first; an IPv4 address is
  // preferred so that the datagram leaves through the IPv4 socket the
  // head unit expects, and any other family is still reached.
  const std::vector<HostPortAddress>& addresses = *resolved;
  auto chosen = std::find_if(addresses.begin(), addresses.end(),
                             [](const HostPortAddress& a) { return a.address.is_v4(); });
  if (chosen == addresses.end()) chosen = addresses.begin();
  const asio::ip::udp::endpoint target(chosen->address, chosen->port);

  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  if (open_cloexec(socket, target.protocol())) co_return;
  std::error_code ec;
  socket.bind(asio::ip::udp::endpoint(target.protocol(), 0), ec);
  if (ec) co_return;
  // redirect_error puts a failure into `ec`, which is deliberately left unread; without it a
  // failed send would throw out of the coroutine.
  co_await socket.async_send_to(asio::buffer(datagram), target, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ostrane
