/*
 * Streams telemetry updates to clients at a period each client asks for, within fixed bounds. A
 * call makes a bounded channel, spawns a task that owns the sending end and returns the receiving
 * end at once. From then on the task and the client are linked only by that channel, and a failed
 * send is what ends the loop.
 */
#include "ostrane/vehicle_telemetry_service.h"

#include <cmath>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrane/dispatch/method_table.h"
#include "ostrane/esp32_telemetry_update.h"
#include "ostrane/runtime/runtime.h"

namespace ostrane {
namespace {

using ::navigation::VehicleTelemetryUpdate;
using UpdateSender = runtime::Sender<dispatch::StreamItem<VehicleTelemetryUpdate>>;

// A lower bound above zero matters to the loop in `run_stream`: with a period of 0 the deadline
// would stand still and the task would tick without pause.
constexpr double min_period_s = 0.1;
constexpr double max_period_s = 10.0;

// One stream's task: a fixed-rate schedule (each deadline is the previous
// one plus the period, the first one now), one update per tick, until a
// send finds the client gone.
asio::awaitable<void> run_stream(UpdateSender sender, std::shared_ptr<Esp32SnapshotSlot> slot,
                                 std::shared_ptr<SharedPackCalibration> pack, int64_t stale_ms,
                                 std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    // A deadline already past completes the wait at once. With a period of 100 ms and a first send
    // held up for 350 ms, the ticks due at 100, 200 and 300 ms run without waiting, and the next
    // waits for 400 ms.
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    deadline += period;
    VehicleTelemetryUpdate update = co_await read_vehicle_telemetry(*slot, *pack, stale_ms);
    if (!co_await sender.send(std::move(update))) co_return;
  }
}

}  // namespace

std::chrono::nanoseconds vehicle_telemetry_period(double update_interval_seconds) {
  double seconds = min_period_s;
  if (update_interval_seconds > max_period_s) {
    seconds = max_period_s;
  } else if (update_interval_seconds > min_period_s) {
    seconds = update_interval_seconds;
  }
  // Clamping comes first, so an infinite or huge request cannot overflow the integer.
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

VehicleTelemetryServiceImpl::VehicleTelemetryServiceImpl(std::shared_ptr<Esp32SnapshotSlot> slot,
                                                         std::shared_ptr<SharedPackCalibration> pack,
                                                         int64_t stale_ms)
    : slot_(std::move(slot)), pack_(std::move(pack)), stale_ms_(stale_ms) {}

asio::awaitable<common::Result<dispatch::StreamReceiver<VehicleTelemetryUpdate>, grpc::Status>>
VehicleTelemetryServiceImpl::stream_vehicle_telemetry(::navigation::StreamVehicleTelemetryRequest request) const {
  auto channel = runtime::make_channel<dispatch::StreamItem<VehicleTelemetryUpdate>>(vehicle_telemetry_queue_items);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The task gets copies of the shared handles and does not depend on the service object.
  runtime::spawn(executor, run_stream(std::move(channel.sender), slot_, pack_, stale_ms_,
                                      vehicle_telemetry_period(request.update_interval_seconds())));
  co_return std::move(channel.receiver);
}

void VehicleTelemetryServiceImpl::register_rows(std::shared_ptr<const VehicleTelemetryServiceImpl> service,
                                                dispatch::MethodTable& table) {
  table.add_server_streaming<::navigation::StreamVehicleTelemetryRequest, VehicleTelemetryUpdate>(
      "/navigation.VehicleTelemetryService/StreamVehicleTelemetry",
      [service](::navigation::StreamVehicleTelemetryRequest request) {
        return service->stream_vehicle_telemetry(std::move(request));
      });
}

}  // namespace ostrane
