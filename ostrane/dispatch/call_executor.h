// The executor a call's handler runs on: an inner executor (the call's
// strand, or the inline start of a quick handler) that tells the call's
// reply budget ticket when a piece of the handler's work becomes ready to
// run and when it has run. The budget counts the call as computing only
// while some piece is ready or running (reply_budget.h): a handler
// suspended on a peer, a timer, a lock or the blocking pool has nothing
// ready, and its completion, dispatched here, makes it ready again.
//
// Thread safety: a plain value, copied freely; the ticket counts from any
// thread. Ownership: every copy shares the ticket.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "ostrane/dispatch/reply_budget.h"

namespace ostrane::dispatch {

class CallExecutor {
 public:
  CallExecutor(asio::any_io_executor inner, std::shared_ptr<ReplyBudget::Ticket> ticket)
      : CallExecutor(Tag{}, std::move(inner), std::move(ticket), false) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }

  CallExecutor require(asio::execution::blocking_t::never_t never) const {
    return CallExecutor(Tag{}, asio::require(inner_, never), ticket_, true);
  }
  // Work tracking, relationship hints and blocking.possibly go to the
  // inner executor.
  template <class Property>
  CallExecutor prefer(const Property& p) const {
    constexpr bool possibly = std::is_same_v<Property, asio::execution::blocking_t::possibly_t>;
    return CallExecutor(Tag{}, asio::prefer(inner_, p), ticket_, never_ && !possibly);
  }

  template <class F>
  void execute(F&& f) const {
    ticket_->work_ready();
    inner_.execute([ticket = ticket_, f = std::forward<F>(f)]() mutable {
      std::move(f)();
      ticket->work_ran();
    });
  }

  friend bool operator==(const CallExecutor& a, const CallExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.ticket_ == b.ticket_ && a.never_ == b.never_;
  }
  friend bool operator!=(const CallExecutor& a, const CallExecutor& b) noexcept { return !(a == b); }

 private:
  // Keeps this constructor out of conversions (see InlineStartExecutor).
  struct Tag {};
  CallExecutor(Tag, asio::any_io_executor inner, std::shared_ptr<ReplyBudget::Ticket> ticket, bool never)
      : inner_(std::move(inner)), ticket_(std::move(ticket)), never_(never) {}

  asio::any_io_executor inner_;
  std::shared_ptr<ReplyBudget::Ticket> ticket_;
  bool never_;
};

}  // namespace ostrane::dispatch
