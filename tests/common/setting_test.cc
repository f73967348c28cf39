#include "common/setting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace common {
namespace {

bool at_least_one(int64_t v) { return v >= 1; }

TEST(SettingTest, ValueOrDefaultWithAWarnNamingTheVariable) {
  struct Case {
    std::string name;
    std::optional<std::string> text;
    int64_t want;
    std::vector<std::string> want_lines;
  };
  const std::vector<Case> cases{
      {"unset is silent", std::nullopt, 2000, {}},
      {"a good value", "+250", 250, {}},
      {"not a number",
       "abc",
       2000,
       {"WARN TEST_MS=\"abc\" ignored: not a whole number of at least 1; using the default 2000"}},
      {"refused by the rule",
       "0",
       2000,
       {"WARN TEST_MS=\"0\" ignored: not a whole number of at least 1; using the default 2000"}},
      {"empty is set, and wrong", "", 2000, {"WARN TEST_MS=\"\" ignored: not a whole number of at least 1; using the default 2000"}},
      {"blanks are not trimmed",
       " 5",
       2000,
       {"WARN TEST_MS=\" 5\" ignored: not a whole number of at least 1; using the default 2000"}},
  };
  for (const Case& c : cases) {
    ostrane_test::LogCapture logs("ostrane::settings");
    EXPECT_EQ(int_setting("TEST_MS", c.text, 2000, {at_least_one, "a whole number of at least 1"}), c.want) << c.name;
    EXPECT_EQ(logs.lines(), c.want_lines) << c.name;
  }
}

TEST(SettingTest, EachKindParsesItsOwnNumbers) {
  ostrane_test::LogCapture logs("ostrane::settings");
  EXPECT_EQ(float_setting("TEST_HZ", "2.5", 15.0), 2.5);
  EXPECT_EQ(float_setting("TEST_HZ", "fast", 15.0), 15.0);
  EXPECT_EQ(unsigned_setting("TEST_SECS", "12", 5), 12u);
  EXPECT_EQ(unsigned_setting("TEST_SECS", "-1", 5), 5u);
  EXPECT_EQ(int_setting("TEST_N", "-1", 5), -1);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARN TEST_HZ=\"fast\" ignored: not a number; using the default 15",
                              "WARN TEST_SECS=\"-1\" ignored: not a whole number of zero or more; using the default 5",
                          }));
}

TEST(SettingTest, ASettingReadAgainIsReportedOnce) {
  ostrane_test::LogCapture logs("ostrane::settings");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(float_setting("TEST_AGAIN", "x", 1.5), 1.5);
  EXPECT_EQ(float_setting("TEST_AGAIN", "y", 1.5), 1.5);  // a new text is news
  EXPECT_EQ(logs.lines().size(), 2u);
}

}  // namespace
}  // namespace common
