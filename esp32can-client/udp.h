// Taking in the bridge's telemetry datagrams: the running merge of every
// datagram received into one `VehicleState` and the latest `EnergySnapshot`.
//
// A datagram is a 4-byte ASCII tag followed by records (protocol.h):
//
//   "ESPC"  a whole VehicleState, then optionally an EnergySnapshot
//   "ESPF"  a UdpVehicleFast           (overwrites the 20 fast fields)
//   "ESPS"  a UdpVehicleSlow           (apply_udp_slow)
//   "ESPT"  a UdpVehicleFast and a UdpVehicleSlow (from_udp_split, so every
//           thermal field goes back to its default), then optionally an
//           EnergySnapshot
//   "ESPE"  an EnergySnapshot          (replaces the energy)
//   "ESPX"  a ThermalSnapshot          (apply_thermal)
//
// Bytes after the last record are ignored. "ESPC" and "ESPT" without a tail
// set the energy to all zero. A failed decode changes nothing, with one
// exception the bridge's protocol fixes: when the energy tail of "ESPC" or
// "ESPT" does not decode, the vehicle part has already been taken in (the
// energy stays as it was) and the call still fails, so the caller publishes
// that vehicle part only with the next datagram that merges.
//
// Datagrams come from any sender: every length is checked before it is
// used, and nothing is allocated beyond what the bytes can hold.
//
// Thread safety: a plain value owned by one task; not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "esp32can-client/error.h"
#include "esp32can-client/protocol.h"

namespace esp32can_client {

// The length of the tag every datagram starts with.
inline constexpr size_t udp_tag_bytes = 4;

using IngestResult = common::Result<void, Esp32CanClientError>;

struct Esp32TelemetryMerge {
  VehicleState vehicle;
  EnergySnapshot energy;  // all zero until an energy record arrives

  // Merges one received datagram. Errors: ShortPacket (fewer than 4
  // bytes; expected 4), InvalidMagic (an unknown tag), Codec (a record
  // that does not decode).
  IngestResult ingest(std::span<const uint8_t> datagram);
};

}  // namespace esp32can_client
