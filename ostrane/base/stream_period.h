// The period of a streaming method that a client chooses in seconds, and
// the way a period is printed in notices.
//
// Both streams of the server (GPS positions, vehicle telemetry) take the
// same clamp: 0.1 s to 10 s, with NaN, zero (the unset field) and anything
// below 0.1 giving 0.1 s, and the result rounded to the nearest
// nanosecond.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>

namespace ostrane {

// `update_interval_seconds` clamped to 0.1..10 s (0.1 s for NaN), rounded
// to the nearest nanosecond.
std::chrono::nanoseconds stream_period(double update_interval_seconds);

// A duration as a short text with the largest unit that keeps a whole part
// of at least 1 ("100ms", "1s", "2.5s", "1.5µs", "7ns"), the fraction
// written with as many digits as it needs and no trailing zeros.
// REQUIRES: `d` is not negative.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace ostrane
