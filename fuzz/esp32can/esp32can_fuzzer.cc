// Fuzzes the vehicle-bridge record decoders and the merges into the
// vehicle state with arbitrary bytes, as any sender on the network could
// send them.
//
// 1. Every decoder reads the whole input from its first byte. A failure
//    must leave the cursor where it was; a success must stop within the
//    input, and the record written back in its minimal form must be no
//    longer than the bytes consumed and decode to the same bytes again.
// 2. The input is read as a sequence of steps, each a selector byte and
//    the records it names, applied to one running state the way the UDP
//    ingest and the live pull apply them. A failed decode must leave the
//    running state unchanged.
// 3. The input is taken in as one telemetry datagram by the UDP ingest's
//    merge. A refused datagram must keep the energy record, and the
//    vehicle state too unless it is an "ESPC" or "ESPT" whose vehicle part
//    merged before its energy tail failed.
// A crash, a read outside the input, an abort from a check below or any
// undefined behaviour fails the run; run with -malloc_limit_mb to catch
// an allocation the input cannot justify.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "esp32can-client/protocol.h"
#include "esp32can-client/testing/record_writer.h"
#include "esp32can-client/udp.h"

namespace {

using namespace esp32can_client;
using testing::Bytes;
using testing::encode;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

template <class R>
void check_decoder(std::span<const uint8_t> input) {
  ReadCursor cursor(input);
  auto result = R::decode(cursor);
  if (!result.ok()) {
    check(result.error().kind() == Esp32CanClientError::Kind::codec, "decode failure is a codec error");
    check(cursor.position() == 0, "failed decode leaves the cursor");
    return;
  }
  const size_t consumed = cursor.position();
  check(consumed > 0 && consumed <= input.size(), "decode stops within the input");
  const Bytes canonical = encode(result.value());
  check(canonical.size() <= consumed, "minimal form no longer than the input");
  ReadCursor again(canonical);
  auto second = R::decode(again);
  check(second.ok(), "minimal form decodes");
  check(again.position() == canonical.size(), "minimal form decodes whole");
  check(encode(second.value()) == canonical, "minimal form is stable");
}

// Decodes one R at the cursor into `out`; false (cursor unmoved) on failure.
template <class R>
bool next(ReadCursor& cursor, R& out) {
  const size_t before = cursor.position();
  auto result = R::decode(cursor);
  if (!result.ok()) {
    check(cursor.position() == before, "failed decode leaves the cursor");
    return false;
  }
  out = std::move(result).value();
  return true;
}

void run_steps(std::span<const uint8_t> input) {
  VehicleState state;
  EnergySnapshot energy;
  ReadCursor cursor(input);
  while (cursor.remaining() > 0) {
    const uint8_t selector = cursor.rest()[0];
    cursor.set_position(cursor.position() + 1);
    const Bytes state_before = encode(state);
    bool ok = false;
    switch (selector % 7) {
      case 0: {
        UdpVehicleFast fast;
        if ((ok = next(cursor, fast))) state.apply_udp_fast(fast);
        break;
      }
      case 1: {
        UdpVehicleSlow slow;
        if ((ok = next(cursor, slow))) {
          state.apply_udp_slow(slow);
          check(state.cell_readings == slow.cell_readings && state.cell_capacities == slow.cell_capacities,
                "slow lists copied");
        }
        break;
      }
      case 2: {
        ThermalSnapshot thermal;
        if ((ok = next(cursor, thermal))) {
          const std::vector<int8_t> list_before = state.thermal_list;
          state.apply_thermal(thermal);
          check(state.thermal_list == (thermal.thermal_list.size() == thermal_list_len ? thermal.thermal_list
                                                                                        : list_before),
                "thermal list replaced at twelve entries only");
        }
        break;
      }
      case 3: {
        UdpVehicleFast fast;
        UdpVehicleSlow slow;
        const size_t at = cursor.position();
        if ((ok = next(cursor, fast) && next(cursor, slow))) {
          state = VehicleState::from_udp_split(fast, slow);
          check(state.thermal_list == VehicleState{}.thermal_list, "split rebuild resets the thermal list");
        } else {
          cursor.set_position(at);
        }
        break;
      }
      case 4: {
        VehicleState whole;
        if ((ok = next(cursor, whole))) state = std::move(whole);
        break;
      }
      case 5:
        ok = next(cursor, energy);
        break;
      case 6: {
        EnergyState answer;
        if ((ok = next(cursor, answer))) energy = EnergySnapshot::from_energy_state(answer);
        break;
      }
    }
    check(state.mode < vehicle_mode_count, "mode in range");
    if (!ok) {
      check(encode(state) == state_before, "failed step changes nothing");
      break;
    }
  }
  // The preflight answer is only ever read behind an ACK byte.
  if (!input.empty() && input[0] == 0xAA) {
    ReadCursor ack(input.subspan(1));
    OtaUrlPreflightResult preflight;
    (void)next(ack, preflight);
  }
}

void check_ingest(std::span<const uint8_t> input) {
  Esp32TelemetryMerge merge;
  testing::fill_pattern(merge.vehicle, 1);
  testing::fill_pattern(merge.energy, 2);
  const Bytes vehicle_before = encode(merge.vehicle);
  const Bytes energy_before = encode(merge.energy);
  if (merge.ingest(input).ok()) return;
  check(encode(merge.energy) == energy_before, "refused datagram keeps the energy");
  const bool whole_state = input.size() >= udp_tag_bytes && input[0] == 'E' && input[1] == 'S' &&
                           input[2] == 'P' && (input[3] == 'C' || input[3] == 'T');
  if (!whole_state) check(encode(merge.vehicle) == vehicle_before, "refused datagram keeps the vehicle state");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  check_decoder<VehicleState>(input);
  check_decoder<UdpVehicleFast>(input);
  check_decoder<UdpVehicleSlow>(input);
  check_decoder<ThermalSnapshot>(input);
  check_decoder<EnergySnapshot>(input);
  check_decoder<EnergyState>(input);
  check_decoder<OtaUrlPreflightResult>(input);
  run_steps(input);
  check_ingest(input);
  return 0;
}
