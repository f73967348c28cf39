// Numeric settings read from environment texts, with a word for the
// operator when a value cannot be used.
//
// An unset variable (nullopt) gives the default silently. A text that is
// not a number of the kind asked for, or whose value `accept` refuses,
// gives the default and one WARN event (target "ostrane::settings") naming
// the variable, its text, what is accepted and the default used; a
// variable read again with the same text is not reported again, so
// settings read on every reconnect do not flood the log.
//
// Thread safety: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// What a numeric setting accepts: a test and its description for the WARN
// line ("a number above 1 and below 200"). A null test accepts every value
// of the type.
template <class T>
struct SettingRule {
  bool (*accept)(T) = nullptr;
  std::string_view accepted = "a number";
};

// A decimal number (common::parse_float).
double float_setting(std::string_view name, const std::optional<std::string>& text, double fallback,
                     SettingRule<double> rule = {});

// A whole number with an optional sign (common::parse_i64).
int64_t int_setting(std::string_view name, const std::optional<std::string>& text, int64_t fallback,
                    SettingRule<int64_t> rule = {nullptr, "a whole number"});

// A whole number of zero or more (common::parse_u64).
uint64_t unsigned_setting(std::string_view name, const std::optional<std::string>& text, uint64_t fallback,
                          SettingRule<uint64_t> rule = {nullptr, "a whole number of zero or more"});

}  // namespace common
