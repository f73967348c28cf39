// Writes a seed corpus for esp32can_fuzzer into the directory given as the
// only argument: every record in its default form and with every field
// set, and step sequences in the fuzzer's selector format (selector byte
// modulo 7: 0 fast, 1 slow, 2 thermal, 3 fast and slow, 4 whole state,
// 5 energy record, 6 energy answer).
#include <cstdio>
#include <fstream>
#include <string>

#include "esp32can-client/testing/record_writer.h"

namespace {

using namespace esp32can_client;
using testing::Bytes;
using testing::encode_to;
using testing::fill_pattern;

bool write_seed(const std::string& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

template <class R>
Bytes pattern(uint32_t seed) {
  R record;
  fill_pattern(record, seed);
  return testing::encode(record);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed-directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  ThermalSnapshot thermal;
  thermal.thermal_list.assign(thermal_list_len, -128);
  bool ok = true;
  ok &= write_seed(dir, "vehicle_state_default", testing::encode(VehicleState{}));
  ok &= write_seed(dir, "vehicle_state_pattern", pattern<VehicleState>(1));
  ok &= write_seed(dir, "fast", pattern<UdpVehicleFast>(2));
  ok &= write_seed(dir, "slow", pattern<UdpVehicleSlow>(3));
  ok &= write_seed(dir, "thermal_default", testing::encode(thermal));
  ok &= write_seed(dir, "thermal_pattern", pattern<ThermalSnapshot>(4));
  ok &= write_seed(dir, "energy_snapshot", pattern<EnergySnapshot>(5));
  ok &= write_seed(dir, "energy_state", pattern<EnergyState>(6));
  ok &= write_seed(dir, "preflight", pattern<OtaUrlPreflightResult>(7));

  // Steps: "ESPX" then "ESPT" with its energy tail, an "ESPF", an "ESPS"
  // with short lists, an energy answer, a whole state.
  Bytes steps = {2};
  encode_to(steps, thermal);
  steps.push_back(3);
  UdpVehicleFast fast;
  fill_pattern(fast, 8);
  UdpVehicleSlow slow;
  fill_pattern(slow, 9);
  encode_to(steps, fast);
  encode_to(steps, slow);
  steps.push_back(5);
  encode_to(steps, EnergySnapshot{});
  steps.push_back(0);
  encode_to(steps, fast);
  slow.cell_readings.resize(3);
  slow.cell_capacities.clear();
  steps.push_back(1);
  encode_to(steps, slow);
  steps.push_back(6);
  encode_to(steps, EnergyState{});
  steps.push_back(4);
  encode_to(steps, VehicleState{});
  ok &= write_seed(dir, "steps", steps);

  // The preflight answer behind an ACK byte.
  Bytes ack = {0xAA};
  encode_to(ack, OtaUrlPreflightResult{});
  ok &= write_seed(dir, "ack_preflight", ack);
  if (!ok) {
    std::fprintf(stderr, "cannot write seeds into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
