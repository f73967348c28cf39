/*
 * Compares request fields with limits given by the caller and, at compile time, holds buffer sizes
 * defined elsewhere to the memory budget. Each check returns Ok or an error status naming the
 * field, and changes nothing.
 */
#include "ostrane/base/request_limits.h"

#include <cmath>

#include <fmt/format.h>

#include "common/console.h"
#include "ostrane/base/service_log_buffer.h"
#include "ostrane/base/service_status.h"
#include "ostrane/transport/transport_limits.h"

namespace ostrane::limits {

// The fixed part of the memory budget (request_limits.h) counts these.
static_assert(transport::transport_worst_bytes <= 61'050'000,
              "the memory budget counts 61.0 MB for the transport: its connections, calls, blocks and resets");
static_assert(transport::transport_memory_bytes <= size_t{64} << 20,
              "the transport's quota is a last resort inside its row of the memory budget");
// 8 MiB is 8,388,608 bytes, the 8.4 MB of the budget's fixed part; a larger buffer stops the build
// until the budget is reworked.
static_assert(ServiceLogBuffer::max_total_bytes <= size_t{8} << 20, "the memory budget counts an 8 MiB log buffer");
static_assert(common::console::max_queued_bytes <= size_t{1} << 20, "the memory budget counts a 1 MiB console queue");

// The limit itself passes: with `max` 25, a count of 25 is Ok and 26 gives "at most 25 allowed,
// got 26".
Check check_count(std::string_view field, size_t count, size_t max) {
  if (count <= max) return common::Ok{};
  return invalid_argument(field, fmt::format("at most {} allowed, got {}", max, count));
}

// Counts bytes, not characters, so a two-byte UTF-8 letter uses two. The message leaves the text
// out, which keeps the reply short however long the input was.
Check check_text(std::string_view field, std::string_view text, size_t max) {
  if (text.size() <= max) return common::Ok{};
  return invalid_argument(field, fmt::format("longer than {} bytes", max));
}

Check check_finite(std::string_view field, double latitude, double longitude) {
  if (std::isfinite(latitude) && std::isfinite(longitude)) return common::Ok{};
  return invalid_argument(field, "coordinates must be finite");
}

Check check_finite(std::string_view field, double value) {
  if (std::isfinite(value)) return common::Ok{};
  return invalid_argument(field, "must be finite");
}

}  // namespace ostrane::limits
