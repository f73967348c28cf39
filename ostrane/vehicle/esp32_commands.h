// The server's side of the vehicle bridge's command port: where the bridge
// listens, how long its exchanges may wait, and the blocking exchanges with
// it (one command per connection, and the live pull of its whole state).
//
// Exchanges block for as long as the bridge takes, within their limits: 3 s
// for the name lookup and the connect together, the record-query read
// timeout (5 s) and, for the firmware address check, 135 s at every pause
// of the bridge. They therefore run on the bridge's own bounded executor
// (bridge_executor.h), never on the shared blocking pool or a runtime
// worker, and each one watches its caller: when the call's deadline passes
// or the client cancels, the wait ends at once, in the lookup and the
// connect as well. Failures of the exchange come back as texts that the
// replies carry; only a job that fails as a task becomes a status
// (INTERNAL).
//
// Thread safety: free functions without shared state; the settings are
// read from the environment at every call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "esp32can-client/protocol.h"
#include "esp32can-client/tcp.h"
#include "ostrane/vehicle/bridge_executor.h"

namespace ostrane {

// The bridge's command address when `ESP32_TCP_ADDR` is unset: its host
// name on the bridge's command port.
inline constexpr std::string_view default_esp32_tcp_addr = "esp32-can-bridge.local:5570";
inline constexpr std::chrono::milliseconds default_energy_retry_pause{300};

// `ESP32_TCP_ADDR` exactly as set (not trimmed; the empty text stays
// empty), or `default_esp32_tcp_addr` when unset or not valid UTF-8.
std::string esp32_tcp_addr();

// The client's limits: the record-query read timeout is
// `ESP32_TCP_READ_TIMEOUT_MS` when that is a whole number of milliseconds
// from 1 to 300000, else 5000 (with a WARN line when it is set but
// unusable); the others are the client's defaults.
esp32can_client::TcpTimeouts esp32_tcp_timeouts();

// The pause before the live pull asks again for an energy record the
// bridge left unanswered: `ESP32_TCP_RETRY_PAUSE_MS` when that is a whole
// number of milliseconds up to 60000, else 300 (with a WARN line when it
// is set but unusable).
std::chrono::milliseconds esp32_energy_retry_pause();

// What a successful live pull fetched from the bridge.
struct PulledBridgeState {
  esp32can_client::VehicleState vehicle;
  esp32can_client::EnergySnapshot energy;
};

// Blocking: one connection to esp32_tcp_addr(), the full state, then the
// energy record, asked up to three times on the same connection while the
// bridge stays silent (esp32_energy_retry_pause() apart; any other failure
// ends at once). The connection is closed before this returns. Failure
// texts: "tcp connect: ", "full_state: " or "get_energy: " followed by the
// client error's text.
common::Result<PulledBridgeState, std::string> pull_esp32_tcp_snapshot_blocking(BridgeCall& call);

// Blocking: connects to `address` and runs `command` on the client while
// `call` watches the connect and the client, then closes the connection. A
// failed connect gives `connect_prefix` and the error's text, a failed
// command `command_prefix` and the error's text.
template <class T, class Command>
common::Result<T, std::string> run_bridge_command(BridgeCall& call, const std::string& address,
                                                  std::string_view connect_prefix, std::string_view command_prefix,
                                                  Command command) {
  auto client = esp32can_client::Esp32CanTcpClient::connect(address, esp32_tcp_timeouts(), &call.connect_cancel());
  if (!client.ok()) return std::string(connect_prefix) + client.error().text();
  esp32can_client::TcpResult<T> result = [&] {
    const BridgeWatch watch(call, client.value());
    return command(client.value());
  }();
  if (!result.ok()) return std::string(command_prefix) + result.error().text();
  if constexpr (std::is_void_v<T>) {
    return common::Ok{};
  } else {
    return std::move(result).value();
  }
}

}  // namespace ostrane
