// Writers of the bridge's records, the bridge's side of the encoding in
// protocol.h; for tests, benchmarks and fuzz seeds only, never linked by the
// server.
//
// `encode(record)` walks the record's field table (record_fields.h). The
// primitive writers build hand-made bytes, for example a varint in a
// non-minimal form or a list count the bytes cannot meet. A datagram is the
// four tag bytes followed by its records:
//
//   std::vector<uint8_t> d = start_datagram("ESPT");
//   encode_to(d, fast);
//   encode_to(d, slow);
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "esp32can-client/protocol.h"
#include "esp32can-client/testing/record_fields.h"

namespace esp32can_client::testing {

using Bytes = std::vector<uint8_t>;

void put_f32(Bytes& out, float value);    // 4 bytes little-endian
void put_u8(Bytes& out, uint8_t value);   // also a raw bool byte
void put_varint(Bytes& out, uint64_t value);  // minimal LEB128

// Appends `record`, field by field in wire order.
template <class R>
void encode_to(Bytes& out, const R& record);

template <class R>
Bytes encode(const R& record) {
  Bytes out;
  encode_to(out, record);
  return out;
}

// The bytes of one field of `record` as they appear on the wire.
template <class R>
Bytes encode_field(const R& record, const FieldSpec<R>& field);

// Sets every field of `record` to a valid value derived from `seed` and the
// field's position: numbers differ from field to field and from seed to
// seed, `mode` is (seed + position) % 4, a boolean is (seed + position) odd,
// and varints take several bytes. The cell lists get 96 entries and the
// thermal list 12; nested records are filled likewise.
template <class R>
void fill_pattern(R& record, uint32_t seed);

// The four ASCII bytes of `tag` ("ESPC", "ESPT", ...). REQUIRES: 4 bytes.
Bytes start_datagram(std::string_view tag);

}  // namespace esp32can_client::testing
