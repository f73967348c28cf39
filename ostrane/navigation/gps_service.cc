/*
 * Streams GPS positions to clients, each stream fed by its own spawned task through a bounded
 * queue whose receiving end goes back to the caller. One kind of task ticks on fixed deadlines and
 * reads the newest fix from the shared store; the other steps a simulated drive and sleeps between
 * items. Both wait for the graph manager to take a fixed or simulated position before they send
 * it. The constructor settles the source, so all streams of one service use the same kind.
 */
#include "ostrane/navigation/gps_service.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/console.h"
#include "common/env.h"
#include "common/error.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/stream_period.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/navigation/gps_simulation.h"
#include "ostrane/navigation/route_tracker.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

using ::navigation::GpsUpdate;

constexpr double earth_radius_km = 6371.0;

int64_t unix_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Speed is a parameter because the caller has already raised negative values to 0; the fix's own
// speed field is not read here.
GpsUpdate update_from_fix(const GpsFix& fix, double speed_kmh, double distance_km, bool off_route) {
  GpsUpdate u;
  u.mutable_position()->set_latitude(fix.latitude);
  u.mutable_position()->set_longitude(fix.longitude);
  u.set_speed_kmh(speed_kmh);
  u.set_heading_deg(fix.heading_deg);
  u.set_altitude_m(fix.altitude_m);
  u.set_timestamp(gps_unix_seconds(fix.unix_ms));
  // The count comes from gpsd as an unsigned number; the field is signed.
  u.set_satellites(static_cast<int32_t>(fix.satellites));
  u.set_accuracy_m(fix.accuracy_m);
  u.set_distance_km(distance_km);
  u.set_off_route(off_route);
  return u;
}

// Speed, altitude and satellites keep their protobuf defaults, as an estimated position has no
// measurement for them. The time is the current clock, not that of the last fix, and the accuracy
// is a flat 50 m.
GpsUpdate update_from_dead_reckoning(const DeadReckonedPosition& p, double distance_km) {
  GpsUpdate u;
  u.mutable_position()->set_latitude(p.lat_deg);
  u.mutable_position()->set_longitude(p.lon_deg);
  u.set_heading_deg(p.bearing_deg);
  u.set_timestamp(unix_now_s());
  u.set_accuracy_m(50.0);
  u.set_distance_km(distance_km);
  u.set_dead_reckoned(true);
  return u;
}

}  // namespace

double gps_stream_distance_km(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg) {
  constexpr double to_rad = std::numbers::pi / 180.0;
  const double lat1 = lat1_deg * to_rad;
  const double lat2 = lat2_deg * to_rad;
  const double half_dlat = std::sin((lat2_deg - lat1_deg) * to_rad / 2.0);
  const double half_dlon = std::sin((lon2_deg - lon1_deg) * to_rad / 2.0);
  const double a = half_dlat * half_dlat + std::cos(lat1) * std::cos(lat2) * half_dlon * half_dlon;
  return 2.0 * std::asin(std::sqrt(a)) * earth_radius_km;
}

// Cutting towards zero means 1999 becomes 1 and -1500 becomes -1, not -2.
int64_t gps_unix_seconds(int64_t unix_ms) {
  // Divided as a float and cut towards zero; any int64 over 1000 fits an
  // int64 again, so the conversion cannot overflow.
  return static_cast<int64_t>(std::trunc(static_cast<double>(unix_ms) / 1000.0));
}

asio::awaitable<void> stream_gps_from_store_forever(std::chrono::nanoseconds period, std::shared_ptr<GpsStore> store,
                                                    GpsUpdateSender sender,
                                                    std::shared_ptr<routing::GraphManager> graph_manager) {
  const double period_s = std::chrono::duration<double>(period).count();
  // The stream's tracker never gets a route, so it never dead-reckons and
  // never reports the car off the route; it is kept for when it does.
  RouteTracker tracker({});
  // Last valid fix. It is kept through invalid ticks, so after a gap the straight line between the
  // fixes on either side is added to the distance.
  std::optional<GpsFix> previous;
  double distance_km = 0.0;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    // While there is no valid fix nothing is sent, so no send can report that the client has gone;
    // these checks are what ends such a stream. The one after the wait also spares the work of a
    // tick nobody will receive.
    if (sender.is_closed()) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    // Counted from the previous deadline, not from now, so delays do not add up. With a 1 s period
    // and a send that blocks from 10 s to 13.5 s, the ticks for 11, 12 and 13 fire at once and the
    // next waits until 14.
    deadline += period;
    if (sender.is_closed()) co_return;

    const std::optional<GpsFix> fix = store->latest();
    std::optional<GpsUpdate> update;
    if (fix && fix->valid) {
      co_await graph_manager->update_gps_anchor_partition(fix->latitude, fix->longitude);
      if (previous) {
        // A fix repeated by a silent receiver adds 0, so resending it does not inflate the total.
        distance_km += gps_stream_distance_km(previous->latitude, previous->longitude, fix->latitude, fix->longitude);
      }
      previous = fix;
      const double speed_kmh = fix->speed_kmh < 0.0f ? 0.0 : double{fix->speed_kmh};
      const bool off_route = tracker.on_gps_fix(fix->latitude, fix->longitude, fix->heading_deg, speed_kmh);
      update = update_from_fix(*fix, speed_kmh, distance_km, off_route);
    } else if (const std::optional<DeadReckonedPosition> dr = tracker.advance_dr(period_s)) {
      update = update_from_dead_reckoning(*dr, distance_km);
    }
    // Empty when there is neither a valid fix nor an estimate; the tick then passes silently and
    // the stream stays open.
    if (update) {
      const bool sent = co_await sender.send(std::move(*update));
      if (!sent) co_return;
    }
  }
}

