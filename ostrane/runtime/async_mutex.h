// An asynchronous mutex for state that a task holds across a suspension
// point (never hold a std::mutex across co_await).
//
// Waiters are served first come, first served: unlocking hands the mutex
// straight to the oldest waiter, whose coroutine then resumes on its own
// executor. A wait cannot be cancelled; it ends when the mutex is granted.
//
// Thread safety: every member may be used from any thread or coroutine.
// The mutex must outlive every guard and every pending lock().
//
//   auto guard = co_await mutex.lock();
//   ... co_await something(); ...   // still held
//   // released when `guard` goes out of scope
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

class AsyncMutex {
 private:
  void unlock();

 public:
  // Holds the mutex until destroyed, moved from or unlock()ed.
  using Guard = detail::LockGuard<AsyncMutex, &AsyncMutex::unlock>;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex; resumes on the caller's executor.
  asio::awaitable<Guard> lock();
  // Takes the mutex only when it is free and nobody waits.
  std::optional<Guard> try_lock();

  // Number of pending lock() calls, for tests.
  size_t test_waiter_count();

 private:
  std::mutex mu_;
  bool locked_ = false;                                     // guarded by mu_
  std::deque<std::unique_ptr<detail::Waiter<>>> waiters_;  // guarded by mu_
};

}  // namespace ostrane::runtime
