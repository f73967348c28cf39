// The server's side of the vehicle bridge's command port: where the bridge
// listens and the blocking exchanges with it (one command per connection,
// and the live pull of its whole state); callers run them through
// run_blocking_job (service_status.h).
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

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "esp32can-client/protocol.h"
#include "esp32can-client/tcp.h"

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

}  // namespace ostrane
