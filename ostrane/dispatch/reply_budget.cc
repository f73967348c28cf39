#include "ostrane/dispatch/reply_budget.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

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

struct ReplyConnection {
  std::string peer;
  transport::PeerAddress address{};
  std::vector<ReplyBudget::Ticket*> tickets;
  size_t held = 0;
  std::deque<ReplyBudget::Ticket*> waiting;
  bool queued = false;     // in waiting_connections_
  bool closed = false;     // closed for room
  bool delivered = false;  // has had a reply read whole
};

struct ReplyBudget::Work {
  std::vector<std::function<void()>> starts;
  std::optional<std::string> close;
  std::optional<uint32_t> check_in_ms;
};

struct ReplyBudget::Room {
  // The connection last closed for room while grpc frees it, and since
  // when; the next check armed.
  const ReplyConnection* closing = nullptr;
  uint32_t closing_since_ms = 0;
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

ReplyBudget::Ticket::Ticket(std::shared_ptr<ReplyBudget> budget, const std::string& peer, bool stream)
    : budget_(std::move(budget)), stream_(stream) {
  std::lock_guard lock(budget_->mu_);
  std::unique_ptr<ReplyConnection>& c = budget_->connections_[peer];
  if (c == nullptr) {
    c = std::make_unique<ReplyConnection>();
    c->peer = peer;
    c->address = reply_peer_address(peer);
    c->delivered = budget_->readers_->contains(peer);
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
    budget_->release(*this, held_);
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

bool ReplyBudget::Ticket::try_admit() {
  std::lock_guard lock(budget_->mu_);
  bool at_bound = false;
  return connection_->waiting.empty() && budget_->admit_now(*this, at_bound);
}

void ReplyBudget::Ticket::admit_later(std::function<void()> start) {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    // Room may have come since try_admit().
    bool at_bound = false;
    if (connection_->waiting.empty() && budget_->admit_now(*this, at_bound)) {
      work.starts.push_back(std::move(start));
    } else {
      start_ = std::move(start);
      waiting_ = true;
      connection_->waiting.push_back(this);
      ++budget_->waiting_calls_;
      if (!connection_->queued) {
        connection_->queued = true;
        budget_->waiting_connections_.push_back(connection_);
      }
      budget_->admit_waiting(work);
    }
  }
  budget_->run(work);
}

void ReplyBudget::Ticket::withdraw() {
  std::function<void()> dropped;
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    if (leave_queue()) {
      dropped = std::move(start_);
      return;
    }
    // Ended while its handler runs on: its reply is dropped, and whatever
    // its handler still has ready holds no one up.
    computing_ = false;
    if (recount()) budget_->admit_waiting(work);
  }
  budget_->run(work);
}

bool ReplyBudget::Ticket::leave_queue() {
  if (!waiting_) return false;
  std::erase(connection_->waiting, this);
  --budget_->waiting_calls_;
  waiting_ = false;
  budget_->unqueue_if_idle(*connection_);
  return true;
}

void ReplyBudget::Ticket::computed(size_t reply, size_t reserved) {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    computing_ = false;
    recount();
    held_ += reply + reserved;
    budget_->add_held(*connection_, reply + reserved);
    if (reply > 0) unwritten(true);
    budget_->admit_waiting(work);
  }
  budget_->run(work);
}

void ReplyBudget::Ticket::hold(size_t bytes) {
  std::lock_guard lock(budget_->mu_);
  held_ += bytes;
  budget_->add_held(*connection_, bytes);
  unwritten(true);
}

void ReplyBudget::Ticket::written(size_t bytes) {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    unwritten(false);
    budget_->release(*this, bytes);
    budget_->admit_waiting(work);
  }
  budget_->run(work);
}

void ReplyBudget::Ticket::written_all(bool delivered) {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    if (delivered && held_ > 0) connection_->delivered = true;
    unwritten(false);
    budget_->release(*this, std::exchange(held_, 0));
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
  return true;
}

void ReplyBudget::Ticket::unwritten(bool now_unwritten) {
  if (now_unwritten && !unwritten_) unwritten_since_ms_ = budget_->clock_();
  unwritten_ = now_unwritten;
}

ReplyBudget::Totals ReplyBudget::totals() const {
  std::lock_guard lock(mu_);
  return {held_, computing_, waiting_calls_, room_->closed_for_room};
}

void ReplyBudget::add_held(ReplyConnection& c, size_t bytes) {
  if (bytes == 0) return;
  c.held += bytes;
  held_ += bytes;
  address_held_[c.address] += bytes;
}

void ReplyBudget::release(Ticket& ticket, size_t bytes) {
  if (bytes == 0) return;
  ReplyConnection& c = *ticket.connection_;
  c.held -= bytes;
  held_ -= bytes;
  auto it = address_held_.find(c.address);
  if ((it->second -= bytes) == 0) address_held_.erase(it);
  if (room_->closing == &c && c.held == 0) room_->closing = nullptr;
}

size_t ReplyBudget::held_by(const transport::PeerAddress& address) const {
  const auto it = address_held_.find(address);
  return it == address_held_.end() ? 0 : it->second;
}

