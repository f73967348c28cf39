// The CPU time of one thread, read from any thread of the process. A test
// that asks whether a thread's work ends soon after an event (a stop, a
// cancel) measures this work instead of wall time: a busy machine stretches
// the wall time of work that ends at once, but not the CPU time it takes.
//
//   ThreadCpuClock worker = ThreadCpuClock::of_this_thread();  // on the worker
//   const auto before = worker.now();                          // anywhere
//
// The clock reads while its thread lives (a runtime's worker outlives the
// tasks it ran); a clock that cannot be read fails the test.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>

namespace ostrane_test {

class ThreadCpuClock {
 public:
  static ThreadCpuClock of_this_thread() {
    ThreadCpuClock clock;
    if (::pthread_getcpuclockid(::pthread_self(), &clock.id_) != 0) clock.id_ = -1;
    return clock;
  }

  std::chrono::nanoseconds now() const {
    timespec t{};
    if (id_ == -1 || ::clock_gettime(id_, &t) != 0) {
      ADD_FAILURE() << "the thread's CPU clock cannot be read (has the thread ended?)";
      return {};
    }
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

 private:
  clockid_t id_ = -1;
};

}  // namespace ostrane_test
