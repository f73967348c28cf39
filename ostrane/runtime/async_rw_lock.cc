/*
 * Grants shared or exclusive access to coroutines in arrival order, using two holder fields and
 * one queue under mu_. A request that cannot be met at once is queued by wait(); both wait() and
 * release() then call grant_locked() to admit what fits at the head. The holder fields change at
 * grant time, so a resumed coroutine only wraps its access in a guard.
 */
#include "ostrane/runtime/async_rw_lock.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrane::runtime {

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mu_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

size_t AsyncRwLock::test_waiter_count() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto guard = try_read()) co_return std::move(*guard);
  co_await wait(false);
  co_return ReadGuard(this);  // granted by grant_locked()
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  co_await wait(true);
  co_return WriteGuard(this);  // granted by grant_locked()
}

asio::awaitable<void> AsyncRwLock::wait(bool write) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, write](auto handler) {
        std::deque<std::unique_ptr<detail::Waiter<>>> ready;
        {
          std::lock_guard lock(mu_);
          waiters_.push_back(Pending{write, detail::make_waiter<>(std::move(handler))});
          // The holder may have left between the try and the enqueue.
          ready = grant_locked();
        }
        for (auto& w : ready) w->complete();
      },
      asio::use_awaitable);
}

std::deque<std::unique_ptr<detail::Waiter<>>> AsyncRwLock::grant_locked() {
  std::deque<std::unique_ptr<detail::Waiter<>>> ready;
  // With a free lock and read, read, write, read queued, the first two are granted, readers_
  // becomes 2 and the loop stops at the write; the last read stays behind it.
  while (!waiters_.empty()) {
    Pending& head = waiters_.front();
    if (head.write) {
      if (writer_ || readers_ > 0) break;
      writer_ = true;
      // The waiter is moved out first because pop_front() invalidates head.
      ready.push_back(std::move(head.waiter));
      waiters_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    ready.push_back(std::move(head.waiter));
    waiters_.pop_front();
  }
  return ready;
}

void AsyncRwLock::release(bool write) {
  std::deque<std::unique_ptr<detail::Waiter<>>> ready;
  {
    std::lock_guard lock(mu_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    // If readers_ drops from 2 to 1, a writer at the head keeps waiting.
    ready = grant_locked();
  }
  for (auto& w : ready) w->complete();
}

}  // namespace ostrane::runtime
