#include "common/number_text.h"

#include <fmt/format.h>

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

std::string shortest_fixed_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // fmt gives the shortest digits that read back as `v`, switching to an
  // exponent for very large or small values; spell those out in full.
  std::string s = fmt::format("{}", v);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const int exponent = std::stoi(s.substr(e + 1));
  std::string mantissa = s.substr(0, e);
  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in `mantissa`
  for (char c : mantissa) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
    } else {
      digits.push_back(c);
    }
  }
  if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
  point += exponent;
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  if (point >= static_cast<int>(digits.size())) {
    return sign + digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  }
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
}

}  // namespace common
