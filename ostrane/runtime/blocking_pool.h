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
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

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
  };

  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Idle threads end on their own; running jobs finish first.
  ~BlockingPool();

  // The process-wide pool (created on first use, never destroyed).
  static BlockingPool& global();

  // Queues `job`; it runs on a pool thread as soon as one is free.
  void submit(std::unique_ptr<BlockingJob> job);

  // Threads alive right now (running or idle), for tests.
  size_t test_thread_count() const;

 private:
  struct Shared;
  static void run_worker(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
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

}  // namespace detail

// Runs `f` on the global pool and drops its result. An exception escaping
// `f` is swallowed (the job has nobody to report to); callers log inside.
template <class F>
void spawn_blocking(F f) {
  BlockingPool::global().submit(detail::make_job([f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
    }
  }));
}

// Runs `f` on `pool` and completes with its result on the awaiting
// coroutine's executor. An exception thrown by `f` is rethrown there.
// The wait cannot be cancelled: the job runs to its end.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto slot = std::make_shared<Slot>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &f, slot](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.submit(detail::make_job(
            [handler = std::move(handler), work = std::move(work), f = std::move(f), slot]() mutable {
              std::exception_ptr failure;
              try {
                if constexpr (std::is_void_v<R>) {
                  f();
                } else {
                  slot->emplace(f());
                }
              } catch (...) {
                failure = std::current_exception();
              }
              auto ex = work.get_executor();
              asio::post(ex, [handler = std::move(handler), failure, work = std::move(work)]() mutable {
                std::move(handler)(failure);
              });
            }));
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(**slot);
}

// run_blocking on the global pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  return run_blocking(BlockingPool::global(), std::move(f));
}

}  // namespace ostrane::runtime
