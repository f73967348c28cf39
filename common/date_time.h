// Date-times with a UTC offset as RFC 3339 writes them
// ("2024-05-01T10:00:00+01:00", "2024-05-01T09:00:00.25Z"), for the
// `created_at` values of the routing-data manifests.
//
// Accepted: a four-digit year, month, day, "T" (or "t" or one blank), hour,
// minute, second (60 only as a leap second), an optional fraction of any
// number of digits, and "Z"/"z" or an offset "+hh:mm"/"-hh:mm". The date must
// exist (no 31 April). A text without an offset is refused.
//
// Thread safety: plain values and a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

struct DateTime {
  // The instant, in whole seconds since the epoch (UTC), plus the fraction.
  // A leap second 60 counts as the first second of the next minute.
  std::chrono::sys_seconds utc_seconds{};
  uint32_t nanosecond = 0;  // 0 .. 999999999; digits past nine are cut
  // The offset the text was written with, minutes east of UTC.
  int32_t offset_minutes = 0;

  // The same instant with offset zero.
  DateTime to_utc() const { return DateTime{utc_seconds, nanosecond, 0}; }
  bool operator==(const DateTime&) const = default;
};

// The date-time written in `text`, or none when it is not RFC 3339 with an
// offset.
std::optional<DateTime> parse_rfc3339(std::string_view text);

}  // namespace common
