#include "ostrane/base/stream_period.h"

#include <cassert>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace ostrane {
namespace {

constexpr double min_period_s = 0.1;
constexpr double max_period_s = 10.0;

// `whole` units and `fraction` of a unit, where the unit is `unit_ns`
// nanoseconds: the fraction's digits follow a point, trailing zeros cut.
std::string decimal(int64_t whole, int64_t fraction_ns, int64_t unit_ns, const char* suffix) {
  std::string out = fmt::format("{}", whole);
  if (fraction_ns > 0) {
    out.push_back('.');
    for (int64_t place = unit_ns / 10; fraction_ns > 0 && place > 0; place /= 10) {
      out.push_back(static_cast<char>('0' + fraction_ns / place));
      fraction_ns %= place;
    }
  }
  return out + suffix;
}

}  // namespace

std::chrono::nanoseconds stream_period(double update_interval_seconds) {
  // Written so that NaN falls through to the minimum.
  double seconds = min_period_s;
  if (update_interval_seconds > max_period_s) {
    seconds = max_period_s;
  } else if (update_interval_seconds > min_period_s) {
    seconds = update_interval_seconds;
  }
  return std::chrono::nanoseconds(std::llround(seconds * 1e9));
}

std::string duration_text(std::chrono::nanoseconds d) {
  assert(d.count() >= 0);
  constexpr int64_t second = 1'000'000'000;
  constexpr int64_t milli = 1'000'000;
  constexpr int64_t micro = 1'000;
  const int64_t ns = d.count();
  if (ns >= second) return decimal(ns / second, ns % second, second, "s");
  if (ns >= milli) return decimal(ns / milli, ns % milli, milli, "ms");
  if (ns >= micro) return decimal(ns / micro, ns % micro, micro, "µs");
  return decimal(ns, 0, 1, "ns");
}

}  // namespace ostrane
