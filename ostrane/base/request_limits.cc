#include "ostrane/base/request_limits.h"

#include <cmath>

#include <fmt/format.h>

#include "ostrane/base/service_status.h"

namespace ostrane::limits {

Check check_count(std::string_view field, size_t count, size_t max) {
  if (count <= max) return common::Ok{};
  return invalid_argument(field, fmt::format("at most {} allowed, got {}", max, count));
}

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
