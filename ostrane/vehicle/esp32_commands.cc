#include "ostrane/vehicle/esp32_commands.h"

#include <chrono>
#include <thread>

#include "common/env.h"

namespace ostrane {
namespace {

// Energy queries of one pull, and the pause after one the bridge left
// unanswered.
constexpr int energy_attempts = 3;
constexpr std::chrono::milliseconds energy_retry_pause{300};

}  // namespace

std::string esp32_tcp_addr() {
  return common::env_var("ESP32_TCP_ADDR").value_or(std::string(default_esp32_tcp_addr));
}

common::Result<PulledBridgeState, std::string> pull_esp32_tcp_snapshot_blocking() {
  auto client = esp32can_client::Esp32CanTcpClient::connect(esp32_tcp_addr());
  if (!client.ok()) return "tcp connect: " + client.error().text();
  esp32can_client::TcpResult<esp32can_client::VehicleState> vehicle = client->full_state();
  if (!vehicle.ok()) return "full_state: " + vehicle.error().text();
  for (int attempt = 1;; ++attempt) {
    esp32can_client::TcpResult<esp32can_client::EnergyState> energy = client->get_energy();
    if (energy.ok()) {
      return PulledBridgeState{std::move(vehicle).value(),
                               esp32can_client::EnergySnapshot::from_energy_state(energy.value())};
    }
    if (!energy.error().is_timeout() || attempt == energy_attempts) return "get_energy: " + energy.error().text();
    std::this_thread::sleep_for(energy_retry_pause);
  }
}

}  // namespace ostrane
