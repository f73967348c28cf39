// What a unary handler gets of its call beside the request: the stop flag,
// set once the answer no longer matters (the client cancelled or went
// away, or its deadline passed), and room in the reply budget for a reply
// larger than the call's reservation. Long work polls the flag and ends
// early; route searches read it through their profile. A handler that may
// build a large reply learns its size first (a record count, a file's
// size, a route's points) and waits for room before it builds it.
//
// The call's strand may be busy with that very work, so the flag is set
// from the grpc thread that sees the cancellation and from a deadline timer
// off the strand, never by a task queued behind the work.
//
// Thread safety: set and read from any thread (a relaxed atomic: it only
// asks work to end sooner, it orders nothing); room_for_reply from the
// handler's coroutine. Ownership: copies share the flag and the call's
// budget ticket, which live as long as the longest-lived copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "ostrane/dispatch/reply_budget.h"

namespace ostrane::dispatch {

class CallStop {
 public:
  // A flag not yet set, and no budget (a call made in-process).
  CallStop() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // The same for a call the reply budget counts (the dispatch pipeline).
  explicit CallStop(std::shared_ptr<ReplyBudget::Ticket> ticket) : CallStop() { ticket_ = std::move(ticket); }

  bool requested() const { return flag_->load(std::memory_order_relaxed); }
  // For code that takes a plain flag (a routing profile); valid while a
  // copy of this object lives.
  const std::atomic<bool>* flag() const { return flag_.get(); }

  // Sets the flag; the dispatch pipeline calls it (and tests).
  void request() const { flag_->store(true, std::memory_order_relaxed); }

  // Waits until the call may hold a reply of `bytes` encoded, as a call
  // waits to be let in (reply_budget.h); at once when it holds that much
  // (a reply within its reservation) or no budget counts it. False when
  // the call ended meanwhile (cancelled, timed out): its answer is given,
  // and the handler returns without building anything. Never call it
  // with a lock held: the wait may be long.
  asio::awaitable<bool> room_for_reply(size_t bytes) const;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<ReplyBudget::Ticket> ticket_;
};

}  // namespace ostrane::dispatch
