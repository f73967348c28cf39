// A fair asynchronous read-write lock for state that tasks hold across a
// suspension point.
//
// Fair means first come, first served: a writer that waits stops readers
// that arrive after it, so a stream of readers cannot starve a writer, and
// readers queued together behind a writer are let in together. A wait
// cannot be cancelled; it ends when the lock is granted. Waiting coroutines
// resume on their own executors.
//
// Thread safety: every member may be used from any thread or coroutine.
// The lock must outlive every guard and every pending read() or write().
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "ostrane/runtime/lock_guard.h"
#include "ostrane/runtime/waiter.h"

namespace ostrane::runtime {

class AsyncRwLock {
 private:
  void release_read() { release(false); }
  void release_write() { release(true); }

 public:
  // Shared access until destroyed, moved from or unlock()ed.
  using ReadGuard = detail::LockGuard<AsyncRwLock, &AsyncRwLock::release_read>;
  // Exclusive access until destroyed, moved from or unlock()ed.
  using WriteGuard = detail::LockGuard<AsyncRwLock, &AsyncRwLock::release_write>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  // Succeed only when the access is free now and nobody waits.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // Number of pending read() and write() calls, for tests.
  size_t test_waiter_count();

 private:
  struct Pending {
    bool write;
    std::unique_ptr<detail::Waiter<>> waiter;
  };

  // Grants access to the waiters at the head of the queue that fit now.
  // REQUIRES: mu_ held. Returns the waiters to complete after unlocking.
  std::deque<std::unique_ptr<detail::Waiter<>>> grant_locked();
  asio::awaitable<void> wait(bool write);
  void release(bool write);

  std::mutex mu_;
  size_t readers_ = 0;           // guarded by mu_
  bool writer_ = false;          // guarded by mu_
  std::deque<Pending> waiters_;  // guarded by mu_
};

}  // namespace ostrane::runtime
