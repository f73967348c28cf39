// The runtime: one asio::io_context run by a set of worker threads, on
// which every task of the server runs as a C++20 coroutine.
//
// Tasks are `asio::awaitable<void>` coroutines started with spawn(); timers
// are asio::steady_timer on the task's executor; blocking work goes to the
// blocking pool (blocking_pool.h). A task started with spawn() is detached:
// nothing joins it. spawn_abortable() gives a handle that can abort it.
//
// Lambda coroutines: a lambda's captures live in the lambda object, not in
// the coroutine frame, so `spawn(ex, [&x]() -> asio::awaitable<void> {...}())`
// reads freed memory once the temporary lambda is gone. Pass the lambda
// itself instead, `spawn(ex, [&x]() -> asio::awaitable<void> {...})`: the
// callable overloads keep it alive until the task ends.
//
// Worker count: by default one worker per CPU the process may run on (its
// affinity mask, so `taskset` or a cpuset counts), at most
// default_worker_cap. Every cross-thread hand-off in asio wakes a sleeping
// worker, so on the car's two-core board more workers than cores only add
// wake-ups, and beyond a few workers the server gains little: route
// searches are the only long CPU work, and they are short.
//
// Thread safety: Runtime's members may be called from any thread. The
// runtime must outlive every task; the server never destroys it (the
// process ends with _Exit), tests do after their tasks are done.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "common/process.h"

namespace ostrane::runtime {

// Most workers the default gives, whatever the machine.
inline constexpr unsigned default_worker_cap = 4;
// Most workers a setting may ask for.
inline constexpr unsigned max_worker_count = 256;

// CPUs this process may run on, at least 1.
using common::process::usable_cpu_count;
// min(usable_cpu_count(), default_worker_cap).
unsigned default_worker_count();

class Runtime {
 public:
  // Starts `worker_count` threads running the io_context; 0 means
  // default_worker_count().
  explicit Runtime(unsigned worker_count = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and joins the workers; unfinished tasks are
  // destroyed with it.
  ~Runtime();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `task` on the workers and blocks the calling thread until it
  // completes; returns its result or rethrows its exception.
  // REQUIRES: not called from a worker thread.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    std::future<T> result = done.get_future();
    // Wrapped so that T need not be default-constructible (co_spawn of an
    // awaitable<T> would need that for its error path). A failure is caught
    // here and moved into the promise once its catch block has ended, so the
    // caller drops the last reference to the exception: its reference count
    // lives in the uninstrumented C++ runtime, and a worker freeing it after
    // the caller read it would be a race ThreadSanitizer cannot see through.
    asio::co_spawn(
        context_,
        [&done, task = std::move(task)]() mutable -> asio::awaitable<void> {
          std::exception_ptr failure;
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(task);
              done.set_value();
            } else {
              done.set_value(co_await std::move(task));
            }
          } catch (...) {
            failure = std::current_exception();
          }
          if (failure) done.set_exception(std::move(failure));
        },
        asio::detached);
    return result.get();
  }

  // block_on(make_task()), keeping the callable (and a lambda's captures)
  // alive until the task ends.
  template <class F>
    requires std::is_invocable_v<F&>
  auto block_on(F make_task) {
    using Awaitable = std::invoke_result_t<F&>;
    // The result passes through a named local: g++ 12 may destroy the
    // operand of `co_return co_await` twice.
    return block_on([](F f) -> Awaitable {
      if constexpr (std::is_void_v<typename Awaitable::value_type>) {
        co_await f();
      } else {
        auto result = co_await f();
        co_return result;
      }
    }(std::move(make_task)));
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  std::vector<std::thread> workers_;
};

// Starts `task` on `ex`, detached. An exception that escapes the task ends
// only that task; it is logged at ERROR with target "ostrane::runtime".
// The task is posted, never begun on the calling thread: co_spawn alone
// would run it there up to its first wait when the caller is a worker of
// `ex`, and a task that computes without waiting (a route plan) would hold
// its spawner until it ends.
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

namespace detail {
void log_task_failure(std::exception_ptr failure);
}  // namespace detail

// Starts the coroutine `make_task()` on `ex`, detached, keeping the
// callable (and so a lambda's captures) alive until the task ends.
template <class F>
  requires std::is_invocable_r_v<asio::awaitable<void>, F&>
void spawn(const asio::any_io_executor& ex, F make_task) {
  asio::post(ex, [ex, make_task = std::move(make_task)]() mutable {
    asio::co_spawn(ex, std::move(make_task), [](std::exception_ptr failure) { detail::log_task_failure(failure); });
  });
}

namespace detail {

struct TaskShared {
  explicit TaskShared(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on `strand` only
  std::atomic<bool> finished{false};
};

// Marks the task finished and logs a failure other than an abort.
void finish_task(TaskShared& shared, std::exception_ptr failure);

}  // namespace detail

// Handle of a task started with spawn_abortable(). Dropping it neither
// aborts nor joins the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskShared> shared) : shared_(std::move(shared)) {}

  // Asks the task to stop: its current or next cancellable wait (timers,
  // sockets) ends with operation_aborted and the coroutine unwinds. Waits
  // on the runtime's own locks and channels are not cancellable.
  void abort();
  // True once the task has returned, thrown or unwound after abort().
  bool is_finished() const;

 private:
  std::shared_ptr<detail::TaskShared> shared_;
};

// Starts `task` (an awaitable<void>, or a callable returning one, kept
// alive as for spawn()) on a strand of `ex`, so that abort() is delivered
// in order with the task's own steps, and returns its handle.
template <class Task>
TaskHandle spawn_abortable(const asio::any_io_executor& ex, Task task) {
  auto shared = std::make_shared<detail::TaskShared>(asio::make_strand(ex));
  asio::co_spawn(shared->strand, std::move(task),
                 asio::bind_cancellation_slot(shared->signal.slot(), [shared](std::exception_ptr failure) {
                   detail::finish_task(*shared, failure);
                 }));
  return TaskHandle(shared);
}

// Suspends the calling task for `duration`.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace ostrane::runtime
