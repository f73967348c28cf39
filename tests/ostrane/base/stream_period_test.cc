// The period a streaming client asks for, clamped and rounded, and the way
// a period is printed.
#include "ostrane/base/stream_period.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ostrane {
namespace {

using namespace std::chrono_literals;

// Periods stay within 100 ms to 10 s and are rounded to whole nanoseconds: 0.1234567891 s is
// 123456789.1 ns and becomes 123456789 ns, while 1.0000000004 s becomes exactly 1 s.
TEST(StreamPeriodTest, ClampedRoundedAndPrinted) {
  struct Case {
    double seconds;
    std::chrono::nanoseconds want;
    std::string text;
  };
  // NaN compares false with every number, so plain comparisons alone would not clamp it; it has to
  // come out as the shortest period.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0, 100ms, "100ms"},
      {0.05, 100ms, "100ms"},
      {-1, 100ms, "100ms"},
      {nan, 100ms, "100ms"},
      {-inf, 100ms, "100ms"},
      {25, 10s, "10s"},
      {inf, 10s, "10s"},
      {2.5, 2500ms, "2.5s"},
      {1, 1s, "1s"},
      {0.25, 250ms, "250ms"},
      {0.1234567891, 123456789ns, "123.456789ms"},
      {1.0000000004, 1s, "1s"},
      {1.000000001, 1000000001ns, "1.000000001s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_period(c.seconds), c.want) << c.seconds;
    EXPECT_EQ(duration_text(stream_period(c.seconds)), c.text) << c.seconds;
  }
}

// The unit changes at exact powers of 1000: 999999 ns is still 999.999µs and one more is 1ms.
// Seconds are the largest unit here, so a minute prints as 60s.
TEST(StreamPeriodTest, ShortDurationsUseSmallerUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{0ns, "0ns"}, {7ns, "7ns"}, {1500ns, "1.5µs"}, {999999ns, "999.999µs"},
                                         {1000000ns, "1ms"}, {60s, "60s"}}) {
    EXPECT_EQ(duration_text(c.d), c.text);
  }
}

}  // namespace
}  // namespace ostrane
