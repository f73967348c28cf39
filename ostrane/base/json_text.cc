#include "ostrane/base/json_text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace ostrane {
namespace {

using nlohmann::ordered_json;

// The shortest digits that read back as `value` (std::to_chars), laid out
// as the common JSON writers do: plain decimals with at least one digit
// after the point ("47.0", "0.0001") for magnitudes from 1e-5 up to 1e16,
// exponents otherwise ("1e21", "1.5e-7"). REQUIRES: `value` finite.
std::string json_number(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? size_t(end - buffer) : 0);
  std::string out;
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  if (e == std::string_view::npos) return "null";
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  const bool negative_exponent = exponent_text.starts_with('-');
  if (exponent_text.starts_with('-') || exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  // value = 0.digits x 10^point
  const int length = int(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    out += digits;
    out.append(size_t(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, size_t(point));
    out += '.';
    out += digits.substr(size_t(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// `value` in the pretty form: two spaces per level, one key per line, "[]"
// and "{}" for empty containers. nlohmann's own dump does the same except
// for numbers, whose digits are not always the shortest. Throws
// nlohmann::json::type_error for a string that is not valid UTF-8.
void write_pretty(const ordered_json& value, size_t depth, std::string& out) {
  const auto indent = [&out](size_t level) { out.append(2 * level, ' '); };
  switch (value.type()) {
    case ordered_json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        out += ordered_json(key).dump();
        out += ": ";
        write_pretty(item, depth + 1, out);
      }
      out += '\n';
      indent(depth);
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ",\n";
        indent(depth + 1);
        write_pretty(value[i], depth + 1, out);
      }
      out += '\n';
      indent(depth);
      out += ']';
      return;
    }
    case ordered_json::value_t::number_float: {
      const double v = value.get<double>();
      out += std::isfinite(v) ? json_number(v) : "null";
      return;
    }
    default:
      out += value.dump();  // strings, booleans, null, integers
  }
}

}  // namespace

std::string pretty_json_text(const ordered_json& value) {
  std::string out;
  write_pretty(value, 0, out);
  return out;
}

void append_pretty_json(const ordered_json& value, size_t depth, std::string& out) { write_pretty(value, depth, out); }

void write_pretty_json_array(size_t count, size_t depth,
                             const std::function<std::optional<ordered_json>(size_t)>& element, common::TextSink& out) {
  // Laid out as write_pretty lays out an array, one element's text at a time.
  std::string piece = "[";
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    const std::optional<ordered_json> tree = element(i);
    if (!tree) continue;
    piece += first ? "\n" : ",\n";
    first = false;
    piece.append(2 * (depth + 1), ' ');
    write_pretty(*tree, depth + 1, piece);
    out.append(piece);
    piece.clear();
  }
  if (first) {
    out.append("[]");
    return;
  }
  piece += '\n';
  piece.append(2 * depth, ' ');
  piece += ']';
  out.append(piece);
}

// nlohmann's texts begin "[json.exception.type_error.316] ".
std::string json_exception_text(const nlohmann::json::exception& e) {
  const std::string what = e.what();
  const size_t end = what.find("] ");
  return what.starts_with('[') && end != std::string::npos ? what.substr(end + 2) : what;
}

}  // namespace ostrane
