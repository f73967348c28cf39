// Internal to the protocol module: the field reader every record decoder
// is written with.
//
// Reads go straight from the caller's buffer. A failure is sticky: the
// first one is kept, every later read returns zero without touching the
// input, and `finish` turns the whole decode into that failure, so a
// decoder is written as a plain sequence of field reads and checks once at
// the end. The reader works on its own copy of the position; the cursor
// moves only when the record decoded whole.
//
// Thread safety: one reader per decode, on the decoding thread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "esp32can-client/error.h"
#include "esp32can-client/protocol_cursor.h"

namespace esp32can_client::detail {

class RecordReader {
 public:
  explicit RecordReader(const ReadCursor& cursor)
      : data_(cursor.bytes().data()), pos_(cursor.position()), end_(cursor.bytes().size()) {}

  // 4 bytes, IEEE-754 single precision, little-endian; NaN payloads kept.
  float f32() {
    if (end_ - pos_ < 4) {
      fail(CodecFailure::end_of_input);
      return 0.0f;
    }
    uint32_t bits;
    std::memcpy(&bits, data_ + pos_, 4);
    pos_ += 4;
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    return std::bit_cast<float>(bits);
  }

  uint8_t u8() {
    if (pos_ == end_) {
      fail(CodecFailure::end_of_input);
      return 0;
    }
    return data_[pos_++];
  }

  bool boolean() {
    const uint8_t b = u8();
    if (b > 1) {
      fail(CodecFailure::bad_boolean);
      return false;
    }
    return b == 1;
  }

  // LEB128 varints: at most 3, 5 and 10 bytes, the last byte carrying only
  // the bits the type has left (2, 4 and 1 bits).
  uint16_t u16() { return static_cast<uint16_t>(varint(3, 0x03)); }
  uint32_t u32() { return static_cast<uint32_t>(varint(5, 0x0F)); }
  uint64_t u64() { return varint(10, 0x01); }

  // A u32 variant index; an index at or above `variant_count` is out of range.
  uint8_t enumeration(uint32_t variant_count) {
    const uint32_t index = u32();
    if (index >= variant_count) {
      fail(CodecFailure::out_of_range);
      return 0;
    }
    return static_cast<uint8_t>(index);
  }

  template <size_t N>
  void i8_array(std::array<int8_t, N>& out) {
    if (end_ - pos_ < N) {
      fail(CodecFailure::end_of_input);
      return;
    }
    std::memcpy(out.data(), data_ + pos_, N);
    pos_ += N;
  }

  // Lists replace `out`'s content and reuse its capacity.
  void u16_list(std::vector<uint16_t>& out) {
    const uint64_t n = list_count();
    out.clear();
    out.reserve(n);
    for (uint64_t i = 0; i < n && !failed_; ++i) out.push_back(u16());
  }
  void i8_list(std::vector<int8_t>& out) {
    const uint64_t n = list_count();
    out.resize(n);
    if (n == 0) return;  // memcpy wants valid pointers even for no bytes
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
  }

  // Moves `cursor` behind the record and hands it out, or returns the first
  // failure and leaves `cursor` where it was.
  template <class T>
  DecodeResult<T> finish(ReadCursor& cursor, T&& record) {
    if (failed_) return Esp32CanClientError::codec(failure_);
    cursor.set_position(pos_);
    return std::forward<T>(record);
  }

 private:
  void fail(CodecFailure failure) {
    if (!failed_) {
      failed_ = true;
      failure_ = failure;
    }
    end_ = pos_;  // every later read fails at once
  }

  // A list's element count. Every element takes at least one byte, so a
  // count above the remaining bytes cannot be met and fails before anything
  // is allocated for it.
  uint64_t list_count() {
    const uint64_t n = u64();
    if (n > end_ - pos_) {
      fail(CodecFailure::end_of_input);
      return 0;
    }
    return n;
  }

  uint64_t varint(int max_bytes, uint8_t last_byte_max) {
    if (pos_ < end_ && data_[pos_] < 0x80) return data_[pos_++];  // one byte: the common case
    uint64_t value = 0;
    for (int i = 0; i < max_bytes - 1; ++i) {
      if (pos_ == end_) {
        fail(CodecFailure::end_of_input);
        return 0;
      }
      const uint8_t b = data_[pos_++];
      value |= uint64_t(b & 0x7F) << (7 * i);
      if (b < 0x80) return value;
    }
    if (pos_ == end_) {
      fail(CodecFailure::end_of_input);
      return 0;
    }
    const uint8_t last = data_[pos_++];
    if (last > last_byte_max) {
      fail(CodecFailure::bad_varint);
      return 0;
    }
    return value | uint64_t(last) << (7 * (max_bytes - 1));
  }

  const uint8_t* data_;
  size_t pos_;
  size_t end_;
  bool failed_ = false;
  CodecFailure failure_ = CodecFailure::end_of_input;
};

}  // namespace esp32can_client::detail
