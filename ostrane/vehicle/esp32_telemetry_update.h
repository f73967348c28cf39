// One vehicle snapshot as the `VehicleTelemetryUpdate` message clients
// receive: the bridge's values widened to double, the pack's energy
// figures through the pack calibration, the time to full while charging,
// and the bridge's ten trip meters.
//
// A snapshot older than the stale age gives the no-data update (field 1
// false, fields 44 to 48 at -1000, ten empty trip meters, everything else
// zero) carrying only its receive time; no snapshot gives the same with
// time 0. A snapshot stamped in the future counts as fresh. Only a fresh
// snapshot moves the pack calibration state.
//
// Thread safety: pure apart from the calibration state, which the caller
// holds under its write lock for the call (SharedPackCalibration::update).
#pragma once

#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "ostrane/vehicle/esp32_telemetry.h"
#include "ostrane/vehicle/pack_calibration.h"
#include "proto/navigation.pb.h"

namespace ostrane {

// The update for `snapshot` at the current UTC time.
::navigation::VehicleTelemetryUpdate vehicle_telemetry_update(const std::optional<Esp32Snapshot>& snapshot,
                                                              int64_t stale_ms, PackCalibrationState& pack);
// As above at `now_unix_ms`, with the given pack settings.
::navigation::VehicleTelemetryUpdate vehicle_telemetry_update_at(const std::optional<Esp32Snapshot>& snapshot,
                                                                 int64_t stale_ms, PackCalibrationState& pack,
                                                                 int64_t now_unix_ms,
                                                                 const PackCalibrationSettings& settings);

// The no-data update with `received_unix_ms` in field 2.
::navigation::VehicleTelemetryUpdate no_data_telemetry_update(int64_t received_unix_ms);

// One step of a telemetry stream or pull: copies the slot's snapshot under
// its read lock, releases it, then computes the update under the pack
// calibration's write lock. No lock is held when this returns.
asio::awaitable<::navigation::VehicleTelemetryUpdate> read_vehicle_telemetry(Esp32SnapshotSlot& slot,
                                                                            SharedPackCalibration& pack,
                                                                            int64_t stale_ms);

}  // namespace ostrane
