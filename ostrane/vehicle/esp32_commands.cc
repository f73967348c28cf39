/*
 * Reads the bridge's settings from the environment and performs the blocking pull of vehicle state
 * and energy. The pull takes its address, timeouts and retry pause from the functions above it,
 * then makes its queries over a single connection. It returns both parts or one failure text,
 * never a partial state.
 */
#include "ostrane/vehicle/esp32_commands.h"

#include <thread>

#include "common/env.h"
#include "common/setting.h"

namespace ostrane {
namespace {

// Energy queries of one pull.
constexpr int energy_attempts = 3;
// The rule texts below spell out this limit and the next as digits, so they must change together.
constexpr uint64_t max_read_timeout_ms = 300'000;
constexpr uint64_t max_retry_pause_ms = 60'000;

// `name` as a whole number of milliseconds the rule accepts, or `fallback`
// (with a WARN line naming the setting when it is set but unusable).
std::chrono::milliseconds env_milliseconds(const char* name, common::SettingRule<uint64_t> rule,
                                           std::chrono::milliseconds fallback) {
  const uint64_t fallback_ms = static_cast<uint64_t>(fallback.count());
  return std::chrono::milliseconds(common::unsigned_setting(name, common::env_var(name), fallback_ms, rule));
}

}  // namespace

std::string esp32_tcp_addr() {
  return common::env_var("ESP32_TCP_ADDR").value_or(std::string(default_esp32_tcp_addr));
}

esp32can_client::TcpTimeouts esp32_tcp_timeouts() {
  esp32can_client::TcpTimeouts timeouts;
  timeouts.record_query_read = env_milliseconds(
      "ESP32_TCP_READ_TIMEOUT_MS",
      {[](uint64_t ms) { return ms >= 1 && ms <= max_read_timeout_ms; }, "whole milliseconds from 1 to 300000"},
      esp32can_client::record_query_read_timeout);
  return timeouts;
}

std::chrono::milliseconds esp32_energy_retry_pause() {
  // Unlike the read timeout, 0 is accepted here and makes the retries follow without a pause.
  return env_milliseconds("ESP32_TCP_RETRY_PAUSE_MS",
                          {[](uint64_t ms) { return ms <= max_retry_pause_ms; }, "whole milliseconds up to 60000"},
                          default_energy_retry_pause);
}

common::Result<PulledBridgeState, std::string> pull_esp32_tcp_snapshot_blocking(BridgeCall& call) {
  const std::chrono::milliseconds retry_pause = esp32_energy_retry_pause();
  auto client =
      esp32can_client::Esp32CanTcpClient::connect(esp32_tcp_addr(), esp32_tcp_timeouts(), &call.connect_cancel());
  if (!client.ok()) return "tcp connect: " + client.error().text();
  // Declared after the client, so it is destroyed before the client it refers to.
  const BridgeWatch watch(call, client.value());
  esp32can_client::TcpResult<esp32can_client::VehicleState> vehicle = client->full_state();
  if (!vehicle.ok()) return "full_state: " + vehicle.error().text();
  for (int attempt = 1;; ++attempt) {
    esp32can_client::TcpResult<esp32can_client::EnergyState> energy = client->get_energy();
    if (energy.ok()) {
      return PulledBridgeState{std::move(vehicle).value(),
                               esp32can_client::EnergySnapshot::from_energy_state(energy.value())};
    }
    // Tested before the sleep, so the last attempt adds no pause: three silent queries at 300 ms
    // sleep 600 ms in total, on top of their read timeouts. Giving up also discards the vehicle
    // state already fetched.
    if (!energy.error().is_timeout() || attempt == energy_attempts || call.abandoned()) {
      return "get_energy: " + energy.error().text();
    }
    std::this_thread::sleep_for(retry_pause);
  }
}

}  // namespace ostrane
