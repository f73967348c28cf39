// The elastic pool for blocking work (file writes, vehicle-bridge commands,
// stream readers), so that no runtime worker thread ever blocks.
//
// The pool grows on demand: a job that finds no idle thread gets a new one
// (up to `max_threads`), because some jobs block for minutes and a fixed
// small pool would starve the short ones behind them. A thread that stays
// idle for `keep_alive` ends. Threads are detached and never joined; they
// keep the pool's shared state alive themselves.
//
// Thread safety: every member may be called from any thread at once.
//
//   co_await run_blocking([&] { return write_file(path, bytes); });
//   spawn_blocking([copy] { save_state(copy); });   // not awaited
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrane/runtime/post_gate.h"

namespace ostrane::runtime {

// A type-erased, move-only job.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

class BlockingPool {
 public:
  struct Options {
    size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    // Starts a detached thread running the body; empty means std::thread.
    // Tests put one here that throws std::system_error as thread creation does.
    std::function<void(std::function<void()>)> test_start_thread = {};
  };

  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Idle threads end on their own; running jobs finish first.
  ~BlockingPool();

  // The process-wide pool (created on first use, never destroyed).
  static BlockingPool& global();

  // Queues `job`; it runs on a pool thread as soon as one is free. Returns
  // null, or gives the job back unrun when no thread can be created and none
  // is alive to take it.
  [[nodiscard]] std::unique_ptr<BlockingJob> submit(std::unique_ptr<BlockingJob> job);

  // Threads alive right now (running or idle), for tests.
  size_t test_thread_count() const;

 private:
  struct Shared;
  static void run_worker(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  const std::function<void(std::function<void()>)> start_thread_;
};

namespace detail {

template <class F>
class FunctionJob final : public BlockingJob {
 public:
  explicit FunctionJob(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<BlockingJob> make_job(F f) {
  return std::make_unique<FunctionJob<F>>(std::move(f));
}

// Logs an exception that escaped a job nobody awaits (as runtime::spawn does).
void log_blocking_failure(std::exception_ptr failure);
// Logs a job that the pool gave back because no thread could run it.
void log_blocking_rejected();

// The job of run_blocking: runs `f`, stores its result in `slot` and posts
// the completion; `complete` alone finishes with an error, `f` unrun.
template <class F, class Slot, class Handler, class Work>
class CompletionJob final : public BlockingJob {
 public:
  CompletionJob(F f, Slot& slot, Handler handler, Work work)
      : f_(std::move(f)), slot_(slot), handler_(std::move(handler)), work_(std::move(work)) {}

  void run() override {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_same_v<Slot, bool>) {
        f_();
      } else {
        slot_.emplace(f_());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    complete(std::move(failure));
  }

  // The failure moves to the completion, so the awaiting thread drops the
  // last reference to the exception: the reference count lives in the
  // (uninstrumented) C++ runtime, and a worker freeing the exception after
  // the awaiter read it is a race that ThreadSanitizer cannot see through.
  void complete(std::exception_ptr failure) {
    auto ex = work_.get_executor();
    PostGate& gate = asio::use_service<PostGate>(asio::query(ex, asio::execution::context));
    gate.enter();
    asio::post(ex, [handler = std::move(handler_), failure = std::move(failure), work = std::move(work_)]() mutable {
      std::move(handler)(std::move(failure));
    });
    gate.leave();
  }

 private:
  F f_;
  Slot& slot_;
  Handler handler_;
  Work work_;
};

}  // namespace detail

// Runs `f` on the global pool and drops its result. An exception escaping
// `f` is logged at ERROR with target "ostrane::runtime" and goes no further.
template <class F>
void spawn_blocking(F f) {
  auto rejected = BlockingPool::global().submit(detail::make_job([f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
      detail::log_blocking_failure(std::current_exception());
    }
  }));
  if (rejected) detail::log_blocking_rejected();
}

// Runs `f` on `pool` and completes with its result on the awaiting
// coroutine's executor. An exception thrown by `f` is rethrown there, and so
// is a std::system_error when no thread of the pool can run the job.
// The wait cannot be cancelled: the job runs to its end.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  // The result lives in this coroutine's frame, which stays suspended until
  // the job has filled it and posted the completion. The initiation captures
  // plain references only: g++ 12 may destroy a temporary of a `co_await`
  // operand twice, which for a captured shared_ptr freed the result slot
  // while it was still read.
  Slot slot{};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &f, &slot](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        using Job = detail::CompletionJob<F, Slot, decltype(handler), decltype(work)>;
        auto rejected = pool.submit(std::make_unique<Job>(std::move(f), slot, std::move(handler), std::move(work)));
        if (rejected) {
          static_cast<Job*>(rejected.get())
              ->complete(std::make_exception_ptr(std::system_error(
                  std::make_error_code(std::errc::resource_unavailable_try_again), "no blocking thread")));
        }
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) {
    R value = std::move(*slot);
    co_return value;
  }
}

// run_blocking on the global pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  return run_blocking(BlockingPool::global(), std::move(f));
}

}  // namespace ostrane::runtime
