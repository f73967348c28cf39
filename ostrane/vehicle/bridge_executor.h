// The vehicle bridge's own executor: every exchange with the bridge runs
// here, never on the shared blocking pool.
//
// The bridge is one small device that answers one exchange at a time and
// may stay silent for seconds (minutes for a firmware-address check). On
// the shared pool, a screen polling a silent bridge held one more thread
// per call until the pool's cap, and the state-file writes, tile I/O and
// stream readers queued behind them. Here at most `max_threads` exchanges
// run at once and at most `max_waiting` more wait their turn; a call beyond
// that is answered at once with `bridge_busy_text`. A call whose caller has
// gone (its deadline passed, or the client cancelled) is skipped while it
// waits and interrupted while it runs (BridgeCall), so its thread is free
// again within moments instead of after the bridge's read timeout.
//
// Thread safety: run() may be called from any coroutine at once.
// Ownership: start-up makes one executor and the bridge services share it
// through std::shared_ptr; its threads keep what they use alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <type_traits>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include "common/error.h"
#include "esp32can-client/tcp.h"
#include "ostrane/base/service_status.h"
#include "ostrane/runtime/blocking_pool.h"

namespace ostrane {

inline constexpr const char* bridge_busy_text = "vehicle bridge busy: too many exchanges waiting";

// One exchange's link to its caller.
class BridgeCall {
 public:
  // True once the caller has gone.
  bool abandoned() const;
  // The caller has gone: a connect given connect_cancel() and the watched
  // client's wait end at once. Safe from any thread.
  void abandon();
  // For Esp32CanTcpClient::connect: the name lookup and the handshake end
  // when the caller goes.
  const esp32can_client::ConnectCancel& connect_cancel() const { return connect_cancel_; }
  // Makes `client` the one abandon() interrupts (null: none). REQUIRES:
  // the client outlives its watch (BridgeWatch keeps to this).
  void watch(const esp32can_client::Esp32CanTcpClient* client);

 private:
  esp32can_client::ConnectCancel connect_cancel_;  // synchronises itself
  mutable std::mutex mu_;
  const esp32can_client::Esp32CanTcpClient* client_ = nullptr;  // guarded by mu_
  bool abandoned_ = false;                                       // guarded by mu_
};

// Watches `client` for `call` for as long as it lives.
class BridgeWatch {
 public:
  BridgeWatch(BridgeCall& call, const esp32can_client::Esp32CanTcpClient& client) : call_(call) {
    call_.watch(&client);
  }
  ~BridgeWatch() { call_.watch(nullptr); }
  BridgeWatch(const BridgeWatch&) = delete;
  BridgeWatch& operator=(const BridgeWatch&) = delete;

 private:
  BridgeCall& call_;
};

class BridgeExecutor {
 public:
  struct Options {
    size_t max_threads = 2;
    size_t max_waiting = 16;
  };

  explicit BridgeExecutor(Options options);
  BridgeExecutor() : BridgeExecutor(Options{}) {}
  BridgeExecutor(const BridgeExecutor&) = delete;
  BridgeExecutor& operator=(const BridgeExecutor&) = delete;

  // Runs `exchange(call)` on the bridge's threads and completes with its
  // result, a `common::Result<T, std::string>` whose error text the reply
  // carries: bridge_busy_text when too many exchanges are under way. A pool
  // failure is INTERNAL as for any blocking job. REQUIRES: `exchange`
  // captures only references or plain values that outlive the await.
  template <class F>
  asio::awaitable<common::Result<std::invoke_result_t<F&, BridgeCall&>, grpc::Status>> run(F exchange) {
    using R = std::invoke_result_t<F&, BridgeCall&>;
    if (!admit()) {
      common::Result<R, grpc::Status> busy = R(std::string(bridge_busy_text));
      co_return busy;
    }
    BridgeCall call;
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = cancellation.slot();
    if (slot.is_connected()) slot.assign([&call](asio::cancellation_type) { call.abandon(); });
    auto done = co_await run_blocking_job(pool_, [&call, &exchange]() -> R {
      if (call.abandoned()) return R(std::string("abandoned by its caller"));
      return exchange(call);
    });
    if (slot.is_connected()) slot.clear();
    release();
    co_return done;
  }

  // Exchanges admitted and not yet finished, for tests.
  size_t test_in_flight() const { return in_flight_.load(); }

 private:
  bool admit();
  void release();

  const size_t max_in_flight_;
  runtime::BlockingPool pool_;
  std::atomic<size_t> in_flight_{0};
};

}  // namespace ostrane
