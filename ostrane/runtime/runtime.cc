/*
 * Starts the worker threads and follows tasks from launch to their logged end. Plain spawns and
 * aborts are posted, so the calling thread never runs them inline. A task's failure reaches its
 * completion handler as an exception_ptr, and the finished flag set there tells a later abort to
 * do nothing.
 */
#include "ostrane/runtime/runtime.h"

#include "ostrane/runtime/post_gate.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"

namespace ostrane::runtime {
namespace {

constexpr const char* log_target = "ostrane::runtime";

}  // namespace

void detail::log_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LOG_ERROR(log_target, std::string("task ended with an exception: ") + e.what());
  } catch (...) {
    LOG_ERROR(log_target, "task ended with an exception");
  }
}

unsigned default_worker_count() { return std::min(usable_cpu_count(), default_worker_cap); }

Runtime::Runtime(unsigned worker_count) : keep_running_(asio::make_work_guard(context_)) {
  asio::use_service<PostGate>(context_);  // made now, not while the context goes away
  if (worker_count == 0) worker_count = default_worker_count();
  workers_.reserve(worker_count);
  for (unsigned i = 0; i < worker_count; ++i) {
    // Workers start before the constructor ends; the work guard, initialised earlier, keeps run()
    // from returning while nothing is queued.
    workers_.emplace_back([this] { context_.run(); });
    // Named so that a thread list (top -H, /proc/<pid>/task) shows its role.
    ::pthread_setname_np(workers_.back().native_handle(), "rt-worker");
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  // Dropping the guard alone would let run() go on until pending work ended, so a long timer would
  // hold up the joins.
  context_.stop();
  for (std::thread& t : workers_) t.join();
  asio::use_service<PostGate>(context_).wait_idle();
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::post(ex, [ex, task = std::move(task)]() mutable {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr failure) { detail::log_task_failure(failure); });
  });
}

// The release store pairs with the acquire in is_finished(): whoever reads true also sees the
// task's writes.
void detail::finish_task(TaskShared& shared, std::exception_ptr failure) {
  shared.finished.store(true, std::memory_order_release);
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    // Only the code is judged, so a wait cancelled without abort() ends the task silently too.
    if (e.code() == asio::error::operation_aborted) return;  // aborted: not a fault
    log_task_failure(failure);
  } catch (...) {
    log_task_failure(failure);
  }
}

void TaskHandle::abort() {
  if (!shared_) return;
  // The captured shared_ptr keeps the signal alive if the handle is dropped before this runs.
  asio::post(shared_->strand, [shared = shared_] {
    if (!shared->finished.load(std::memory_order_acquire)) shared->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  return shared_ && shared_->finished.load(std::memory_order_acquire);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  // An abort makes the wait throw operation_aborted, which unwinds through the caller up to
  // finish_task().
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace ostrane::runtime
