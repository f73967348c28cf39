// navigation.VehicleTelemetryService: the vehicle's state as
// `VehicleTelemetryUpdate` messages. StreamVehicleTelemetry sends one
// update per period from the shared vehicle snapshot slot, computed with
// the shared pack calibration. PullEsp32LiveSnapshot asks the bridge itself
// over TCP (on the blocking pool) and answers with one update.
//
// A stream's period is the request's update interval clamped to 0.1..10 s
// (unset, NaN or below 0.1 gives 0.1). Its task ticks at a fixed rate, the
// first tick at once; ticks missed while it was held up come back to back.
// Each tick copies the snapshot, releases the slot, updates the pack
// calibration under its write lock, releases it, and only then queues the
// update (at most 16 per client): a client that reads slowly holds its own
// task at the queue and nothing else. The stream never ends on its own; it
// ends when the client goes away.
//
// A successful pull stores what it fetched in the slot, stamped with the
// time of the pull, and then moves the pack calibration; a failed pull
// touches neither and answers the no-data update with its failure text.
//
// Thread safety: the service holds shared handles only; any number of
// calls at once.
//
// Ownership: the slot and the calibration are shared with the start-up
// routine and the other holders; the service keeps them alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/reply_stream.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "ostrane/vehicle/pack_calibration.h"
#include "proto/navigation.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

class BridgeExecutor;

// Updates queued per stream before its task waits for the client.
inline constexpr size_t vehicle_telemetry_queue_items = 16;

// The stream period for `update_interval_seconds`: clamped to 0.1..10 s,
// 0.1 s for NaN.
std::chrono::nanoseconds vehicle_telemetry_period(double update_interval_seconds);

class VehicleTelemetryServiceImpl final {
 public:
  // `stale_ms` is the stale age the start-up routine read (esp32_stale_ms).
  // Live pulls run on `bridge` (a new executor of its own when null).
  VehicleTelemetryServiceImpl(std::shared_ptr<Esp32SnapshotSlot> slot, std::shared_ptr<SharedPackCalibration> pack,
                              int64_t stale_ms, std::shared_ptr<BridgeExecutor> bridge = nullptr);

  // Starts the stream's task and answers with its receiving end; never a
  // status.
  asio::awaitable<common::Result<dispatch::StreamReceiver<::navigation::VehicleTelemetryUpdate>, grpc::Status>>
  stream_vehicle_telemetry(::navigation::StreamVehicleTelemetryRequest request) const;

  // Pulls the bridge's state (pull_esp32_tcp_snapshot_blocking) on the
  // bridge's executor; always a reply with field 3 present, INTERNAL only
  // when the job fails as a task.
  asio::awaitable<common::Result<::navigation::PullEsp32LiveSnapshotResponse, grpc::Status>> pull_esp32_live_snapshot(
      ::navigation::PullEsp32LiveSnapshotRequest request) const;

  // Adds the rows of navigation.VehicleTelemetryService to `table`.
  static void register_rows(std::shared_ptr<const VehicleTelemetryServiceImpl> service, dispatch::MethodTable& table);

 private:
  const std::shared_ptr<Esp32SnapshotSlot> slot_;
  const std::shared_ptr<SharedPackCalibration> pack_;
  const int64_t stale_ms_;
  const std::shared_ptr<BridgeExecutor> bridge_;
};

}  // namespace ostrane
