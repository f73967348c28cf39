// Room for a reply larger than what its call holds (reply_limits.h has
// the bounds and the row they make). A handler asks before it builds such
// a reply, holding nothing built yet but what its reservation counts, and
// waits as a call waits to be let in: behind its connection's earlier
// grows, in the order of admission (reply_budget.cc), and with a
// connection that has stopped reading made to give way when it waits for
// its address's share or the bound of all. While it waits, its
// reservation is set aside: what it would hold is judged against what the
// others hold, so calls waiting to grow never keep each other waiting,
// and the replies held pass the bound by at most the one granted last.
// What a call holds past its reservation by a grant is counted apart
// (granted_): the bounds of all that let calls in leave it aside, so a
// large reply held for a stopped reader never keeps a head unit's Ping
// out, and the grants' own bound keeps it.
#include <algorithm>
#include <utility>

#include "ostrane/dispatch/reply_budget.h"
#include "ostrane/dispatch/reply_budget_internal.h"
#include "ostrane/dispatch/reply_limits.h"

namespace ostrane::dispatch {

bool ReplyBudget::Ticket::try_grow(size_t bytes) {
  std::lock_guard lock(budget_->mu_);
  if (bytes <= unwritten_bytes_) return true;
  // Behind any call waiting to grow: they go in the order of admission.
  if (!computing_ || budget_->growing_calls_ > 0) return false;
  Bound bound = Bound::none;
  set_growing(true);
  const bool now = budget_->grow_now(*this, bound);
  set_growing(false);
  if (now) grant(bytes);
  return now;
}

void ReplyBudget::Ticket::grant(size_t bytes) {
  budget_->granted_ -= past_reservation(unwritten_bytes_);
  granted_bytes_ = bytes;
  budget_->granted_ += past_reservation(unwritten_bytes_);
  budget_->set_held(*this, bytes, hold_bytes_);
}

size_t ReplyBudget::Ticket::past_reservation(size_t unwritten) const {
  const size_t granted = std::min(unwritten, granted_bytes_);
  return granted > reserved_ ? granted - reserved_ : 0;
}

void ReplyBudget::Ticket::grow_later(size_t bytes, std::function<void(bool granted)> done) {
  Work work;
  bool answered = false;
  bool granted = false;
  {
    std::lock_guard lock(budget_->mu_);
    if (!computing_ || bytes <= unwritten_bytes_) {
      // Ended already (nothing more is answered), or holding it.
      answered = true;
      granted = computing_;
    } else {
      grow_bytes_ = bytes;
      grown_ = std::move(done);
      set_growing(true);
      enqueue();
      // Granted at once if room came since try_grow(); else room is made.
      budget_->admit_waiting(work);
    }
  }
  if (answered) done(granted);
  budget_->run(work);
}

void ReplyBudget::Ticket::set_growing(bool now_growing) {
  // Set aside as it was when the wait began: nothing else of the call
  // changes what it holds while its handler waits.
  const size_t before = growing_bytes_;
  const size_t after = now_growing ? unwritten_bytes_ : 0;
  growing_ = now_growing;
  growing_bytes_ = after;
  connection_->growing = connection_->growing - before + after;
  budget_->growing_ = budget_->growing_ - before + after;
  // A call given room once that asks for more (what it read had grown)
  // sets its grant aside too, which granted_ counts already.
  budget_->growing_granted_ = budget_->growing_granted_ - past_reservation(before) + past_reservation(after);
  count_share(budget_->shares_->growing, connection_->address, before, after);
}

bool ReplyBudget::grow_now(Ticket& ticket, Bound& bound) {
  // What the others hold, the reservations of calls waiting to grow
  // aside (this one's too): bounded as a call waiting to be let in is,
  // with no computing place needed (the call has one already).
  const ReplyConnection& c = *ticket.connection_;
  if (c.held - c.growing >= reply_bytes_per_connection) return false;  // its own replies first
  if (share_of(shares_->unwritten, c.address) - share_of(shares_->growing, c.address) >= reply_bytes_per_address) {
    bound = Bound::address;
    return false;
  }
  if (held_ - growing_ >= reply_held_bytes) {
    bound = Bound::all;
    return false;
  }
  return true;
}

}  // namespace ostrane::dispatch
