/*
 * Turns RFC 3339 text into an instant in one pass from left to right. A shared cursor moves past
 * each piece that matches, and the first mismatch ends the parse with nullopt. The date and time
 * ranges are checked only once the whole text has been consumed, and the offset is then subtracted
 * to reach UTC.
 */
#include "common/date_time.h"

namespace common {

namespace {

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& out) {
  // On failure neither `pos` nor `out` is changed.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  uint32_t nanosecond = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // For ".25" the loop leaves 25 after two digits, and seven multiplications by ten then make
      // it 250000000. Digits past the ninth are consumed but not added, which keeps the value
      // within 32 bits.
      if (digits < 9) nanosecond = nanosecond * 10 + uint32_t(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t d = digits; d < 9; ++d) nanosecond *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hours = 0, offset_mins = 0;
    if (!read_digits(text, pos, 2, offset_hours) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
      return std::nullopt;
    }
    // The sign is kept apart from the hours so that "-00:30" still gives -30.
    offset_minutes = sign * (offset_hours * 60 + offset_mins);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                            std::chrono::day(unsigned(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const sys_seconds local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  // "10:00:00+01:00" has offset 60, so 09:00:00 UTC is stored next to it.
  return DateTime{local - minutes(offset_minutes), nanosecond, offset_minutes};
}

}  // namespace common
