// The record codec: sizes and byte layout of the defaults, round trips of
// every record, the encoding rules at their limits, and all-or-nothing
// failures.
#include "esp32can-client/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "record_test_support.h"

namespace esp32can_client {
namespace {

using test_support::decode_bytes;
using test_support::Decoded;
using test_support::failure_name;
using test_support::field_offset;
using test_support::splice;
using testing::Bytes;
using testing::encode;
using testing::fill_pattern;
using testing::record_fields;

// The range is half-open and unchecked, so `from <= to <= b.size()` must hold. slice(e, 989, 993)
// gives the last four bytes of a 993-byte record.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// The layout of the default state, checked against offsets worked out by
// hand from the field list (not from the writer's table).
TEST(RecordCodecTest, DefaultVehicleStateIs359Bytes) {
  const Bytes b = encode(VehicleState{});
  // This stops the test on a wrong size, because the slices below read up to byte 354 + 5 = 359
  // without a bounds check.
  ASSERT_EQ(b.size(), 359u);
  struct Case {
    std::string name;
    size_t offset;
    // The length of `want` also sets how many bytes are compared from `offset`.
    Bytes want;
  };
  // Offsets follow from the lengths before them. The count byte at 38 is followed by 93 one-byte
  // zeros, which puts the next count at 38 + 1 + 93 = 132 and thermal_list at 132 + 1 + 93 = 226.
  // thermal_array has no count byte: its nine entries fill 278 to 286 and the counters start at
  // 287. Floats are little-endian IEEE singles, so -1.0 (0xBF800000) is stored as 00 00 80 BF.
  const Case cases[] = {
      {"mode", 0, {0x00}},
      {"fast_value_2 -1.0", 5, {0x00, 0x00, 0x80, 0xBF}},
      {"pack_current_a -999.0", 13, {0x00, 0xC0, 0x79, 0xC4}},
      {"slow_byte_4 255", 33, {0xFF}},
      {"slow_value_5 -1000.0", 34, {0x00, 0x00, 0x7A, 0xC4}},
      {"cell_readings count 93", 38, {93}},
      {"cell_capacities count 93", 132, {93}},
      {"thermal_list 12 x -128", 226, {12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {"slow_byte_5 and the words", 251, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"thermal_array 9 x -128", 278, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {"counters", 287, {0, 0, 0, 0}},
      {"odometer_km -1.0", 315, {0x00, 0x00, 0x80, 0xBF}},
      {"thermal_value_11 and flag", 354, {0x00, 0x00, 0x80, 0xBF, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(slice(b, c.offset, c.offset + c.want.size()), c.want) << c.name;

  const Decoded<VehicleState> d = decode_bytes<VehicleState>(b);
  ASSERT_TRUE(d.value) << failure_name(d.failure);
  EXPECT_EQ(*d.value, VehicleState{});
  EXPECT_EQ(d.position, 359u);
  // Comparing with VehicleState{} only shows that the bytes lead back to the default. These two
  // literals pin what the default lists hold, so a changed default is noticed here.
  EXPECT_EQ(d.value->cell_readings, std::vector<uint16_t>(93, 0));
  EXPECT_EQ(d.value->thermal_list, std::vector<int8_t>(12, -128));
}

// The sizes and field counts are literals on purpose: a field added, dropped or widened in a
// record or its table shows up here as a changed number.
TEST(RecordCodecTest, RecordSizes) {
  EnergyState energy;
  energy.usable_kwh = 14.5f;
  const Bytes e = encode(energy);
  ASSERT_EQ(e.size(), 993u);
  // 14.5f is 0x41680000, stored low byte first. Finding it at 989 to 992 shows that usable_kwh is
  // the last field of the record.
  EXPECT_EQ(slice(e, 989, 993), (Bytes{0x00, 0x00, 0x68, 0x41}));
  const Decoded<EnergyState> d = decode_bytes<EnergyState>(e);
  ASSERT_TRUE(d.value) << failure_name(d.failure);
  EXPECT_EQ(*d.value, energy);

  ThermalSnapshot thermal;
  // The encoded size grows with the list, so its length is fixed at 12 before the size is
  // compared.
  thermal.thermal_list.assign(12, 0);
  EXPECT_EQ(encode(thermal).size(), 67u);
  EXPECT_EQ(encode(EnergySnapshot{}).size(), 318u);
  EXPECT_EQ(encode(TripMeterSlot{}).size(), 29u);
  // field_offset and the boolean test walk these same tables, so they can only reach fields that
  // have a row here.
  EXPECT_EQ(record_fields<VehicleState>().size(), 55u);
  EXPECT_EQ(record_fields<UdpVehicleFast>().size(), 20u);
  EXPECT_EQ(record_fields<UdpVehicleSlow>().size(), 21u);
  EXPECT_EQ(record_fields<ThermalSnapshot>().size(), 14u);
  EXPECT_EQ(record_fields<EnergyState>().size(), 13u);
  EXPECT_EQ(record_fields<OtaUrlPreflightResult>().size(), 5u);
}

// Every field set to a value of its own (varints of several bytes, lists of
// 96 entries), followed by bytes of another record: the record comes back
// equal and the cursor stops right behind it.
TEST(RecordCodecTest, EveryRecordRoundTrips) {
  // The record type arrives as the explicit template argument R. A failed ASSERT returns from this
  // lambda only, so the walk goes on with the next record type.
  test_support::for_each_decodable_record([]<class R>(const char* name) {
    for (uint32_t seed : {1u, 2u, 7u}) {
      R record;
      fill_pattern(record, seed);
      Bytes b = encode(record);
      // Taken before the two foreign bytes are added, so that it is the position where the cursor
      // has to stop.
      const size_t size = b.size();
      b.push_back(0xAA);
      b.push_back(0xBB);
      const Decoded<R> d = decode_bytes<R>(b);
      ASSERT_TRUE(d.value) << name << " seed " << seed << ": " << failure_name(d.failure);
      EXPECT_TRUE(*d.value == record) << name << " seed " << seed;
      EXPECT_EQ(d.position, size) << name << " seed " << seed;
    }
  });
}

// A record cut short anywhere fails with end of input, and the cursor stays
// where the decode started.
TEST(RecordCodecTest, TruncatedRecordsFailWithEndOfInput) {
  test_support::for_each_decodable_record([]<class R>(const char* name) {
    R record;
    fill_pattern(record, 5);
    // Starting at 2 rather than 0 tells a cursor put back to its start apart from one merely reset
    // to zero.
    const Bytes full = splice(encode(record), 0, 0, {0xEE, 0xEE});  // two bytes before the record
    // The cuts run from no record bytes at all (len 2) to all but the last one.
    for (size_t len = 2; len < full.size(); ++len) {
      const Decoded<R> d = decode_bytes<R>(Bytes(full.begin(), full.begin() + len), 2);
      ASSERT_EQ(d.failure, CodecFailure::end_of_input) << name << " cut at " << len - 2;
      ASSERT_EQ(d.position, 2u) << name << " cut at " << len - 2;
    }
  });
}

// A byte of 2 in place of any boolean fails as bad boolean.
TEST(RecordCodecTest, BooleanByteTwoFailsAnywhere) {
  test_support::for_each_decodable_record([]<class R>(const char* name) {
    R record;
    fill_pattern(record, 4);
    const Bytes b = encode(record);
    for (const auto& field : record_fields<R>()) {
      if (field.kind != testing::WireKind::boolean) continue;
      // The offset has to come from the same record that produced `b`, since varints and lists
      // ahead of the field change length with their values. splice works on a copy, so `b` is
      // intact for the next field.
      const Decoded<R> d = decode_bytes<R>(splice(b, field_offset(record, field.name), 1, {2}));
      EXPECT_EQ(d.failure, CodecFailure::bad_boolean) << name << "." << field.name;
      EXPECT_EQ(d.position, 0u) << name << "." << field.name;
    }
  });
  // Booleans inside the nested records: the last trip slot's `active`, the
  // first trip session's and the last charge session's `in_use`.
  const Bytes snapshot = encode(EnergySnapshot{});
  // Ten slots of 29 bytes start at 24, so the last one starts at 24 + 9 * 29 = 285 and its flag is
  // at 301.
  EXPECT_EQ(decode_bytes<EnergySnapshot>(splice(snapshot, 24 + 9 * 29 + 16, 1, {2})).failure,
            CodecFailure::bad_boolean);
  const Bytes state = encode(EnergyState{});
  // 314 is 24 + 10 * 29, the first byte behind ten slots of 29 bytes.
  EXPECT_EQ(decode_bytes<EnergyState>(splice(state, 314, 1, {2})).failure, CodecFailure::bad_boolean);
  // Sessions are 19 bytes apart from 684, so index 15 starts at 969, with its flag as the first
  // byte.
  EXPECT_EQ(decode_bytes<EnergyState>(splice(state, 684 + 15 * 19, 1, {2})).failure, CodecFailure::bad_boolean);
}

// The encoding rules at their limits, each case a field of a real record
// replaced by the bytes under test.
TEST(RecordCodecTest, EncodingLimits) {
  // Default records keep the replaced numbers and counts one byte long, which is why most cases
  // remove exactly one byte.
  const Bytes state = encode(VehicleState{});
  UdpVehicleFast fast_record;
  const Bytes fast = encode(fast_record);
  const size_t counter_1 = field_offset(fast_record, "fast_counter_1");
  UdpVehicleSlow slow_record;  // both lists empty: 00 00 at the start
  const Bytes slow = encode(slow_record);
  const size_t word_1 = field_offset(slow_record, "slow_word_1");
  const Bytes ota = encode(OtaUrlPreflightResult{});  // flag_1, code_1 at 1

  struct Case {
    std::string name;
    std::function<std::optional<CodecFailure>()> decode;
    std::optional<CodecFailure> want_failure;
    // Runs only when a case both expects and gets success, so failure cases leave the default in
    // place.
    std::function<bool()> check = [] { return true; };
  };
  // Each case's `decode` stores its outcome here and its `check` reads it afterwards, so a check
  // has to run before the next decode of the same record type.
  Decoded<VehicleState> vs;
  Decoded<UdpVehicleFast> vf;
  Decoded<UdpVehicleSlow> vw;
  Decoded<OtaUrlPreflightResult> vo;
  auto state_with = [&](size_t at, size_t remove, Bytes insert) {
    // The parameters are captured by value because they are gone once state_with returns. `state`
    // and `vs` are captured by reference and outlive the case table.
    return [&, at, remove, insert] { return (vs = decode_bytes<VehicleState>(splice(state, at, remove, insert))).failure; };
  };
  auto fast_with = [&](size_t at, Bytes insert) {
    return [&, at, insert] { return (vf = decode_bytes<UdpVehicleFast>(splice(fast, at, 1, insert))).failure; };
  };
  auto slow_with = [&](size_t at, size_t remove, Bytes insert) {
    // For the count case built from slow.size(), the count byte itself is part of that size, so
    // only slow.size() - 1 bytes follow it. The size has to stay below 128 for the count to remain
    // a single varint byte.
    return [&, at, remove, insert] { return (vw = decode_bytes<UdpVehicleSlow>(splice(slow, at, remove, insert))).failure; };
  };
  auto ota_with = [&](Bytes insert) {
    return [&, insert] { return (vo = decode_bytes<OtaUrlPreflightResult>(splice(ota, 1, 1, insert))).failure; };
  };
  // Varints carry seven bits per byte, lowest first, and the high bit means another byte follows.
  // FF FF 03 is 127 + 127 * 128 + 3 * 16384 = 65535, while a last byte of 04 exceeds 16 bits. A
  // fifth byte has room for four bits of a u32, a tenth for one bit of a u64. Padded forms are
  // accepted: 83 00 reads as 3 and moves the end from 359 to 360. Mode's u32 maximum is a valid
  // varint, so it fails on range instead.
  const std::vector<Case> cases = {
      {"mode 83 00 is 3", state_with(0, 1, {0x83, 0x00}), std::nullopt,
       [&] { return vs.value->mode == 3 && vs.position == 360; }},
      {"mode 04 is out of range", state_with(0, 1, {0x04}), CodecFailure::out_of_range},
      {"mode u32 max is out of range", state_with(0, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), CodecFailure::out_of_range},
      {"mode with a sixth byte", state_with(0, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), CodecFailure::bad_varint},
      {"u16 element ff ff 03 is 65535", slow_with(0, 1, {0x01, 0xFF, 0xFF, 0x03}), std::nullopt,
       [&] { return vw.value->cell_readings == std::vector<uint16_t>{65535}; }},
      {"u16 element ff ff 04 is a bad varint", slow_with(0, 1, {0x01, 0xFF, 0xFF, 0x04}), CodecFailure::bad_varint},
      {"u16 element with a continued third byte", slow_with(0, 1, {0x01, 0x80, 0x80, 0x80, 0x00}),
       CodecFailure::bad_varint},
      {"u16 element 80 00 is 0", slow_with(0, 1, {0x01, 0x80, 0x00}), std::nullopt,
       [&] { return vw.value->cell_readings == std::vector<uint16_t>{0}; }},
      {"u16 element cut short", slow_with(0, slow.size(), {0x01, 0xFF, 0xFF}), CodecFailure::end_of_input},
      {"u16 code ff ff 03 is 65535", ota_with({0xFF, 0xFF, 0x03}), std::nullopt,
       [&] { return vo.value->code_1 == 65535; }},
      {"u16 code ff ff 04 is a bad varint", ota_with({0xFF, 0xFF, 0x04}), CodecFailure::bad_varint},
      {"u32 max", slow_with(word_1, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), std::nullopt,
       [&] { return vw.value->slow_word_1 == 4294967295u; }},
      {"u32 fifth byte 10", slow_with(word_1, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}), CodecFailure::bad_varint},
      {"u32 five bytes non-minimal 0", slow_with(word_1, 1, {0x80, 0x80, 0x80, 0x80, 0x00}), std::nullopt,
       [&] { return vw.value->slow_word_1 == 0; }},
      {"u32 with a sixth byte", slow_with(word_1, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), CodecFailure::bad_varint},
      {"u64 max", fast_with(counter_1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), std::nullopt,
       [&] { return vf.value->fast_counter_1 == UINT64_MAX; }},
      {"u64 tenth byte 02", fast_with(counter_1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       CodecFailure::bad_varint},
      {"u64 ten bytes non-minimal 0", fast_with(counter_1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       std::nullopt, [&] { return vf.value->fast_counter_1 == 0 && vf.position == fast.size() + 9; }},
      {"u64 with an eleventh byte",
       fast_with(counter_1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       CodecFailure::bad_varint},
      {"list count 2^62", slow_with(0, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}),
       CodecFailure::end_of_input},
      {"list count one above the remaining bytes", slow_with(0, 1, {uint8_t(slow.size())}), CodecFailure::end_of_input},
      {"i8 list count 2^62", state_with(226, 13, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}),
       CodecFailure::end_of_input},
      {"empty input", slow_with(0, slow.size(), {}), CodecFailure::end_of_input},
  };
  for (const Case& c : cases) {
    const std::optional<CodecFailure> got = c.decode();
    EXPECT_EQ(got, c.want_failure) << c.name << ": got " << failure_name(got);
    // The checks dereference `value`, which is empty after a failed decode, so both the result and
    // the expectation must be success.
    if (!got && !c.want_failure) {
      EXPECT_TRUE(c.check()) << c.name;
    }
  }
}

// A filled record has the same 318 bytes as the default one in RecordSizes, so its values do not
// change its length. One byte less fails, and bytes behind it stay unread.
TEST(RecordCodecTest, EnergySnapshotLength) {
  EnergySnapshot e;
  fill_pattern(e, 9);
  Bytes b = encode(e);
  ASSERT_EQ(b.size(), 318u);
  EXPECT_EQ(decode_bytes<EnergySnapshot>(Bytes(b.begin(), b.begin() + 317)).failure, CodecFailure::end_of_input);
  b.insert(b.end(), {1, 2, 3, 4, 5});
  const Decoded<EnergySnapshot> d = decode_bytes<EnergySnapshot>(b);
  ASSERT_TRUE(d.value) << failure_name(d.failure);
  EXPECT_EQ(d.position, 318u);
  EXPECT_EQ(*d.value, e);
}

}  // namespace
}  // namespace esp32can_client
