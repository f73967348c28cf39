// An executor over the runtime that lets a quick handler start on the
// thread that received its request, instead of waking a runtime worker.
//
// Work dispatched through it runs inline while the current thread is inside
// an `InlineStartScope` (the pipeline opens one around starting a quick
// handler); everything else, and every post, goes to the inner executor.
// So a coroutine spawned on it runs its first stretch inline and continues
// on the runtime after its first suspension. Only handlers that never block
// and finish their synchronous work quickly may start this way: the
// receiving thread is one of grpc's, which must never block.
//
// `always_inline()` runs everything inline, posts included; it is only for
// completion handlers that do nothing.
//
// A quick handler admitted by the end of one that started inline (its
// budget's room came from that end) starts on the same thread once that
// one is done: start_admitted_inline() queues it, run_admitted_inline()
// runs the queue, one after another, so a grpc thread that has answered
// one call answers the next one waiting without waking a runtime worker,
// and no start nests inside another.
//
// Thread safety: a plain value; the scope flag and the queue are per
// thread.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

namespace ostrane::dispatch {

// While alive, dispatches through an InlineStartExecutor on this thread run
// inline. Not nestable across threads; never held across a suspension.
class InlineStartScope {
 public:
  InlineStartScope();
  ~InlineStartScope();
  InlineStartScope(const InlineStartScope&) = delete;
  InlineStartScope& operator=(const InlineStartScope&) = delete;

  static bool active();

 private:
  bool was_active_;
};

// Runs `start` now, or, inside an InlineStartScope, queues it on this
// thread for run_admitted_inline().
void start_admitted_inline(std::function<void()> start);
// Runs the starts queued on this thread, one after another, and those
// they queue; nothing while a scope is still open here.
void run_admitted_inline();

class InlineStartExecutor {
 public:
  enum class Mode { dispatch, post, always_inline };

  // Dispatches inline inside an InlineStartScope, else to `inner`.
  static InlineStartExecutor over(asio::any_io_executor inner) {
    return InlineStartExecutor(Tag{}, std::move(inner), Mode::dispatch);
  }
  static InlineStartExecutor always_inline(asio::any_io_executor inner) {
    return InlineStartExecutor(Tag{}, std::move(inner), Mode::always_inline);
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return mode_ == Mode::post ? asio::execution::blocking_t(asio::execution::blocking.never)
                               : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  InlineStartExecutor require(asio::execution::blocking_t::never_t) const {
    return InlineStartExecutor(Tag{}, inner_, mode_ == Mode::always_inline ? mode_ : Mode::post);
  }
  InlineStartExecutor prefer(asio::execution::blocking_t::possibly_t) const {
    return InlineStartExecutor(Tag{}, inner_, mode_ == Mode::always_inline ? mode_ : Mode::dispatch);
  }
  // Work tracking and relationship hints go to the inner executor.
  template <class Property>
    requires(!std::is_same_v<Property, asio::execution::blocking_t::possibly_t>)
  InlineStartExecutor prefer(const Property& p) const {
    return InlineStartExecutor(Tag{}, asio::prefer(inner_, p), mode_);
  }

  template <class F>
  void execute(F&& f) const {
    if (mode_ == Mode::always_inline || (mode_ == Mode::dispatch && InlineStartScope::active())) {
      std::forward<F>(f)();
    } else if (mode_ == Mode::post) {
      asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      inner_.execute(std::forward<F>(f));
    }
  }

  friend bool operator==(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.mode_ == b.mode_;
  }
  friend bool operator!=(const InlineStartExecutor& a, const InlineStartExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // The tag keeps this constructor out of conversions: any_io_executor
  // itself converts from executors, which would make the executor check
  // of this type depend on itself.
  struct Tag {};
  InlineStartExecutor(Tag, asio::any_io_executor inner, Mode mode) : inner_(std::move(inner)), mode_(mode) {}

  asio::any_io_executor inner_;
  Mode mode_;
};

}  // namespace ostrane::dispatch
