/*
 * Applies one datagram to the merged vehicle and energy state. The first four bytes choose the
 * record layout, a cursor over the rest feeds the decoders, and a record is decoded in full before
 * it touches the state. Partial records update `vehicle` through its apply methods, while "ESPC"
 * and "ESPT" replace it whole and then settle `energy` from an optional tail.
 */
#include "esp32can-client/udp.h"

#include <utility>

namespace esp32can_client {
namespace {

// A tag as the little-endian word its four ASCII bytes make.
constexpr uint32_t tag_word(const char (&tag)[5]) {
  // The uint8_t casts keep a signed char from spreading its sign into the higher bytes. "ESPC"
  // becomes 0x43505345. The parameter's five chars include the closing zero, so a literal of
  // another length doesn't compile.
  return uint32_t(uint8_t(tag[0])) | uint32_t(uint8_t(tag[1])) << 8 | uint32_t(uint8_t(tag[2])) << 16 |
         uint32_t(uint8_t(tag[3])) << 24;
}

constexpr uint32_t tag_espc = tag_word("ESPC");
constexpr uint32_t tag_espf = tag_word("ESPF");
constexpr uint32_t tag_esps = tag_word("ESPS");
constexpr uint32_t tag_espt = tag_word("ESPT");
constexpr uint32_t tag_espe = tag_word("ESPE");
constexpr uint32_t tag_espx = tag_word("ESPX");

// The optional energy tail of "ESPC" and "ESPT": none sets the energy to
// all zero; one that does not decode fails and leaves it as it was.
IngestResult take_energy_tail(ReadCursor& cursor, EnergySnapshot& energy) {
  if (cursor.remaining() == 0) {
    energy = EnergySnapshot{};
    return common::Ok{};
  }
  auto tail = EnergySnapshot::decode(cursor);
  if (!tail.ok()) return std::move(tail).error();
  energy = std::move(tail).value();
  return common::Ok{};
}

}  // namespace

IngestResult Esp32TelemetryMerge::ingest(std::span<const uint8_t> datagram) {
  // This must come before the tag is read, since the next statement indexes four bytes.
  if (datagram.size() < udp_tag_bytes) return Esp32CanClientError::short_packet(udp_tag_bytes, datagram.size());
  const uint32_t tag = uint32_t(datagram[0]) | uint32_t(datagram[1]) << 8 | uint32_t(datagram[2]) << 16 |
                       uint32_t(datagram[3]) << 24;
  ReadCursor cursor(datagram.subspan(udp_tag_bytes));

  switch (tag) {
    case tag_espf: {
      auto fast = UdpVehicleFast::decode(cursor);
      if (!fast.ok()) return std::move(fast).error();
      vehicle.apply_udp_fast(fast.value());
      return common::Ok{};
    }
    case tag_esps: {
      auto slow = UdpVehicleSlow::decode(cursor);
      if (!slow.ok()) return std::move(slow).error();
      vehicle.apply_udp_slow(slow.value());
      return common::Ok{};
    }
    case tag_espx: {
      auto thermal = ThermalSnapshot::decode(cursor);
      if (!thermal.ok()) return std::move(thermal).error();
      vehicle.apply_thermal(thermal.value());
      return common::Ok{};
    }
    case tag_espe: {
      auto snapshot = EnergySnapshot::decode(cursor);
      if (!snapshot.ok()) return std::move(snapshot).error();
      energy = std::move(snapshot).value();
      return common::Ok{};
    }
    case tag_espc: {
      auto state = VehicleState::decode(cursor);
      if (!state.ok()) return std::move(state).error();
      // `vehicle` is replaced before the tail is decoded, so an error from the tail leaves the new
      // vehicle beside the old energy.
      vehicle = std::move(state).value();
      return take_energy_tail(cursor, energy);
    }
    case tag_espt: {
      auto fast = UdpVehicleFast::decode(cursor);
      if (!fast.ok()) return std::move(fast).error();
      // Continues on the same cursor, where the fast record ended; if either decode fails,
      // `vehicle` is unchanged.
      auto slow = UdpVehicleSlow::decode(cursor);
      if (!slow.ok()) return std::move(slow).error();
      vehicle = VehicleState::from_udp_split(fast.value(), slow.value());
      return take_energy_tail(cursor, energy);
    }
    default:
      return Esp32CanClientError::invalid_magic();
  }
}

}  // namespace esp32can_client
