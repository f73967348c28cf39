// The wall clock as the server writes it into records, replies and log
// fields.
#pragma once

#include <chrono>
#include <cstdint>

namespace common {

// Milliseconds since the Unix epoch by the system clock (negative before
// 1970).
inline int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace common
