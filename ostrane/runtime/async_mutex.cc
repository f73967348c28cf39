/*
 * Implements a first-come mutex for coroutines: mu_ is held only for short updates of the flag and
 * the queue, while locked_ records ownership across suspensions. A contended lock() parks its
 * handler in waiters_, and unlock() completes the oldest one. Completions run after mu_ is
 * released.
 */
#include "ostrane/runtime/async_mutex.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrane::runtime {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mu_);
        if (!locked_) {
          // Released between try_lock() and now.
          locked_ = true;
          lock.unlock();
          detail::make_waiter<>(std::move(handler))->complete();
          return;
        }
        waiters_.push_back(detail::make_waiter<>(std::move(handler)));
      },
      asio::use_awaitable);
  // Ownership was handed over by unlock() (locked_ stayed true).
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

size_t AsyncMutex::test_waiter_count() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::unique_ptr<detail::Waiter<>> next;
  {
    std::lock_guard lock(mu_);
    // locked_ is cleared only when the queue is empty, so a newcomer cannot overtake a queued
    // waiter during a handover.
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->complete();
}

}  // namespace ostrane::runtime
