// Parked asynchronous operations of the runtime's own locks and channels.
//
// A `Waiter` owns the completion handler of one suspended operation and a
// work guard on its executor. Completing it posts the handler there, so the
// waiting coroutine always resumes on its own executor and never inline
// inside the thread that released a lock.
//
// Thread safety: a Waiter is owned by one queue at a time; its owner
// serialises access (the lock's or channel's mutex).
#pragma once

#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace ostrane::runtime::detail {

// A waiter whose operation completes with `Args...`.
template <class... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Posts the completion with `args` to the waiting operation's executor.
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class HandlerWaiter final : public Waiter<Args...> {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(Args... args) override {
    auto ex = work_.get_executor();
    asio::post(ex, [handler = std::move(handler_), work = std::move(work_),
                    ... args = std::move(args)]() mutable { std::move(handler)(std::move(args)...); });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

template <class... Args, class Handler>
std::unique_ptr<Waiter<Args...>> make_waiter(Handler handler) {
  return std::make_unique<HandlerWaiter<Handler, Args...>>(std::move(handler));
}

}  // namespace ostrane::runtime::detail
