/*
 * Feeds a table of texts to parse_rfc3339 and checks each against the UTC instant, nanoseconds and
 * offset it should give, or against a refusal. A last check compares two spellings of one instant
 * after to_utc.
 */
#include "common/date_time.h"

#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono;

TEST(DateTimeTest, Rfc3339WithOffset) {
  struct Case {
    const char* text;
    std::optional<sys_seconds> want_utc;  // none: refused
    uint32_t want_nanosecond = 0;
    int32_t want_offset_minutes = 0;
  };
  const sys_seconds nine_utc = sys_days(2024y / May / 1) + 9h;
  // Local time minus offset gives the UTC instant: 10:00 at +01:00 and 07:30 at -01:30 are both
  // 09:00Z. A fraction is scaled to nanoseconds, so .25 is 250000000, and the tenth digit of
  // .1234567891 is dropped. Second 60 rolls over to midnight of the next day.
  const Case cases[] = {
      {"2024-05-01T10:00:00+01:00", nine_utc, 0, 60},
      {"2024-05-01T09:00:00Z", nine_utc},
      {"2024-05-01t09:00:00z", nine_utc},
      {"2024-05-01 09:00:00Z", nine_utc},
      {"2024-05-01T07:30:00-01:30", nine_utc, 0, -90},
      {"2024-05-01T09:00:00.25Z", nine_utc, 250000000},
      {"2024-05-01T09:00:00.1234567891Z", nine_utc, 123456789},
      {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
      {"2024-05-01T23:59:60Z", sys_days(2024y / May / 2)},  // leap second
      {"2024-05-01T10:00:00", std::nullopt},                 // no offset
      {"2024-05-01", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T09:00:00.Z", std::nullopt},
      {"2024-05-01T09:00:00+0100", std::nullopt},
      {"2024-05-01T09:00:00+24:00", std::nullopt},
      {"2024-05-01T09:00:00Z ", std::nullopt},
      {"24-05-01T09:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<DateTime> got = parse_rfc3339(c.text);
    ASSERT_EQ(got.has_value(), c.want_utc.has_value());
    // A correct refusal has no fields to compare, and both optionals are dereferenced below.
    if (!got) continue;
    EXPECT_EQ(got->utc_seconds, *c.want_utc);
    EXPECT_EQ(got->nanosecond, c.want_nanosecond);
    EXPECT_EQ(got->offset_minutes, c.want_offset_minutes);
  }
  EXPECT_EQ(parse_rfc3339("2024-05-01T10:00:00+01:00")->to_utc(), *parse_rfc3339("2024-05-01T09:00:00Z"));
}

}  // namespace
}  // namespace common
