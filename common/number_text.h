// Numbers in setting texts, read the way a standard number parser reads
// them: the whole text must be the number, with no blanks around it; and
// numbers written into log lines.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// An optional sign ("+" or "-"), then decimal digits with an optional
// fraction and exponent ("1", "-2.5", ".5", "3.", "1e3", "1E-3"), or "inf",
// "infinity" or "nan" in any case. A value too large for a double is an
// infinity, one too small is zero or the nearest subnormal.
std::optional<double> parse_float(std::string_view text);

// An optional "+" or "-", then one or more decimal digits; nullopt when the
// value does not fit.
std::optional<int64_t> parse_i64(std::string_view text);

// An optional "+", then one or more decimal digits; nullopt when the value
// does not fit.
std::optional<uint64_t> parse_u64(std::string_view text);

// `value` as a person reads it in a log line: the shortest digits that read
// back as the same double, in fixed notation ("47", "8.5", "0.0001", 1e21
// with all its digits); "NaN", "inf" and "-inf" for the values without
// digits.
std::string shortest_fixed_text(double value);

}  // namespace common
