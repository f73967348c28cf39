// Counts completions that threads outside the runtime (blocking-pool jobs)
// are posting into an io_context right now.
//
// A post from a foreign thread touches the io_context (its queue lock and
// condition variable) until `post` returns, which can be after the posted
// handler has already run on a worker. Whoever destroys the io_context first
// waits for the count to reach zero (Runtime's destructor does), so the tail
// of such a post never touches a destroyed context. The server never destroys
// its runtime; tests destroy one per case.
//
// Thread safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <thread>

#include <asio/execution_context.hpp>

namespace ostrane::runtime {

class PostGate final : public asio::execution_context::service {
 public:
  using key_type = PostGate;
  static inline asio::execution_context::id id;

  explicit PostGate(asio::execution_context& context) : asio::execution_context::service(context) {}

  void enter() { in_flight_.fetch_add(1, std::memory_order_acq_rel); }
  void leave() { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }
  // Returns once no post is in flight.
  void wait_idle() const {
    while (in_flight_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  void shutdown() override {}

  std::atomic<int> in_flight_{0};
};

}  // namespace ostrane::runtime
