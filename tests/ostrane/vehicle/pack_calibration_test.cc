// Pack calibration: the settings' ranges, the full-and-idle timing on an
// injected clock, what clears a detected calibration, and the shared state
// under concurrent updates.
#include "ostrane/vehicle/pack_calibration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ostrane/runtime/runtime.h"

namespace ostrane {
namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Stands in for the process environment with a map. A name missing from it gives nullopt, meaning
// unset, which is distinct from a variable set to empty text. The lookup holds the map by
// reference and is used only during this call.
PackCalibrationSettings settings_from(const std::map<std::string, std::string>& env) {
  return PackCalibrationSettings::read([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Sets one variable per case and checks all five settings, so a variable that altered a neighbour
// would show as well.
TEST(PackCalibrationTest, SettingsTakeTheirRangesOrDefaults) {
  struct Case {
    const char* variable;
    std::string text;
    double want;
  };
  // The rows sit on the edges of each range. Capacity and cap exclude both 1 and 200, the state of
  // charge includes both 90 and 100, the current includes 0 but excludes 50, and the seconds run
  // from 1 to 86399. A refused value falls back to the default and is not moved to the nearest
  // limit: 200 gives 16. Text must be a number as a whole, so " 95" is refused, and the seconds
  // must be an integer, so "60.0" is too.
  const std::vector<Case> cases = {
      {"PACK_USABLE_KWH", "20", 20},          {"PACK_USABLE_KWH", "1", 16},
      {"PACK_USABLE_KWH", "200", 16},         {"PACK_USABLE_KWH", "199.99", 199.99},
      {"PACK_USABLE_KWH_CAP", "18", 18},      {"PACK_USABLE_KWH_CAP", "1", 16},
      {"PACK_USABLE_KWH_CAP", "200", 16},     {"PACK_USABLE_KWH_CAP", "inf", 16},
      {"PACK_USABLE_KWH_CAP", "x", 16},       {"PACK_FULL_MIN_SOC", "90", 90},
      {"PACK_FULL_MIN_SOC", "100", 100},      {"PACK_FULL_MIN_SOC", "89.99", 99.2},
      {"PACK_FULL_MIN_SOC", "100.01", 99.2},  {"PACK_FULL_MIN_SOC", "NaN", 99.2},
      {"PACK_FULL_MIN_SOC", " 95", 99.2},     {"PACK_FULL_IDLE_MAX_CURRENT_A", "0", 0},
      {"PACK_FULL_IDLE_MAX_CURRENT_A", "49.9", 49.9}, {"PACK_FULL_IDLE_MAX_CURRENT_A", "50", 2},
      {"PACK_FULL_IDLE_MAX_CURRENT_A", "-0.1", 2},    {"PACK_FULL_IDLE_SEC", "1", 1},
      {"PACK_FULL_IDLE_SEC", "86399", 86399}, {"PACK_FULL_IDLE_SEC", "0", 180},
      {"PACK_FULL_IDLE_SEC", "86400", 180},   {"PACK_FULL_IDLE_SEC", "-5", 180},
      {"PACK_FULL_IDLE_SEC", "+60", 60},      {"PACK_FULL_IDLE_SEC", "60.0", 180},
      {"PACK_FULL_IDLE_SEC", "", 180},
  };
  for (const Case& c : cases) {
    const PackCalibrationSettings s = settings_from({{c.variable, c.text}});
    const std::map<std::string, double> got = {
        {"PACK_USABLE_KWH", s.usable_kwh},
        {"PACK_USABLE_KWH_CAP", s.usable_kwh_cap},
        {"PACK_FULL_MIN_SOC", s.full_min_soc_pct},
        {"PACK_FULL_IDLE_MAX_CURRENT_A", s.full_idle_max_current_a},
        {"PACK_FULL_IDLE_SEC", static_cast<double>(s.full_idle_s)},
    };
    const std::map<std::string, double> defaults = {
        {"PACK_USABLE_KWH", 16}, {"PACK_USABLE_KWH_CAP", 16}, {"PACK_FULL_MIN_SOC", 99.2},
        {"PACK_FULL_IDLE_MAX_CURRENT_A", 2}, {"PACK_FULL_IDLE_SEC", 180}};
    for (const auto& [name, value] : got) {
      // Only the variable under test may differ from its default.
      const double want = name == c.variable ? c.want : defaults.at(name);
      EXPECT_EQ(value, want) << c.variable << "='" << c.text << "': " << name;
    }
  }
}

// The values put into the environment are within range and chosen to differ from the first
// reading, so a second read of the environment could not go unnoticed.
TEST(PackCalibrationTest, ProcessSettingsAreReadOnce) {
  // Copied by value, so it keeps the first reading even if the settings behind the returned
  // reference were to change.
  const PackCalibrationSettings first = pack_calibration_settings();
  ::setenv("PACK_USABLE_KWH_CAP", first.usable_kwh_cap == 18 ? "19" : "18", 1);
  ::setenv("PACK_FULL_IDLE_SEC", first.full_idle_s == 60 ? "61" : "60", 1);
  const PackCalibrationSettings& again = pack_calibration_settings();
  EXPECT_EQ(again.usable_kwh_cap, first.usable_kwh_cap);
  EXPECT_EQ(again.full_idle_s, first.full_idle_s);
  ::unsetenv("PACK_USABLE_KWH_CAP");
  ::unsetenv("PACK_FULL_IDLE_SEC");
}

// A full, idle pack: 99.5 %, 380 V, 0.5 A.
PackReading full_idle() { return PackReading{true, false, 99.5, 380.0, 0.5, 0.0}; }

// The order of choice is a valid, finite bridge value, then the cap once a full pack was detected,
// then the configured estimate. The cap limits the outcome: a bridge value of 30 gives 16 with the
// defaults, and an estimate of 20 under a cap of 18 gives 18.
TEST(PackCalibrationTest, ResultByBranch) {
  const PackCalibrationSettings defaults;
  const PackCalibrationSettings estimate_20_cap_18 = settings_from({{"PACK_USABLE_KWH", "20"}, {"PACK_USABLE_KWH_CAP", "18"}});
  struct Case {
    const char* name;
    PackCalibrationSettings settings;
    PackReading reading;
    bool detected_before;
    double want;
  };
  // At 60 % and 40 A the pack is neither full nor idle, so these cases rest on the settings and
  // the bridge value alone.
  const PackReading driving{true, false, 60, 360, 40, 0};
  const std::vector<Case> cases = {
      {"defaults", defaults, driving, false, 16},
      {"estimate capped", estimate_20_cap_18, driving, false, 18},
      {"bridge value", defaults, PackReading{true, true, 60, 360, 40, 14.5}, false, 14.5},
      {"bridge value capped", defaults, PackReading{true, true, 60, 360, 40, 30}, false, 16},
      {"bridge value wins over detection", estimate_20_cap_18, PackReading{true, true, 99.5, 380, 0.5, 14.5}, true, 14.5},
      {"invalid bridge value ignored", defaults, PackReading{true, false, 60, 360, 40, 0.005}, false, 16},
      {"infinite bridge value ignored", defaults, PackReading{true, true, 60, 360, 40, inf}, false, 16},
      {"detected gives the cap", estimate_20_cap_18, full_idle(), true, 18},
      {"detected gives the cap, estimate lower", settings_from({{"PACK_USABLE_KWH", "12"}}), full_idle(), true, 16},
      {"not detected gives the estimate", settings_from({{"PACK_USABLE_KWH", "12"}}), full_idle(), false, 12},
  };
  for (const Case& c : cases) {
    PackCalibrationState state;
    // Detection is preset because a single call at time 0 cannot build up the 180 s of idling that
    // it takes.
    state.full_detected = c.detected_before;
    EXPECT_EQ(update_effective_usable_kwh(c.settings, state, 0, c.reading), c.want) << c.name;
  }
}

// Detection and clearing use different limits. It takes 180 s at 99.2 % or more and 2 A or less to
// detect, yet slightly worse readings only stop the clock and leave a detection standing; clearly
// worse ones remove it. The gap keeps the calibration from flickering around one limit.
TEST(PackCalibrationTest, FullAndIdleTiming) {
  const PackCalibrationSettings s;  // 99.2 %, 2 A, 180 s
  struct Step {
    int64_t at_ms;
    PackReading reading;
    bool want_detected;
    // The start of the current full and idle stretch, or nullopt when the last reading was not
    // full and idle. It can be nullopt while the detection still holds.
    std::optional<int64_t> want_since;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Above the 2 A idle limit but not far enough to clear. The minus sign would make it pass as
  // idle if the size were not taken.
  PackReading at_2_5_a = full_idle();
  at_2_5_a.pack_current_a = -2.5;  // the current's size counts
  PackReading at_3_5_a = full_idle();
  at_3_5_a.pack_current_a = 3.5;
  PackReading at_97_9 = full_idle();
  at_97_9.soc_percent = 97.9;
  // Below the 99.2 % needed for full, yet it keeps an earlier detection, unlike 97.9 %.
  PackReading at_98_5 = full_idle();
  at_98_5.soc_percent = 98.5;
  // Charge and current would both qualify, so the voltage alone keeps this pack from being full.
  PackReading at_199_v{true, false, 100, 199, 0, 0};
  // Every ordered comparison with NaN is false, so such a current passes neither the idle limit
  // nor the limit that clears a detection.
  PackReading nan_current = full_idle();
  nan_current.pack_current_a = nan;
  PackReading nan_soc = full_idle();
  nan_soc.soc_percent = nan;
  // The other values still describe a full, idle pack, so only the presence flag can turn it away.
  PackReading absent = full_idle();
  absent.vehicle_present = false;
  PackReading over_100 = full_idle();
  over_100.soc_percent = 130;  // clamps to 100: full

  // In the interrupted case the stretch starts again at 200,000, so 379,999 is 179,999 ms in and
  // falls short, while 380,000 reaches the 180,000. When the clock goes back the start stays at
  // 500,000 and the negative elapsed time detects nothing. Between the two int64 limits the
  // difference does not fit; saturated it detects, whereas a wrapped one would be -1.
  const std::vector<Case> cases = {
      {"180,000 ms detects", {{0, full_idle(), false, 0}, {180'000, full_idle(), true, 0}}},
      {"179,999 ms does not", {{0, full_idle(), false, 0}, {179'999, full_idle(), false, 0}}},
      {"measured between call times",
       {{1000, full_idle(), false, 1000}, {1001, full_idle(), false, 1000}, {181'000, full_idle(), true, 1000}}},
      {"2.5 A keeps the detection",
       {{0, full_idle(), false, 0}, {180'000, full_idle(), true, 0}, {180'100, at_2_5_a, true, std::nullopt}}},
      {"3.5 A clears it",
       {{0, full_idle(), false, 0}, {180'000, full_idle(), true, 0}, {180'100, at_3_5_a, false, std::nullopt}}},
      {"97.9 % clears it",
       {{0, full_idle(), false, 0}, {180'000, full_idle(), true, 0}, {180'100, at_97_9, false, std::nullopt}}},
      {"98.5 % keeps it",
       {{0, full_idle(), false, 0}, {180'000, full_idle(), true, 0}, {180'100, at_98_5, true, std::nullopt}}},
      {"an interruption restarts the clock",
       {{0, full_idle(), false, 0}, {100'000, at_2_5_a, false, std::nullopt}, {200'000, full_idle(), false, 200'000},
        {379'999, full_idle(), false, 200'000}, {380'000, full_idle(), true, 200'000}}},
      {"199 V is never full", {{0, at_199_v, false, std::nullopt}, {500'000, at_199_v, false, std::nullopt}}},
      {"a clock going back does not detect",
       {{500'000, full_idle(), false, 500'000}, {0, full_idle(), false, 500'000}}},
      {"an absent vehicle is not full", {{0, absent, false, std::nullopt}, {200'000, absent, false, std::nullopt}}},
      {"a NaN state of charge is not full", {{0, nan_soc, false, std::nullopt}}},
      {"a NaN current is not idle but does not clear",
       {{0, full_idle(), false, 0}, {180'000, full_idle(), true, 0}, {180'100, nan_current, true, std::nullopt}}},
      {"above 100 % clamps to full", {{0, over_100, false, 0}, {180'000, over_100, true, 0}}},
      {"extreme clock values saturate",
       {{std::numeric_limits<int64_t>::min(), full_idle(), false, std::numeric_limits<int64_t>::min()},
        {std::numeric_limits<int64_t>::max(), full_idle(), true, std::numeric_limits<int64_t>::min()}}},
  };
  for (const Case& c : cases) {
    // One state runs through all the steps of a case, so their order matters.
    PackCalibrationState state;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // The returned capacity is ignored here; this test follows only the state that the call
      // changes.
      update_effective_usable_kwh(s, state, step.at_ms, step.reading);
      EXPECT_EQ(state.full_detected, step.want_detected) << c.name << ", step " << i;
      EXPECT_EQ(state.idle_full_since_unix_ms, step.want_since) << c.name << ", step " << i;
    }
  }
}

// Eight tasks each add 1 to the same field 500 times, so the final value must be 4,000. Any two
// updates that overlapped would lose a count and leave it lower.
TEST(PackCalibrationTest, SharedStateUnderConcurrentUpdates) {
  runtime::Runtime rt(4);
  auto shared = std::make_shared<SharedPackCalibration>();
  constexpr int tasks = 8;
  constexpr int rounds = 500;
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int t = 0; t < tasks; ++t) {
    runtime::spawn(rt.executor(), [shared, &done, &all_done]() -> asio::awaitable<void> {
      for (int r = 0; r < rounds; ++r) {
        // A read-modify-write that loses counts unless updates exclude
        // each other.
        const std::function<void(PackCalibrationState&)> count = [](PackCalibrationState& state) {
          state.idle_full_since_unix_ms = state.idle_full_since_unix_ms.value_or(0) + 1;
        };
        // The function object is a local of the coroutine, so it stays alive while the update is
        // awaited.
        co_await shared->update(count);
      }
      // fetch_add returns the value before the addition, so exactly one task sees 7 + 1 == 8. That
      // matters because setting a promise twice throws.
      if (done.fetch_add(1) + 1 == tasks) all_done.set_value();
    });
  }
  // The tasks hold references to the counter and the promise on this stack, so the test must not
  // go on until the last one has reported.
  all_done.get_future().wait();
  const PackCalibrationState state = rt.block_on(shared->read());
  EXPECT_EQ(state.idle_full_since_unix_ms, int64_t(tasks) * rounds);
}

}  // namespace
}  // namespace ostrane
