// What the reply budget's source files share (reply_budget.cc,
// reply_budget_grow.cc; not for other modules): a connection as the
// budget counts it, its queues of waiting calls, the counts by address,
// and the steps that need the budget's lock.
//
// Thread safety: all of it guarded by the budget's mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrane/dispatch/reply_budget.h"
#include "ostrane/transport/room_choice.h"

namespace ostrane::dispatch {

// The calls of one connection waiting for room, of one kind: to be let
// in (unary calls, streams) or to grow.
struct ReplyQueue {
  ReplyConnection* connection = nullptr;
  std::deque<ReplyBudget::Ticket*> calls;
  bool queued = false;  // in waiting_queues_
};

struct ReplyConnection {
  std::string peer;
  transport::PeerAddress address{};
  std::vector<ReplyBudget::Ticket*> tickets;
  size_t held = 0;       // all its calls hold
  size_t unwritten = 0;  // of it, reservations and replies not yet written
  size_t growing = 0;    // of it, reservations set aside by calls waiting to grow
  ReplyQueue queues[3];  // unary calls, streams, grows
  bool closed = false;     // closed for room
  bool delivered = false;  // has had a reply read whole
};

// What to do once the budget's lock is released.
struct ReplyBudget::Work {
  std::vector<std::function<void()>> starts;
  std::optional<std::string> choose_for;  // a connection is to give way for this one's call
  bool own_address = false;               // one of its own address's
  std::optional<uint32_t> check_in_ms;
};

// By address, nonzero counts only: all held, unwritten, calls computing,
// reservations set aside by calls waiting to grow.
struct ReplyBudget::Shares {
  std::map<transport::PeerAddress, size_t> held, unwritten, computing, growing;
};

// Moves `address`'s count in `counts` from `before` to `after`.
inline void count_share(std::map<transport::PeerAddress, size_t>& counts, const transport::PeerAddress& address,
                        size_t before, size_t after) {
  if (before == after) return;
  size_t& n = counts[address];
  n = n - before + after;
  if (n == 0) counts.erase(address);
}

inline size_t share_of(const std::map<transport::PeerAddress, size_t>& counts, const transport::PeerAddress& address) {
  const auto it = counts.find(address);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace ostrane::dispatch
