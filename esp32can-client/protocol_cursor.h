// The read position and the result type shared by every record decoder
// (see protocol.h for the encoding).
//
// Thread safety: a cursor is a plain value used by one thread at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "esp32can-client/error.h"

namespace esp32can_client {

// A decoded record, or `Esp32CanClientError::codec` with the failure kind.
template <class T>
using DecodeResult = common::Result<T, Esp32CanClientError>;

// A read position in a byte buffer the caller owns; the buffer must outlive
// the cursor. A decoder moves the position behind the record it read, and
// leaves it alone when it fails.
class ReadCursor {
 public:
  explicit ReadCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t position() const { return position_; }
  size_t remaining() const { return bytes_.size() - position_; }
  std::span<const uint8_t> rest() const { return bytes_.subspan(position_); }
  // REQUIRES: position <= bytes().size().
  void set_position(size_t position) {
    assert(position <= bytes_.size());
    position_ = position;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace esp32can_client
