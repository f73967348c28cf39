// The server's side of the vehicle bridge's command port: where the bridge
// listens, the blocking exchanges with it (one command per connection, and
// the live pull of its whole state), and how that blocking work runs.
//
// Bridge work blocks for as long as the bridge takes (the firmware-address
// check up to 135 s at every pause), so it always runs on the blocking
// pool, which grows on demand: a silent bridge holds pool threads of its
// own and never starves the state-file writes or a runtime worker. Failures
// of the exchange come back as texts that the replies carry; only a pool
// job that fails as a task becomes a status (INTERNAL).
//
// Thread safety: free functions without shared state; the address is read
// from the environment at every call.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "esp32can-client/protocol.h"
#include "esp32can-client/tcp.h"
#include "ostrane/runtime/blocking_pool.h"

namespace ostrane {

// The bridge's command address when `ESP32_TCP_ADDR` is unset: its host
// name on the bridge's command port.
inline constexpr std::string_view default_esp32_tcp_addr = "esp32-can-bridge.local:5570";

// `ESP32_TCP_ADDR` exactly as set (not trimmed; the empty text stays
// empty), or `default_esp32_tcp_addr` when unset or not valid UTF-8.
std::string esp32_tcp_addr();

// What a successful live pull fetched from the bridge.
struct PulledBridgeState {
  esp32can_client::VehicleState vehicle;
  esp32can_client::EnergySnapshot energy;
};

// Blocking: one connection to esp32_tcp_addr(), the full state, then the
// energy record, asked up to three times on the same connection while the
// bridge stays silent (300 ms apart; any other failure ends at once). The
// connection is closed before this returns. Failure texts: "tcp connect: ",
// "full_state: " or "get_energy: " followed by the client error's text.
common::Result<PulledBridgeState, std::string> pull_esp32_tcp_snapshot_blocking();

// Blocking: connects to `address` and runs `command` on the client, then
// closes the connection. A failed connect gives `connect_prefix` and the
// error's text, a failed command `command_prefix` and the error's text.
template <class T, class Command>
common::Result<T, std::string> run_bridge_command(const std::string& address, std::string_view connect_prefix,
                                                  std::string_view command_prefix, Command command) {
  auto client = esp32can_client::Esp32CanTcpClient::connect(address);
  if (!client.ok()) return std::string(connect_prefix) + client.error().text();
  esp32can_client::TcpResult<T> result = command(client.value());
  if (!result.ok()) return std::string(command_prefix) + result.error().text();
  if constexpr (std::is_void_v<T>) {
    return common::Ok{};
  } else {
    return std::move(result).value();
  }
}

// INTERNAL naming a blocking job that failed as a task (it threw, or no
// pool thread could run it).
grpc::Status failed_blocking_job(std::exception_ptr failure);

// Runs `job` on `pool` and completes with its result, or with INTERNAL
// when the job fails as a task. REQUIRES: `job` captures only references
// or plain values (no owning object: g++ 12 may destroy a temporary of a
// co_await operand twice), and what it refers to outlives the await.
template <class F>
asio::awaitable<common::Result<std::invoke_result_t<F&>, grpc::Status>> run_bridge_job(runtime::BlockingPool& pool,
                                                                                       F job) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> value;
  std::exception_ptr failure;
  try {
    R done = co_await runtime::run_blocking(pool, std::move(job));
    value.emplace(std::move(done));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!value) {
    common::Result<R, grpc::Status> failed = failed_blocking_job(failure);
    co_return failed;
  }
  common::Result<R, grpc::Status> out = std::move(*value);
  co_return out;
}

// run_bridge_job on the global pool.
template <class F>
asio::awaitable<common::Result<std::invoke_result_t<F&>, grpc::Status>> run_bridge_job(F job) {
  return run_bridge_job(runtime::BlockingPool::global(), std::move(job));
}

}  // namespace ostrane
