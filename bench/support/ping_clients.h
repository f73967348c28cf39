// The grpc clients of the flood benchmarks: a channel of its own
// connection, a timed Ping, a tally of Pings, and a client that pings every
// 50 ms beside a flood.
//
// Thread safety: a Pinger's take() from any thread; the rest plain values
// and functions. Part of the `flood_client` library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "proto/navigation.grpc.pb.h"
#include "tests/support/grpc_client_errno.h"

namespace ostrane_bench {

// A channel with a connection of its own (its own subchannel: no back-off
// of an earlier failed attempt applies).
std::shared_ptr<grpc::Channel> own_channel(int port);
// A call's status as the reports print it: "code message".
std::string status_text(const grpc::Status& status);

// Pings counted: sent, failed, the slowest, the first failure's status.
struct PingTally {
  uint64_t sent = 0;
  uint64_t failed = 0;
  int64_t slowest_ms = 0;
  std::string first_error;
  void count(const grpc::Status& status, int64_t ms);
  // "<answered> of <sent> answered (slowest <ms> ms[, first failure: ...])"
  std::string answered_text() const;
};

// One Ping of `message` on `stub` ending `deadline` after it starts at the
// latest: its status and how long it took.
struct TimedPing {
  grpc::Status status;
  int64_t ms;
};
TimedPing timed_ping(::navigation::PingService::Stub& stub, const std::string& message,
                     std::chrono::milliseconds deadline);

// Another client on its own connection, opened before the floods, that
// pings every 50 ms and counts the Pings that fail.
class Pinger {
 public:
  explicit Pinger(int port);
  ~Pinger();
  struct Taken {
    uint64_t failed;
    std::string text;  // "Pings: <failed> of <sent> failed (...), slowest <ms> ms"
    int64_t slowest_ms = 0;
  };
  Taken take();  // the Pings since the last take

 private:
  void ping();

  std::unique_ptr<::navigation::PingService::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  PingTally tally_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace ostrane_bench