asio::awaitable<void> stream_mock_gps(std::chrono::nanoseconds period, GpsUpdateSender sender,
                                      std::shared_ptr<routing::GraphManager> graph_manager) {
  // The drive advances by exactly one period per item, although the real gap is the period plus
  // the time spent on the graph manager and the send. A slow client therefore slows the simulated
  // drive down instead of making it jump.
  const double dt_s = std::chrono::duration<double>(period).count();
  SimulatedDrive drive = SimulatedDrive::seeded_from_os();
  for (;;) {
    drive.step(dt_s);
    const SimulatedState& s = drive.state();
    co_await graph_manager->update_gps_anchor_partition(s.lat_deg, s.lon_deg);
    GpsUpdate u;
    u.mutable_position()->set_latitude(s.lat_deg);
    u.mutable_position()->set_longitude(s.lon_deg);
    u.set_speed_kmh(s.speed_kmh < 0.0 ? 0.0 : s.speed_kmh);
    u.set_heading_deg(s.heading_deg);
    u.set_altitude_m(s.altitude_m);
    u.set_timestamp(unix_now_s());
    u.set_satellites(drive.draw_satellites());
    u.set_accuracy_m(drive.draw_accuracy_m());
    u.set_distance_km(s.distance_km);
    const bool sent = co_await sender.send(std::move(u));
    if (!sent) co_return;
    co_await runtime::sleep_for(period);
  }
}

// The comparison is exact: an unset variable, "0" or "FALSE" all leave the store as the source.
GpsServiceImpl::GpsServiceImpl(std::shared_ptr<routing::GraphManager> graph_manager, std::shared_ptr<GpsStore> store)
    : graph_manager_(std::move(graph_manager)),
      store_(std::move(store)),
      use_gpsd_(common::env_var("USE_GPSD") != "false") {
  if (use_gpsd_) {
    common::console::print_stdout(fmt::format("GPS Service: streaming from shared GPS store (gpsd at {})", gps_store_host()));
  } else {
    common::console::print_stdout("GPS Service: Using mock GPS data");
  }
}

asio::awaitable<common::Result<dispatch::StreamReceiver<GpsUpdate>, grpc::Status>> GpsServiceImpl::stream_gps(
    ::navigation::StreamGpsRequest request) const {
  OSTRANE_CHECK_LIMIT(limits::check_text("session_id", request.session_id(), limits::max_session_id_bytes));
  const std::chrono::nanoseconds period = stream_period(request.update_interval_seconds());
  // The session id is used for the log line alone; it does not influence which positions the
  // stream carries.
  const std::string_view session = velmora_routing::trim_white_space(request.session_id());
  // The session id is the client's text: quoted and escaped, as debug forms are.
  common::console::print_stdout(fmt::format("Starting GPS stream with interval: {}, session: {}",
                                            duration_text(period), common::quote_escaped(session)));
  auto channel = runtime::make_channel<dispatch::StreamItem<GpsUpdate>>(gps_stream_queue_items);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (use_gpsd_) {
    // The task runs on after this call has returned. It gets its own copies of the shared pointers
    // and owns the sender, so it holds no reference to the service or the request.
    runtime::spawn(executor, stream_gps_from_store_forever(period, store_, std::move(channel.sender), graph_manager_));
  } else {
    runtime::spawn(executor, stream_mock_gps(period, std::move(channel.sender), graph_manager_));
  }
  // The explicit move is needed because a member of a local variable is not moved implicitly on
  // return.
  co_return std::move(channel.receiver);
}

void GpsServiceImpl::register_rows(std::shared_ptr<const GpsServiceImpl> service, dispatch::MethodTable& table) {
  table.add_server_streaming<::navigation::StreamGpsRequest, GpsUpdate>(
      "/navigation.GpsService/StreamGps",
      [service](::navigation::StreamGpsRequest request) { return service->stream_gps(std::move(request)); });
}

}  // namespace ostrane
