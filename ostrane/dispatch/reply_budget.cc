// Waiting calls are let in each in arrival order per connection (unary
// calls and streams apart): connections holding nothing unwritten first,
// then those of the address computing the least, then holding the least,
// then those that have had a reply read whole, then in turn. A call that
// waits only for the bound of all connections has a connection that has
// stopped reading chosen to give way (with no lock held: the transport
// says when each client last took bytes), else the budget looks again
// when one may have stopped.
#include "ostrane/dispatch/reply_budget.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "ostrane/dispatch/reply_budget_internal.h"
#include "ostrane/dispatch/reply_connection_name.h"
#include "ostrane/dispatch/reply_limits.h"
#include "ostrane/dispatch/reply_room.h"
#include "ostrane/transport/connection_drain.h"
#include "ostrane/transport/transport_limits.h"

namespace ostrane::dispatch {
namespace {

uint32_t steady_ms() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Connections remembered for having had a reply read: all that may be
// open at once, and those being closed.
constexpr size_t remembered_connections = transport::max_connections_at_once;

}  // namespace

struct ReplyBudget::Room {
  // The connection last closed for room while grpc frees it, and since
  // when; a choice under way; the next check armed.
  const ReplyConnection* closing = nullptr;
  uint32_t closing_since_ms = 0;
  bool choosing = false;
  size_t closed_for_room = 0;
  std::optional<uint32_t> check_at_ms;
};

// The latest connections gone with their last call that had a reply read
// whole (a client that reads calls again), oldest first.
struct ReplyBudget::Readers {
  bool contains(const std::string& peer) const { return known.contains(peer); }
  void remember(const std::string& peer) {
    if (!known.insert(peer).second) return;
    order.push_back(peer);
    if (order.size() > remembered_connections) {
      known.erase(order.front());
      order.pop_front();
    }
  }
  std::deque<std::string> order;
  std::unordered_set<std::string> known;
};

ReplyBudget::~ReplyBudget() = default;

ReplyBudget::ReplyBudget(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(steady_ms)),
      shares_(std::make_unique<Shares>()),
      room_(std::make_unique<Room>()),
      readers_(std::make_unique<Readers>()) {}

void ReplyBudget::make_room_with(RoomMaker maker) {
  std::lock_guard lock(mu_);
  maker_ = std::move(maker);
}

void ReplyBudget::check_stalled() {
  Work work;
  {
    std::lock_guard lock(mu_);
    room_->check_at_ms.reset();
    admit_waiting(work);
  }
  run(work);
}

ReplyBudget::Ticket::Ticket(std::shared_ptr<ReplyBudget> budget, const std::string& peer, bool stream,
                            size_t reserved)
    : budget_(std::move(budget)), stream_(stream), reserved_(reserved > 0 ? reserved : reply_reserved_bytes) {
  std::lock_guard lock(budget_->mu_);
  std::unique_ptr<ReplyConnection>& c = budget_->connections_[peer];
  if (c == nullptr) {
    c = std::make_unique<ReplyConnection>();
    c->peer = peer;
    c->address = reply_peer_address(peer);
    c->delivered = budget_->readers_->contains(peer);
    for (ReplyQueue& q : c->queues) q.connection = c.get();
  }
  connection_ = c.get();
  connection_->tickets.push_back(this);
}

ReplyBudget::Ticket::~Ticket() {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    leave_queue();
    computing_ = false;
    recount();
    budget_->set_held(*this, 0, 0);
    std::erase(connection_->tickets, this);
    if (connection_->tickets.empty()) {
      if (budget_->room_->closing == connection_) budget_->room_->closing = nullptr;
      const std::string peer = connection_->peer;
      if (connection_->delivered) budget_->readers_->remember(peer);
      budget_->connections_.erase(peer);
    }
    // What it gave back may admit waiting calls.
    budget_->admit_waiting(work);
  }
  budget_->run(work);
}

ReplyQueue& ReplyBudget::Ticket::queue() const { return connection_->queues[growing_ ? 2 : stream_ ? 1 : 0]; }

void ReplyBudget::Ticket::enqueue() {
  waiting_ = true;
  ReplyQueue& q = queue();
  q.calls.push_back(this);
  ++(growing_ ? budget_->growing_calls_ : budget_->waiting_calls_);
  if (!q.queued) {
    q.queued = true;
    budget_->waiting_queues_.push_back(&q);
  }
}

