#include "common/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace common {
namespace {

bool starts_with_digit(std::string_view text) { return !text.empty() && text.front() >= '0' && text.front() <= '9'; }

// std::from_chars over the whole of `text`, which must start with a digit
// (from_chars itself would take a "-" where the text allows none).
template <class T>
std::optional<T> whole_integer(std::string_view text) {
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
  // std::from_chars reads everything but a leading "+", and leaves values
  // out of range unset where a standard parser gives an infinity or zero.
  std::string_view body = text;
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    if (body.starts_with('+') || body.starts_with('-')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    value = std::strtod(std::string(body).c_str(), nullptr);  // ±HUGE_VAL or a value near 0
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

std::optional<int64_t> parse_i64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  } else if (text.starts_with('-')) {
    // Kept for from_chars, which reads the sign itself.
    if (!starts_with_digit(text.substr(1))) return std::nullopt;
    return whole_integer<int64_t>(text);
  }
  if (!starts_with_digit(text)) return std::nullopt;
  return whole_integer<int64_t>(text);
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!starts_with_digit(text)) return std::nullopt;
  return whole_integer<uint64_t>(text);
}

std::string shortest_fixed_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];  // the longest fixed form of a double has about 330 characters
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace common
