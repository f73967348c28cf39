// A closed-loop load of unary calls for the benchmark programs: keeps a
// fixed number of calls in flight on each of several connections for a
// measured time (after a short warm-up) and reports calls per second and
// latency percentiles.
//
// The caller starts one call on a connection and reports its end through
// the callback it is given; each ended call starts the next one on the same
// connection until the time is up.
//
// Thread safety: run() is called from one thread; the callbacks may come
// from any thread. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "bench/support/percentiles.h"
#include "tests/support/grpc_client_errno.h"

namespace ostrane_bench {

struct LoadFigures {
  double calls_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  uint64_t failures = 0;
};

class UnaryLoad {
 public:
  // Starts one call on `connection`; `done(ok)` must be called once when it ends.
  using StartCall = std::function<void(int connection, std::function<void(bool ok)> done)>;

  UnaryLoad(int connections, int in_flight, StartCall start)
      : connections_(connections), in_flight_(in_flight), start_(std::move(start)) {}

  // REQUIRES: no earlier run is still going.
  LoadFigures run(double seconds) {
    using Clock = std::chrono::steady_clock;
    measure_from_ = Clock::now() + std::chrono::milliseconds(500);
    stop_at_ = measure_from_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    {
      std::lock_guard lock(mu_);
      running_ = connections_ * in_flight_;
      failures_ = 0;
      latencies_us_.clear();
    }
    for (int c = 0; c < connections_; ++c) {
      for (int i = 0; i < in_flight_; ++i) start_call(c);
    }
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
    LoadFigures f;
    f.calls_per_s = latencies_us_.size() / std::chrono::duration<double>(stop_at_ - measure_from_).count();
    const Percentiles latency_us = percentiles(latencies_us_);
    f.p50_ms = latency_us.p50 / 1000.0;
    f.p99_ms = latency_us.p99 / 1000.0;
    f.failures = failures_;
    return f;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A call counts as running from its start until no next one follows it.
  void start_call(int connection) {
    const Clock::time_point started = Clock::now();
    start_(connection, [this, connection, started](bool ok) { finish_call(connection, started, ok); });
  }

  void finish_call(int connection, Clock::time_point started, bool ok) {
    const auto now = Clock::now();
    const bool again = now < stop_at_;
    {
      std::lock_guard lock(mu_);
      if (!ok) ++failures_;
      if (ok && started >= measure_from_ && now <= stop_at_) {
        latencies_us_.push_back(std::chrono::duration<double, std::micro>(now - started).count());
      }
      if (!again && --running_ == 0) done_.notify_all();
    }
    if (again) start_call(connection);
  }

  const int connections_;
  const int in_flight_;
  const StartCall start_;
  Clock::time_point measure_from_;
  Clock::time_point stop_at_;
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;                   // guarded by mu_
  uint64_t failures_ = 0;             // guarded by mu_
  std::vector<double> latencies_us_;  // guarded by mu_
};

}  // namespace ostrane_bench
