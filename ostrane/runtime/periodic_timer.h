// A fixed-period timer for loops: the first tick completes at once, later
// ticks at start + k × period. A loop that was busy past one or more ticks
// gets one tick at once and then goes back to the schedule; the missed ticks
// are skipped, not caught up in a burst.
//
// Thread safety: one timer belongs to one task.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrane::runtime {

class PeriodicTimer {
 public:
  // REQUIRES: period > 0.
  PeriodicTimer(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
      : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

  // Completes at the next tick.
  asio::awaitable<void> tick() {
    if (std::chrono::steady_clock::now() < next_) {
      timer_.expires_at(next_);
      co_await timer_.async_wait(asio::use_awaitable);
    }
    const auto now = std::chrono::steady_clock::now();
    next_ += period_;
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  }

  // The period of `per_second` ticks a second, to the nanosecond.
  // REQUIRES: per_second > 0 and finite.
  static std::chrono::steady_clock::duration period_of_rate(double per_second) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / per_second));
  }

 private:
  asio::steady_timer timer_;
  const std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace ostrane::runtime
