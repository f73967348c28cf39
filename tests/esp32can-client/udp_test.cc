// Taking in telemetry datagrams: which tag changes what, what a failure
// leaves behind, and the two energy-tail cases of "ESPC" and "ESPT".
#include "esp32can-client/udp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_test_support.h"

namespace esp32can_client {
namespace {

using testing::Bytes;
using testing::encode_to;
using testing::fill_pattern;
using testing::start_datagram;

// Records are appended behind the tag in argument order, because the fold over the comma operator
// runs left to right. ESPT therefore needs its fast record passed before the slow one, and an
// energy tail passed last.
template <class... R>
Bytes datagram(std::string_view tag, const R&... records) {
  Bytes d = start_datagram(tag);
  (encode_to(d, records), ...);
  return d;
}

// Takes the bytes by value, so the caller's datagram stays as it was and the longer copy is
// returned.
Bytes with_extra(Bytes d, size_t n) {
  d.insert(d.end(), n, 0x7f);
  return d;
}

// The tests count on one type and seed giving equal records each time: a datagram and the value
// expected from it are often built by separate calls.
template <class R>
R pattern(uint32_t seed) {
  R r;
  fill_pattern(r, seed);
  return r;
}

// A merge that has seen one of every record, so each later case can tell
// changed parts from kept ones.
Esp32TelemetryMerge seeded_merge() {
  Esp32TelemetryMerge m;
  // Seeds 11 and 12 are used for no incoming record in these tests, which take 1 to 8, so a part
  // that was kept can be told from one that was merged.
  m.vehicle = pattern<VehicleState>(11);
  m.energy = pattern<EnergySnapshot>(12);
  return m;
}

// Folds success and failure into one string, so a single EXPECT_EQ checks both and prints the
// actual error on a mismatch.
std::string outcome(const IngestResult& r) { return r.ok() ? "ok" : r.error().debug(); }

// Each case starts from its own seeded merge and must leave both halves equal to the copy taken
// before. The ESPT case is the telling one: its fast record is whole, yet nothing of it may be
// merged once the slow record fails to decode.
TEST(Esp32TelemetryMergeTest, RejectedDatagramsChangeNothing) {
  const Bytes fast = datagram("ESPF", pattern<UdpVehicleFast>(1));
  const Bytes espt = datagram("ESPT", pattern<UdpVehicleFast>(1), pattern<UdpVehicleSlow>(2));
  const Bytes espc = datagram("ESPC", pattern<VehicleState>(1));
  const size_t fast_len = fast.size() - udp_tag_bytes;
  Bytes bad_slow = espt;
  bad_slow.resize(espt.size() - 1);  // the slow record's last varint cut short
  Bytes bad_boolean = fast;
  // The offset counts from the start of the record, hence the added tag length. The value 2 is
  // neither false nor true, and the length is untouched, so the failure must be BadBoolean and not
  // EndOfInput.
  bad_boolean[udp_tag_bytes + test_support::field_offset(pattern<UdpVehicleFast>(1), "is_charging")] = 2;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  // The length check covers the tag alone: three bytes give ShortPacket, while the bare four-byte
  // tag passes and fails later in the codec. The unknown tag carries 400 more bytes, so its
  // refusal cannot come from a lack of data.
  const std::vector<Case> cases = {
      {"empty", {}, "ShortPacket { expected: 4, got: 0 }"},
      {"three bytes", {'E', 'S', 'P'}, "ShortPacket { expected: 4, got: 3 }"},
      {"tag only", start_datagram("ESPF"), "Codec(EndOfInput)"},
      {"unknown tag", with_extra(start_datagram("ESPQ"), 400), "InvalidMagic"},
      {"lower-case tag", datagram("espf", pattern<UdpVehicleFast>(1)), "InvalidMagic"},
      {"fast cut short", Bytes(fast.begin(), fast.begin() + udp_tag_bytes + fast_len - 1), "Codec(EndOfInput)"},
      {"bad boolean", bad_boolean, "Codec(BadBoolean)"},
      {"ESPT with a bad slow part", bad_slow, "Codec(EndOfInput)"},
      {"ESPC cut short", Bytes(espc.begin(), espc.begin() + 30), "Codec(EndOfInput)"},
  };
  for (const Case& c : cases) {
    Esp32TelemetryMerge m = seeded_merge();
    const Esp32TelemetryMerge before = m;
    EXPECT_EQ(outcome(m.ingest(c.bytes)), c.want) << c.name;
    EXPECT_EQ(m.vehicle, before.vehicle) << c.name;
    EXPECT_EQ(m.energy, before.energy) << c.name;
  }
}

// Expected states are made by applying the record to a copy of the base with VehicleState's own
// methods. The test thus pins which tag leads to which method and which half is kept, not how the
// methods map single fields.
TEST(Esp32TelemetryMergeTest, EachTagMergesItsRecordAndIgnoresTrailingBytes) {
  const auto fast = pattern<UdpVehicleFast>(1);
  const auto slow = pattern<UdpVehicleSlow>(2);
  const auto thermal = pattern<ThermalSnapshot>(3);
  const auto energy = pattern<EnergySnapshot>(4);
  const Esp32TelemetryMerge base = seeded_merge();

  struct Case {
    const char* name;
    Bytes bytes;
    VehicleState want_vehicle;
    EnergySnapshot want_energy;
  };
  std::vector<Case> cases;
  {
    VehicleState v = base.vehicle;
    v.apply_udp_fast(fast);
    cases.push_back({"ESPF", datagram("ESPF", fast), v, base.energy});
  }
  {
    VehicleState v = base.vehicle;
    v.apply_udp_slow(slow);
    cases.push_back({"ESPS", datagram("ESPS", slow), v, base.energy});
  }
  {
    VehicleState v = base.vehicle;
    v.apply_thermal(thermal);
    cases.push_back({"ESPX", datagram("ESPX", thermal), v, base.energy});
  }
  cases.push_back({"ESPE", datagram("ESPE", energy), base.vehicle, energy});
  // The count is taken before the loop because push_back grows the vector; with a live size the
  // loop would never end. The case is copied for the same reason, as a reference could dangle once
  // the vector reallocates. Four cases become eight.
  for (size_t i = 0, n = cases.size(); i < n; ++i) {
    Case c = cases[i];
    c.bytes = with_extra(c.bytes, 9);
    cases.push_back({"with trailing bytes", c.bytes, c.want_vehicle, c.want_energy});
  }
  for (const Case& c : cases) {
    Esp32TelemetryMerge m = base;
    ASSERT_TRUE(m.ingest(c.bytes).ok()) << c.name;
    EXPECT_EQ(m.vehicle, c.want_vehicle) << c.name;
    EXPECT_EQ(m.energy, c.want_energy) << c.name;
  }
}

// What follows the vehicle part decides the energy: nothing resets it to defaults, a full record
// replaces it, and a partial one fails the call but leaves the new vehicle state in place.
TEST(Esp32TelemetryMergeTest, WholeStateDatagramsAndTheirEnergyTail) {
  const auto state = pattern<VehicleState>(5);
  const auto fast = pattern<UdpVehicleFast>(6);
  const auto slow = pattern<UdpVehicleSlow>(7);
  const auto energy = pattern<EnergySnapshot>(8);
  // Built from the two records alone, with no base state, so none of the seeded vehicle fields may
  // survive an ESPT.
  const VehicleState split = VehicleState::from_udp_split(fast, slow);
  const Esp32TelemetryMerge base = seeded_merge();

  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    VehicleState want_vehicle;
    EnergySnapshot want_energy;
  };
  // Stray bytes count differently by position. Five after a complete energy record are ignored,
  // but ten straight after the vehicle part are read as the start of an energy record and run out.
  const std::vector<Case> cases = {
      {"ESPC without tail zeroes the energy", datagram("ESPC", state), true, state, EnergySnapshot{}},
      {"ESPC with tail", datagram("ESPC", state, energy), true, state, energy},
      {"ESPC with tail and more", with_extra(datagram("ESPC", state, energy), 5), true, state, energy},
      // The vehicle part is taken in, the energy kept, and the call fails.
      {"ESPC with 10 stray bytes", with_extra(datagram("ESPC", state), 10), false, state, base.energy},
      {"ESPT without tail", datagram("ESPT", fast, slow), true, split, EnergySnapshot{}},
      {"ESPT with tail", datagram("ESPT", fast, slow, energy), true, split, energy},
      {"ESPT with 10 stray bytes", with_extra(datagram("ESPT", fast, slow), 10), false, split, base.energy},
  };
  for (const Case& c : cases) {
    Esp32TelemetryMerge m = base;
    const IngestResult r = m.ingest(c.bytes);
    // State is compared for failing cases too, since here, unlike with the rejected datagrams, an
    // error does not mean that nothing changed.
    EXPECT_EQ(outcome(r), c.ok ? "ok" : "Codec(EndOfInput)") << c.name;
    EXPECT_EQ(m.vehicle, c.want_vehicle) << c.name;
    EXPECT_EQ(m.energy, c.want_energy) << c.name;
  }
}

// ESPT builds the vehicle state anew from its two records, neither of which brings the thermal
// values back, so what an earlier ESPX merged is lost.
TEST(Esp32TelemetryMergeTest, EsptAfterEspxPutsThermalFieldsBack) {
  Esp32TelemetryMerge m;
  ASSERT_TRUE(m.ingest(datagram("ESPX", pattern<ThermalSnapshot>(3))).ok());
  // Guards the checks below: had the pattern happened to give -1000, they would pass without
  // showing any reset.
  ASSERT_NE(m.vehicle.thermal_value_1, -1000.0f);
  ASSERT_TRUE(m.ingest(datagram("ESPT", pattern<UdpVehicleFast>(1), pattern<UdpVehicleSlow>(2))).ok());
  const VehicleState defaults;
  EXPECT_EQ(m.vehicle.thermal_value_1, -1000.0f);
  EXPECT_EQ(m.vehicle.thermal_value_11, -1.0f);
  EXPECT_EQ(m.vehicle.thermal_array, defaults.thermal_array);
  EXPECT_EQ(m.vehicle.thermal_list, defaults.thermal_list);
  EXPECT_FALSE(m.vehicle.thermal_flag);
}

}  // namespace
}  // namespace esp32can_client
