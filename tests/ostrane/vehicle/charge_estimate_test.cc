// The time-to-full walk and the usable-energy setting.
#include "ostrane/vehicle/charge_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace ostrane {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Charging at 360 V and 20 A (7.2 kW) into a 16 kWh pack.
ChargeReading charging(double soc_pct, double charger_kw) {
  // The values are matched by position: state of charge, volts, amps, charger kW, charging flag,
  // pack kWh. Reordering the fields of ChargeReading would change what these readings mean.
  return ChargeReading{soc_pct, 360.0, 20.0, charger_kw, true, 16.0};
}

TEST(ChargeEstimateTest, TimeToFullWalk) {
  struct Case {
    const char* name;
    ChargeReading reading;
    double want_h;
  };
  // A step is 0.15 % of the 16 kWh pack, and a started step counts whole. From 50 % there are 8
  // kWh to go, 8 / 0.024 = 333.3, hence 334 steps; at 99.94 % the missing 0.0096 kWh still costs
  // one full step.
  const std::vector<Case> cases = {
      // 334 steps of 0.024 kWh, all at the present 7.2 kW.
      {"50 %, no charger power", charging(50, 0), 334 * 0.024 / 7.2},
      // From 90 % on the steps take max(11 kW tapered, 7.2 kW).
      {"50 %, 11 kW charger", charging(50, 11), 1.094700134699652},
      // 134 steps.
      {"80 %, 11 kW charger", charging(80, 11), 0.42803346803298364},
      // A NaN charger power leaves the present power as the peak.
      {"NaN charger power", charging(50, nan), 334 * 0.024 / 7.2},
      // 667 steps; below 90 % at 0.25 kW (not the present 0.2 kW), above
      // it between 0.25 and 0.2 kW.
      {"0.2 kW from 0 %", ChargeReading{0, 100, 2, 0, true, 16}, 65.41826604762966},
      {"99.94 % runs once", charging(99.94, 11), 0.024 / 7.2},
  };
  for (const Case& c : cases) {
    // The tolerance absorbs rounding summed over hundreds of steps, yet is far smaller than one
    // step (about 0.0033 h at 7.2 kW), so a miscounted step fails.
    EXPECT_NEAR(charge_time_to_full_h(c.reading), c.want_h, 1e-9) << c.name;
  }
}

TEST(ChargeEstimateTest, NoEstimate) {
  struct Case {
    const char* name;
    ChargeReading reading;
  };
  // Each row spoils one input of an otherwise usable reading. 100 V at 0.79 A is 0.079 kW, just
  // under the floor, and the 11 kW charger power does not make up for it. 99.95 % is the
  // counterpart of the 99.94 % that still runs once above.
  const std::vector<Case> cases = {
      {"not charging", ChargeReading{50, 360, 20, 11, false, 16}},
      {"zero current", ChargeReading{50, 360, 0, 11, true, 16}},
      {"negative current", ChargeReading{50, 360, -20, 11, true, 16}},
      {"no voltage (sentinel)", ChargeReading{50, -1, 20, 11, true, 16}},
      {"below 0.08 kW", ChargeReading{50, 100, 0.79, 11, true, 16}},
      {"99.95 %", charging(99.95, 11)},
      {"120 % clamps to 100", charging(120, 11)},
      {"NaN state of charge", charging(nan, 11)},
      {"NaN voltage", ChargeReading{50, nan, 20, 11, true, 16}},
      {"NaN current", ChargeReading{50, 360, nan, 11, true, 16}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(charge_time_to_full_h(c.reading), 0.0) << c.name;
  }
}

TEST(ChargeEstimateTest, EtaRoundsHalvesAwayAndNeedsAFiniteEstimate) {
  // 0.428033468 h is 1'540'920.48 ms, which rounds down before the start time is added.
  EXPECT_EQ(full_charge_eta_ms(0.42803346803298364, 1'000'000), 1'000'000 + 1'540'920);
  const double one_and_a_half_ms = 1.5 / 3'600'000.0;
  // The division is inexact, so this makes sure the product comes back as exactly 1.5; otherwise
  // the next line would not test a half.
  ASSERT_EQ(one_and_a_half_ms * 3'600'000.0, 1.5);
  EXPECT_EQ(full_charge_eta_ms(one_and_a_half_ms, 10), 12);  // halves round away from zero
  // Zero hours is what the walk returns for no estimate, so the result is 0 and not the present
  // time of 10.
  EXPECT_EQ(full_charge_eta_ms(0.0, 10), 0);
  EXPECT_EQ(full_charge_eta_ms(-1.0, 10), 0);
  EXPECT_EQ(full_charge_eta_ms(inf, 10), 0);
  EXPECT_EQ(full_charge_eta_ms(nan, 10), 0);
}

TEST(ChargeEstimateTest, UsableEnergySetting) {
  struct Case {
    std::optional<std::string> text;
    double want;
  };
  // Both bounds are exclusive, so "1" and "200" give the default while 1.0001 and 199.9 are kept.
  // A leading blank is refused, but a plus sign and an exponent are read.
  const std::vector<Case> cases = {
      {std::nullopt, 16.0}, {"20", 20.0},     {"1.0001", 1.0001}, {"199.9", 199.9}, {"1", 16.0},
      {"200", 16.0},        {"-20", 16.0},    {"inf", 16.0},      {"nan", 16.0},    {" 20", 16.0},
      {"", 16.0},           {"2e1", 20.0},    {"+20", 20.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_pack_usable_kwh(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt), c.want)
        << (c.text ? *c.text : "(unset)");
  }
  {
    // Capturing starts after the loop above, so the refusals there leave no lines in it and the
    // comparison can demand exactly one.
    ostrane_test::LogCapture logs("ostrane::settings", "warn");
    EXPECT_EQ(parse_pack_usable_kwh("abc"), 16.0);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN PACK_USABLE_KWH=\"abc\" ignored: not a number above 1 and "
                                                     "below 200; using the default 16"});
  }
  EXPECT_EQ(clamp_soc_pct(-3), 0.0);
  EXPECT_EQ(clamp_soc_pct(120), 100.0);
  // NaN passes through the clamp instead of becoming a bound, so a caller has to deal with it; the
  // walk answers it with 0.
  EXPECT_TRUE(std::isnan(clamp_soc_pct(nan)));
}

}  // namespace
}  // namespace ostrane
