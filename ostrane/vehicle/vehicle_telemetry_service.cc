/*
 * Delivers vehicle telemetry in two ways that meet in the shared snapshot slot and pack
 * calibration. A stream call spawns a task that reads the slot on a timer and pushes updates
 * through a bounded channel, whose receiving end is the reply. A pull runs a blocking job on the
 * bridge executor, puts the result into the same slot and computes its own reply from it. Streams
 * on that slot therefore pick up a pulled snapshot at their next tick, unless another has replaced
 * it by then.
 */
#include "ostrane/vehicle/vehicle_telemetry_service.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/clock.h"
#include "ostrane/base/service_status.h"
#include "ostrane/base/stream_period.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/reply_limits.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/vehicle/bridge_executor.h"
#include "ostrane/vehicle/esp32_commands.h"
#include "ostrane/vehicle/esp32_telemetry_update.h"

namespace ostrane {
namespace {

using ::navigation::VehicleTelemetryUpdate;
using UpdateSender = runtime::Sender<dispatch::StreamItem<VehicleTelemetryUpdate>>;

// One stream's task: a fixed-rate schedule (each deadline is the previous
// one plus the period, the first one now), one update per tick, until a
// send finds the client gone.
asio::awaitable<void> run_stream(UpdateSender sender, std::shared_ptr<Esp32SnapshotSlot> slot,
                                 std::shared_ptr<SharedPackCalibration> pack, int64_t stale_ms,
                                 std::chrono::nanoseconds period) {
  // The coroutine keeps its own shared handles in its frame, so the slot and the calibration live
  // as long as the stream, even if the service goes first.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    deadline += period;
    VehicleTelemetryUpdate update = co_await read_vehicle_telemetry(*slot, *pack, stale_ms);
    if (!co_await sender.send(std::move(update))) co_return;
  }
}

}  // namespace

std::chrono::nanoseconds vehicle_telemetry_period(double update_interval_seconds) {
  return stream_period(update_interval_seconds);
}

// `bridge_` is never null after this, so a pull can use it unchecked. `slot` and `pack` get no
// such substitute and are dereferenced later: the caller must pass real objects.
VehicleTelemetryServiceImpl::VehicleTelemetryServiceImpl(std::shared_ptr<Esp32SnapshotSlot> slot,
                                                         std::shared_ptr<SharedPackCalibration> pack,
                                                         int64_t stale_ms, std::shared_ptr<BridgeExecutor> bridge)
    : slot_(std::move(slot)),
      pack_(std::move(pack)),
      stale_ms_(stale_ms),
      bridge_(bridge ? std::move(bridge) : std::make_shared<BridgeExecutor>()) {}

asio::awaitable<common::Result<dispatch::StreamReceiver<VehicleTelemetryUpdate>, grpc::Status>>
VehicleTelemetryServiceImpl::stream_vehicle_telemetry(::navigation::StreamVehicleTelemetryRequest request) const {
  auto channel = runtime::make_channel<dispatch::StreamItem<VehicleTelemetryUpdate>>(vehicle_telemetry_queue_items);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Spawned, not awaited: the task loops until the client is gone, and awaiting it would hold back
  // the receiver the client reads from. The period is worked out once and holds for the whole
  // stream.
  runtime::spawn(executor, run_stream(std::move(channel.sender), slot_, pack_, stale_ms_,
                                      vehicle_telemetry_period(request.update_interval_seconds())));
  co_return std::move(channel.receiver);
}

asio::awaitable<common::Result<::navigation::PullEsp32LiveSnapshotResponse, grpc::Status>>
VehicleTelemetryServiceImpl::pull_esp32_live_snapshot(::navigation::PullEsp32LiveSnapshotRequest) const {
  auto pulled = co_await bridge_->run([](BridgeCall& call) { return pull_esp32_tcp_snapshot_blocking(call); });
  // Two layers of failure: the outer one means that the job itself failed and becomes the call's
  // status. The inner one, below, is a pull that ran but got no state; it becomes a normal reply
  // whose `success` keeps its default, false.
  if (!pulled.ok()) co_return std::move(pulled).error();
  ::navigation::PullEsp32LiveSnapshotResponse reply;
  if (!pulled.value().ok()) {
    reply.set_message(pulled.value().error());
    *reply.mutable_update() = no_data_telemetry_update(0);
    co_return reply;
  }
  PulledBridgeState& fetched = pulled.value().value();
  // Taken after the job has returned, so the time spent waiting for the bridge does not count
  // toward the snapshot's age.
  const int64_t now_ms = common::unix_now_ms();
  const std::optional<Esp32Snapshot> snapshot =
      Esp32Snapshot{std::move(fetched.vehicle), now_ms, std::move(fetched.energy)};
  // The slot gets a copy and the original stays here. The reply then describes what this pull
  // fetched, even if another writer replaces the slot in between.
  Esp32Snapshot stored = *snapshot;
  co_await slot_->replace(std::move(stored));
  VehicleTelemetryUpdate update;
  // A named step, not a temporary in the co_await's operand (g++ 12 may
  // destroy such a temporary twice).
  const std::function<void(PackCalibrationState&)> step = [&](PackCalibrationState& state) {
    update = vehicle_telemetry_update(snapshot, stale_ms_, state);
  };
  co_await pack_->update(step);
  reply.set_success(true);
  reply.set_message("ok");
  *reply.mutable_update() = std::move(update);
  co_return reply;
}

void VehicleTelemetryServiceImpl::register_rows(std::shared_ptr<const VehicleTelemetryServiceImpl> service,
                                                dispatch::MethodTable& table) {
  // Each handler holds a shared handle, which keeps the service alive as long as the table keeps
  // its rows.
  table.add_server_streaming<::navigation::StreamVehicleTelemetryRequest, VehicleTelemetryUpdate>(
      "/navigation.VehicleTelemetryService/StreamVehicleTelemetry",
      [service](::navigation::StreamVehicleTelemetryRequest request) {
        return service->stream_vehicle_telemetry(std::move(request));
      });
  table.add_unary<::navigation::PullEsp32LiveSnapshotRequest, ::navigation::PullEsp32LiveSnapshotResponse>(
      "/navigation.VehicleTelemetryService/PullEsp32LiveSnapshot",
      [service](::navigation::PullEsp32LiveSnapshotRequest request) {
        return service->pull_esp32_live_snapshot(std::move(request));
      });
  // A snapshot of a few kilobytes, however long the bridge takes.
  table.set_reply_reservation("/navigation.VehicleTelemetryService/PullEsp32LiveSnapshot",
                              dispatch::reply_reserved_small_bytes);
}

}  // namespace ostrane
