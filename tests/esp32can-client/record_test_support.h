// Helpers shared by the record tests: decoding a byte vector into an
// outcome that prints well, field offsets from the writer's tables, byte
// splicing, and a walk over every record type that has a decoder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "esp32can-client/protocol.h"
#include "esp32can-client/testing/record_fields.h"
#include "esp32can-client/testing/record_writer.h"

namespace esp32can_client::test_support {

using testing::Bytes;

template <class R>
struct Decoded {
  std::optional<R> value;               // set on success
  std::optional<CodecFailure> failure;  // set on failure
  size_t position = 0;                  // the cursor afterwards
};

// Decodes one R from `bytes`, the cursor starting at `start`.
template <class R>
Decoded<R> decode_bytes(const Bytes& bytes, size_t start = 0) {
  ReadCursor cursor(bytes);
  cursor.set_position(start);
  auto result = R::decode(cursor);
  Decoded<R> out;
  out.position = cursor.position();
  if (result.ok()) {
    out.value = std::move(result).value();
  } else {
    EXPECT_EQ(result.error().kind(), Esp32CanClientError::Kind::codec);
    out.failure = result.error().codec_failure();
  }
  return out;
}

inline std::string failure_name(const std::optional<CodecFailure>& f) {
  return f ? std::string(codec_failure_text(*f)) : std::string("success");
}

// Byte offset of the field `name` in the encoding of `record`.
template <class R>
size_t field_offset(const R& record, std::string_view name) {
  size_t offset = 0;
  for (const auto& field : testing::record_fields<R>()) {
    if (field.name == name) return offset;
    offset += testing::encode_field(record, field).size();
  }
  ADD_FAILURE() << "no field " << name;
  return 0;
}

// `bytes` with `remove` bytes at `at` replaced by `insert`.
inline Bytes splice(Bytes bytes, size_t at, size_t remove, const Bytes& insert) {
  bytes.erase(bytes.begin() + at, bytes.begin() + at + remove);
  bytes.insert(bytes.begin() + at, insert.begin(), insert.end());
  return bytes;
}

// Calls f.template operator()<R>(name) for every record with a decoder.
template <class F>
void for_each_decodable_record(F&& f) {
  f.template operator()<VehicleState>("VehicleState");
  f.template operator()<UdpVehicleFast>("UdpVehicleFast");
  f.template operator()<UdpVehicleSlow>("UdpVehicleSlow");
  f.template operator()<ThermalSnapshot>("ThermalSnapshot");
  f.template operator()<EnergySnapshot>("EnergySnapshot");
  f.template operator()<EnergyState>("EnergyState");
  f.template operator()<OtaUrlPreflightResult>("OtaUrlPreflightResult");
}

}  // namespace esp32can_client::test_support
