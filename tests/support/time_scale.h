// How long tests wait: one factor for the whole run, read from the
// environment, that stretches every timed bound and every window a test
// waits for, so that a slow build (a sanitizer) or a busy machine does not
// pass for a fault.
//
//   OSTRANE_TEST_TIME_SCALE=3 ctest ...   // three times the idle machine's figures
//
// The factor is 1 when the variable is unset or unreadable; it is at least 1
// and at most 100. A bound that guards a promise of the product (a stop
// within 100 ms, a stream period) is written as the promise and scaled here;
// a product time-out that a test shortens is given to the product, not
// raced against. Orderings are never timed: wait for the state instead
// (eventually() below), and say in the failure what was seen.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ostrane_test {

inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("OSTRANE_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 1)) return 1.0;
    return v > 100 ? 100.0 : v;
  }();
  return scale;
}

// `d` stretched by the run's factor, in milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::chrono::duration<double, std::milli>(d).count() * time_scale() + 0.5));
}

// Polls `done` every few milliseconds until it holds (true) or the scaled
// `limit` has passed (false, after a last look). The default is for things
// that happen at once on an idle machine: a wait that fails takes long only
// when something is broken.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace ostrane_test