bool ReplyBudget::Ticket::try_admit() {
  std::lock_guard lock(budget_->mu_);
  Bound bound = Bound::none;
  return queue().calls.empty() && budget_->admit_now(*this, bound);
}

void ReplyBudget::Ticket::admit_later(std::function<void()> start) {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    // Room may have come since try_admit().
    Bound bound = Bound::none;
    ReplyQueue& q = queue();
    if (q.calls.empty() && budget_->admit_now(*this, bound)) {
      work.starts.push_back(std::move(start));
    } else {
      start_ = std::move(start);
      enqueue();
      budget_->admit_waiting(work);
    }
  }
  budget_->run(work);
}

void ReplyBudget::Ticket::withdraw() {
  std::function<void()> dropped;
  std::function<void(bool)> ungrown;
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    const bool was_growing = growing_;
    if (leave_queue()) {
      ++budget_->given_up_waiting_;
      if (!was_growing) {
        dropped = std::move(start_);
        return;
      }
      ungrown = std::move(grown_);
    }
    // Ended while its handler runs on: its reply is dropped, and whatever
    // its handler still has ready holds no one up.
    computing_ = false;
    if (recount()) budget_->admit_waiting(work);
  }
  // Its handler ends at once, answering nothing more.
  if (ungrown) ungrown(false);
  budget_->run(work);
}

bool ReplyBudget::Ticket::leave_queue() {
  if (!waiting_) return false;
  std::erase(queue().calls, this);
  --(growing_ ? budget_->growing_calls_ : budget_->waiting_calls_);
  waiting_ = false;
  budget_->unqueue_if_idle(queue());
  if (growing_) set_growing(false);
  return true;
}

void ReplyBudget::Ticket::computed(size_t reply, size_t hold) {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    computing_ = false;
    recount();
    budget_->set_held(*this, reply, hold);
    if (reply > 0) unwritten(true);
    budget_->admit_waiting(work);
  }
  budget_->run(work);
}

void ReplyBudget::Ticket::hold(size_t bytes) {
  std::lock_guard lock(budget_->mu_);
  budget_->set_held(*this, unwritten_bytes_ + bytes, hold_bytes_);
  unwritten(true);
}

void ReplyBudget::Ticket::written(size_t bytes) {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    budget_->set_held(*this, unwritten_bytes_ - std::min(bytes, unwritten_bytes_), hold_bytes_);
    unwritten(false);
    budget_->admit_waiting(work);
  }
  budget_->run(work);
}

void ReplyBudget::Ticket::written_all(bool delivered) {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    if (delivered && unwritten_bytes_ + hold_bytes_ > 0) connection_->delivered = true;
    unwritten(false);
    budget_->set_held(*this, 0, 0);
    budget_->admit_waiting(work);
  }
  budget_->run(work);
}