void ReplyBudget::unqueue_if_idle(ReplyConnection& c) {
  if (!c.waiting.empty() || !c.queued) return;
  c.queued = false;
  std::erase(waiting_connections_, &c);
}

bool ReplyBudget::admit_now(Ticket& ticket, bool& at_bound) {
  ReplyConnection& c = *ticket.connection_;
  if (c.held >= reply_bytes_per_connection) return false;
  if (held_ >= (ticket.stream_ ? reply_stream_held_bytes : reply_held_bytes)) {
    at_bound = true;
    return false;
  }
  if (computing_ >= reply_computing_calls) return false;
  // Counted from now: its handler is about to start.
  ticket.computing_ = true;
  ticket.counted_ = true;
  ++computing_;
  return true;
}

void ReplyBudget::admit_waiting(Work& work) {
  // Each admission goes to the first waiting call of the connection that
  // holds nothing, or else of the address that holds the least, one that
  // has had a reply read before one that has not, earlier in turn first;
  // until none can be admitted.
  const ReplyConnection* asker = nullptr;
  using Key = std::tuple<bool, size_t, bool>;
  std::vector<Key> keys;
  std::vector<size_t> order;
  for (bool admitted = true; admitted && !waiting_connections_.empty();) {
    admitted = false;
    asker = nullptr;
    keys.clear();
    for (const ReplyConnection* c : waiting_connections_) keys.emplace_back(c->held > 0, held_by(c->address), !c->delivered);
    order.resize(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
    for (const size_t i : order) {
      ReplyConnection* c = waiting_connections_[i];
      bool at_bound = false;
      Ticket* first = c->waiting.front();
      if (!admit_now(*first, at_bound)) {
        if (at_bound && asker == nullptr) asker = c;
        continue;
      }
      c->waiting.pop_front();
      --waiting_calls_;
      first->waiting_ = false;
      work.starts.push_back(std::move(first->start_));
      waiting_connections_.erase(waiting_connections_.begin() + std::ptrdiff_t(i));
      if (c->waiting.empty()) {
        c->queued = false;
      } else {
        waiting_connections_.push_back(c);
      }
      admitted = true;
      break;
    }
  }
  if (asker != nullptr) make_room(*asker, work);
}

void ReplyBudget::make_room(const ReplyConnection& asker, Work& work) {
  const uint32_t now = clock_();
  // One close at a time: what it frees may be room enough. A close whose
  // connection grpc has not freed after the drain's steps (a few seconds)
  // no longer holds the next one back.
  using transport::close_takes_at_most_ms;
  std::optional<uint32_t> due;
  if (room_->closing != nullptr && now - room_->closing_since_ms < close_takes_at_most_ms) {
    due = room_->closing_since_ms + close_takes_at_most_ms;
  } else if (maker_.close) {
    if (ReplyConnection* chosen = choose_to_close(asker, now, due)) {
      chosen->closed = true;
      room_->closing = chosen;
      room_->closing_since_ms = now;
      ++room_->closed_for_room;
      work.close = chosen->peer;
      return;
    }
  }
  if (due && maker_.check_in && (!room_->check_at_ms || int32_t(*due - *room_->check_at_ms) < 0)) {
    room_->check_at_ms = *due;
    work.check_in_ms = *due - now;
  }
}

ReplyConnection* ReplyBudget::choose_to_close(const ReplyConnection& asker, uint32_t now,
                                              std::optional<uint32_t>& due) {
  std::vector<ReplyHolder> holders;
  std::vector<ReplyConnection*> named;
  size_t asker_at = 0;
  for (auto& [name, c] : connections_) {
    if (c.get() == &asker) asker_at = holders.size();
    ReplyHolder& h = holders.emplace_back(ReplyHolder{c->address, c->held, std::nullopt, c->closed});
    for (const Ticket* t : c->tickets) {
      if (t->unwritten_ && (!h.oldest_unwritten_ms || int32_t(t->unwritten_since_ms_ - *h.oldest_unwritten_ms) < 0)) {
        h.oldest_unwritten_ms = t->unwritten_since_ms_;
      }
    }
    named.push_back(c.get());
  }
  const std::optional<size_t> chosen = choose_for_replies(holders, asker_at, now, due);
  return chosen ? named[*chosen] : nullptr;
}

void ReplyBudget::run(Work& work) {
  for (auto& start : work.starts) start();
  RoomMaker maker;
  if (work.close || work.check_in_ms) {
    std::lock_guard lock(mu_);
    maker = maker_;
  }
  if (work.close && !maker.close(*work.close)) {
    // Gone already, or closing: its calls end by themselves. Look again
    // soon.
    std::lock_guard lock(mu_);
    if (auto it = connections_.find(*work.close); it != connections_.end() && room_->closing == it->second.get()) {
      room_->closing = nullptr;
    }
    if (!work.check_in_ms) work.check_in_ms = 100;
  }
  if (work.check_in_ms && maker.check_in) maker.check_in(*work.check_in_ms);
}

}  // namespace ostrane::dispatch
