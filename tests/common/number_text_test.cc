// Setting numbers: what a standard parser takes and what it refuses; numbers
// as log lines print them.
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace common {
namespace {

TEST(NumberTextTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"16", 16.0},        {"+60", 60.0},     {"-2.5", -2.5},     {".5", 0.5},         {"3.", 3.0},
      {"1e3", 1000.0},     {"1E-3", 0.001},   {"+1.5e+2", 150.0}, {"inf", inf},        {"-Infinity", -inf},
      {"1e400", inf},      {"-1e400", -inf},  {"1e-400", 0.0},    {"", std::nullopt},  {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"+-1", std::nullopt},
      {"1e", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_float(c.text), c.want) << "'" << c.text << "'";
  }
  const auto nan = parse_float("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(NumberTextTest, Integers) {
  struct Case {
    std::string text;
    std::optional<int64_t> want_i64;
    std::optional<uint64_t> want_u64;
  };
  const std::vector<Case> cases = {
      {"250", 250, 250},
      {"+250", 250, 250},
      {"-5", -5, std::nullopt},
      {"-0", 0, std::nullopt},
      {"007", 7, 7},
      {"9223372036854775807", INT64_MAX, 9223372036854775807ull},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808ull},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {" 100", std::nullopt, std::nullopt},
      {"100 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_i64(c.text), c.want_i64) << "'" << c.text << "'";
    EXPECT_EQ(parse_u64(c.text), c.want_u64) << "'" << c.text << "'";
  }
}

TEST(NumberTextTest, ShortestFixedTextHasNoExponentAndNoNeedlessDigits) {
  const std::pair<double, const char*> cases[] = {
      {47.0, "47"},       {8.5, "8.5"},     {-0.0001, "-0.0001"}, {0.1, "0.1"},
      {1e21, "1000000000000000000000"},     {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(shortest_fixed_text(value), want) << want;
}

}  // namespace
}  // namespace common