void ReplyBudget::Ticket::work_ready() {
  if (ready_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  std::lock_guard lock(budget_->mu_);
  recount();
}

void ReplyBudget::Ticket::work_ran() {
  if (ready_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    // Waiting for an event now: its place may admit a waiting call.
    if (recount()) budget_->admit_waiting(work);
  }
  budget_->run(work);
}

bool ReplyBudget::Ticket::recount() {
  // From the count itself, under the lock: of two threads that moved it
  // across zero, the last to get here sees where it ended.
  const bool counted = computing_ && ready_.load(std::memory_order_acquire) > 0;
  if (counted == counted_) return false;
  counted_ = counted;
  budget_->computing_ += counted ? 1 : size_t(-1);
  count_share(budget_->shares_->computing, connection_->address, counted ? 0 : 1, counted ? 1 : 0);
  return true;
}

void ReplyBudget::Ticket::unwritten(bool now_unwritten) {
  if (now_unwritten && !unwritten_) unwritten_since_ms_ = budget_->clock_();
  unwritten_ = now_unwritten;
}

ReplyBudget::Totals ReplyBudget::totals() const {
  std::lock_guard lock(mu_);
  return {held_, computing_, waiting_calls_, growing_calls_, growing_, room_->closed_for_room, given_up_waiting_};
}

void ReplyBudget::set_held(Ticket& ticket, size_t unwritten, size_t hold) {
  ReplyConnection& c = *ticket.connection_;
  const size_t before = ticket.unwritten_bytes_ + ticket.hold_bytes_;
  const size_t after = unwritten + hold;
  granted_ = granted_ - ticket.past_reservation(ticket.unwritten_bytes_) + ticket.past_reservation(unwritten);
  count_share(shares_->unwritten, c.address, ticket.unwritten_bytes_, unwritten);
  c.unwritten = c.unwritten - ticket.unwritten_bytes_ + unwritten;
  ticket.unwritten_bytes_ = unwritten;
  ticket.hold_bytes_ = hold;
  if (before == after) return;
  c.held = c.held - before + after;
  held_ = held_ - before + after;
  count_share(shares_->held, c.address, before, after);
  if (room_->closing == &c && c.held == 0) room_->closing = nullptr;
}

void ReplyBudget::unqueue_if_idle(ReplyQueue& q) {
  if (!q.calls.empty() || !q.queued) return;
  q.queued = false;
  std::erase(waiting_queues_, &q);
}

bool ReplyBudget::admit_now(Ticket& ticket, Bound& bound) {
  ReplyConnection& c = *ticket.connection_;
  if (c.held >= reply_bytes_per_connection) return false;
  // An address's share: of the replies unwritten for a unary call, of
  // all it holds, streams' holds included, for a stream.
  const size_t share = ticket.stream_ ? share_of(shares_->held, c.address) : share_of(shares_->unwritten, c.address);
  if (c.unwritten == 0 && share < reply_bytes_per_address) {
    // A connection holding nothing unwritten has room.
    // Calls waiting to grow hold nothing built yet beyond what their
    // search made, one such call for each connection at most here; of
    // what they set aside, an earlier grant is left aside once only.
    if (held_ - granted_ - (growing_ - growing_granted_) >= reply_held_most_bytes) {
      bound = Bound::all;
      return false;
    }
  } else {
    if (share >= reply_bytes_per_address) {
      // Its address's other connections hold the share: one of them that
      // has stopped reading may give way.
      bound = Bound::address;
      return false;
    }
    if (held_ - granted_ >= (ticket.stream_ ? reply_stream_held_bytes : reply_held_bytes)) {
      bound = Bound::all;
      return false;
    }
    if (computing_ >= reply_computing_calls) return false;
  }
  // Counted from now: its handler is about to start, and holds its
  // reservation until it returns.
  ticket.computing_ = true;
  ticket.counted_ = true;
  ++computing_;
  count_share(shares_->computing, c.address, 0, 1);
  set_held(ticket, ticket.stream_ ? 0 : ticket.reserved_, ticket.stream_ ? stream_hold_bytes : 0);
  return true;
}

void ReplyBudget::admit_waiting(Work& work) {
  // Each admission goes to the first waiting call of the connection that
  // holds nothing unwritten, or else of the address computing the least,
  // then holding the least, one that has had a reply read before one that
  // has not, earlier in turn first; until none can be admitted.
  const ReplyConnection* asker = nullptr;
  Bound asker_bound = Bound::none;
  using Key = std::tuple<bool, size_t, size_t, bool>;
  std::vector<Key> keys;
  std::vector<size_t> order;
  for (bool admitted = true; admitted && !waiting_queues_.empty();) {
    admitted = false;
    asker = nullptr;
    keys.clear();
    for (const ReplyQueue* q : waiting_queues_) {
      const ReplyConnection& c = *q->connection;
      keys.emplace_back(c.unwritten > 0, share_of(shares_->computing, c.address), share_of(shares_->held, c.address),
                        !c.delivered);
    }
    order.resize(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
    for (const size_t i : order) {
      ReplyQueue* q = waiting_queues_[i];
      Bound bound = Bound::none;
      Ticket* first = q->calls.front();
      if (!(first->growing_ ? grow_now(*first, bound) : admit_now(*first, bound))) {
        if (bound != Bound::none && asker == nullptr) {
          asker = q->connection;
          asker_bound = bound;
        }
        continue;
      }
      q->calls.pop_front();
      first->waiting_ = false;
      if (first->growing_) {
        --growing_calls_;
        first->set_growing(false);
        first->grant(first->grow_bytes_);
        work.starts.push_back([grown = std::move(first->grown_)] { grown(true); });
      } else {
        --waiting_calls_;
        work.starts.push_back(std::move(first->start_));
      }
      waiting_queues_.erase(waiting_queues_.begin() + std::ptrdiff_t(i));
      if (q->calls.empty()) {
        q->queued = false;
      } else {
        waiting_queues_.push_back(q);
      }
      admitted = true;
      break;
    }
  }
  if (asker != nullptr) make_room(*asker, asker_bound, work);
}

void ReplyBudget::make_room(const ReplyConnection& asker, Bound bound, Work& work) {
  const uint32_t now = clock_();
  // One close at a time: what it frees may be room enough. A close whose
  // connection grpc has not freed after the drain's steps no longer holds
  // the next one back.
  using transport::close_takes_at_most_ms;
  if (room_->choosing) return;
  if (room_->closing != nullptr && now - room_->closing_since_ms < close_takes_at_most_ms) {
    const uint32_t due = room_->closing_since_ms + close_takes_at_most_ms;
    if (maker_.check_in && (!room_->check_at_ms || int32_t(due - *room_->check_at_ms) < 0)) {
      room_->check_at_ms = due;
      work.check_in_ms = due - now;
    }
    return;
  }
  if (!maker_.close) return;
  room_->choosing = true;
  work.choose_for = asker.peer;
  work.own_address = bound == Bound::address;
}

void ReplyBudget::choose_and_close(const std::string& asker, bool own_address) {
  // What each connection holds, taken under the lock; when each client
  // last took bytes, asked of the transport without it.
  std::vector<ReplyHolder> holders;
  std::vector<std::string> names;
  std::optional<size_t> asker_at;
  RoomMaker maker;
  {
    std::lock_guard lock(mu_);
    maker = maker_;
    for (auto& [name, c] : connections_) {
      if (name == asker) asker_at = holders.size();
      ReplyHolder& h = holders.emplace_back(ReplyHolder{c->address, c->held, std::nullopt, std::nullopt, c->closed});
      for (const Ticket* t : c->tickets) {
        if (t->unwritten_ && (!h.oldest_unwritten_ms || int32_t(t->unwritten_since_ms_ - *h.oldest_unwritten_ms) < 0)) {
          h.oldest_unwritten_ms = t->unwritten_since_ms_;
        }
      }
      names.push_back(name);
    }
  }
  const uint32_t now = clock_();
  for (size_t i = 0; i < holders.size(); ++i) {
    if (!holders[i].oldest_unwritten_ms || holders[i].closed || !maker.ms_since_taken) continue;
    if (const std::optional<uint32_t> ago = maker.ms_since_taken(names[i])) holders[i].last_taken_ms = now - *ago;
  }
  std::optional<uint32_t> due;
  const std::optional<size_t> chosen = asker_at ? choose_for_replies(holders, *asker_at, own_address, now, due) : std::nullopt;
  std::optional<std::string> close;
  std::optional<uint32_t> check_in_ms;
  {
    std::lock_guard lock(mu_);
    room_->choosing = false;
    const auto it = chosen ? connections_.find(names[*chosen]) : connections_.end();
    if (it != connections_.end() && !it->second->closed) {
      it->second->closed = true;
      room_->closing = it->second.get();
      room_->closing_since_ms = now;
      ++room_->closed_for_room;
      close = it->first;
    } else if (due && maker.check_in && (!room_->check_at_ms || int32_t(*due - *room_->check_at_ms) < 0)) {
      room_->check_at_ms = *due;
      check_in_ms = *due - now;
    }
  }
  if (close && !maker.close(*close)) {
    // Gone already, or closing: its calls end by themselves. Look again
    // soon.
    std::lock_guard lock(mu_);
    if (auto it = connections_.find(*close); it != connections_.end() && room_->closing == it->second.get()) {
      room_->closing = nullptr;
    }
    if (!check_in_ms) check_in_ms = 100;
  }
  if (check_in_ms && maker.check_in) maker.check_in(*check_in_ms);
}

void ReplyBudget::run(Work& work) {
  for (auto& start : work.starts) start();
  if (work.choose_for) choose_and_close(*work.choose_for, work.own_address);
  if (work.check_in_ms) {
    std::function<void(uint32_t)> check_in;
    {
      std::lock_guard lock(mu_);
      check_in = maker_.check_in;
    }
    if (check_in) check_in(*work.check_in_ms);
  }
}

}  // namespace ostrane::dispatch
