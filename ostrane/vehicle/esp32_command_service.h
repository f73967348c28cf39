// navigation.Esp32CommandService: commands to the vehicle bridge (trip-meter
// and power-peak resets, clock set, the per-cell data of the pack, check
// and start of a firmware update from an HTTPS address).
//
// Every call opens its own connection to the bridge (esp32_tcp_addr, read
// once per call) on the blocking pool, sends one command, closes the
// connection and answers inside its reply: a success flag and a text.
// Only a pool job that fails as a task becomes a status (INTERNAL). A
// request that fails its own check (a firmware address, a trip-meter slot
// above 255) is answered at once without connecting: the bridge's command
// carries the slot as one byte, and cutting a larger slot down would reset
// another meter and report success.
//
// Thread safety: the service has no state; any number of calls at once,
// each with its own connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "proto/navigation.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

// The service's own check of a firmware address, in this order: "URL is
// empty" (empty or Unicode white space only), "URL must start with
// https://" (the untrimmed bytes), "URL exceeds 384 UTF-8 bytes";
// nullopt when the address passes.
std::optional<std::string> validate_https_ota_url(std::string_view url);

class BridgeExecutor;

class Esp32CommandServiceImpl final {
 public:
  // Bridge exchanges run on `bridge` (a new executor of its own when null).
  explicit Esp32CommandServiceImpl(std::shared_ptr<BridgeExecutor> bridge = nullptr);

  asio::awaitable<common::Result<::navigation::CommandResponse, grpc::Status>> reset_trip_meter(
      ::navigation::ResetTripMeterRequest request) const;
  asio::awaitable<common::Result<::navigation::CommandResponse, grpc::Status>> reset_power_peaks(
      ::navigation::ResetPowerPeaksRequest request) const;
  // `unix_ms` 0 sends the server's current time.
  asio::awaitable<common::Result<::navigation::CommandResponse, grpc::Status>> sync_time(
      ::navigation::SyncTimeRequest request) const;
  asio::awaitable<common::Result<::navigation::CellDataResponse, grpc::Status>> query_cell_data(
      ::navigation::QueryCellDataRequest request) const;
  asio::awaitable<common::Result<::navigation::PreflightHttpsOtaResponse, grpc::Status>> preflight_https_ota(
      ::navigation::PreflightHttpsOtaRequest request) const;
  asio::awaitable<common::Result<::navigation::CommandResponse, grpc::Status>> start_https_ota(
      ::navigation::StartHttpsOtaRequest request) const;

  // Adds the rows of navigation.Esp32CommandService to `table`.
  static void register_rows(std::shared_ptr<const Esp32CommandServiceImpl> service, dispatch::MethodTable& table);

 private:
  const std::shared_ptr<BridgeExecutor> bridge_;
};

}  // namespace ostrane
