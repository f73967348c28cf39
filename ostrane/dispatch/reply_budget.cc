#include "ostrane/dispatch/reply_budget.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "ostrane/dispatch/reply_limits.h"

namespace ostrane::dispatch {

std::string ReplyBudget::connection_name(std::string peer) {
  constexpr std::string_view prefix = "fd:";
  if (!std::string_view(peer).starts_with(prefix)) return peer;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  if (std::from_chars(peer.data() + prefix.size(), end, fd).ptr != end) return peer;
  struct stat st {};
  if (::fstat(fd, &st) == 0) peer += ":" + std::to_string(st.st_ino);
  return peer;
}

ReplyBudget::Ticket::Ticket(std::shared_ptr<ReplyBudget> budget, const std::string& peer)
    : budget_(std::move(budget)) {
  std::lock_guard lock(budget_->mu_);
  auto [it, inserted] = budget_->connections_.try_emplace(peer);
  if (inserted) it->second.peer = peer;
  connection_ = &it->second;
  ++connection_->tickets;
}

ReplyBudget::Ticket::~Ticket() {
  Starts starts;
  {
    std::lock_guard lock(budget_->mu_);
    if (waiting_) {
      std::erase(connection_->waiting, this);
      --budget_->waiting_calls_;
      waiting_ = false;
    }
    computing_ = false;
    recount();
    budget_->release(*this, held_);
    if (--connection_->tickets == 0) {
      std::erase(budget_->waiting_connections_, connection_);
      const std::string peer = connection_->peer;
      budget_->connections_.erase(peer);
    }
    // What it gave back may admit waiting calls, of its connection or, on
    // the pool, of others.
    budget_->admit_waiting(starts);
  }
  run(starts);
}

bool ReplyBudget::Ticket::try_admit() {
  std::lock_guard lock(budget_->mu_);
  return connection_->waiting.empty() && budget_->admit_now(*this);
}

void ReplyBudget::Ticket::admit_later(std::function<void()> start) {
  {
    std::lock_guard lock(budget_->mu_);
    // Room may have come since try_admit().
    if (!(connection_->waiting.empty() && budget_->admit_now(*this))) {
      start_ = std::move(start);
      waiting_ = true;
      connection_->waiting.push_back(this);
      ++budget_->waiting_calls_;
      if (!connection_->queued) {
        connection_->queued = true;
        budget_->waiting_connections_.push_back(connection_);
      }
      return;
    }
  }
  start();
}

void ReplyBudget::Ticket::withdraw() {
  std::function<void()> dropped;
  std::lock_guard lock(budget_->mu_);
  if (!waiting_) return;
  std::erase(connection_->waiting, this);
  --budget_->waiting_calls_;
  waiting_ = false;
  dropped = std::move(start_);
}

void ReplyBudget::Ticket::computed(size_t bytes) {
  Starts starts;
  {
    std::lock_guard lock(budget_->mu_);
    computing_ = false;
    recount();
    held_ += bytes;
    connection_->held += bytes;
    budget_->held_ += bytes;
    budget_->admit_waiting(starts);
  }
  run(starts);
}

void ReplyBudget::Ticket::hold(size_t bytes) {
  std::lock_guard lock(budget_->mu_);
  held_ += bytes;
  connection_->held += bytes;
  budget_->held_ += bytes;
}

void ReplyBudget::Ticket::written(size_t bytes) {
  Starts starts;
  {
    std::lock_guard lock(budget_->mu_);
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    budget_->release(*this, bytes);
    budget_->admit_waiting(starts);
  }
  run(starts);
}

void ReplyBudget::Ticket::written_all() {
  Starts starts;
  {
    std::lock_guard lock(budget_->mu_);
    budget_->release(*this, std::exchange(held_, 0));
    budget_->admit_waiting(starts);
  }
  run(starts);
}

void ReplyBudget::Ticket::work_ready() {
  if (ready_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  std::lock_guard lock(budget_->mu_);
  recount();
}

void ReplyBudget::Ticket::work_ran() {
  if (ready_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Starts starts;
  {
    std::lock_guard lock(budget_->mu_);
    // Waiting for an event now: its place may admit a waiting call.
    if (recount()) budget_->admit_waiting(starts);
  }
  run(starts);
}

bool ReplyBudget::Ticket::recount() {
  // From the count itself, under the lock: of two threads that moved it
  // across zero, the last to get here sees where it ended.
  const bool counted = computing_ && ready_.load(std::memory_order_acquire) > 0;
  if (counted == counted_) return false;
  counted_ = counted;
  const size_t change = counted ? 1 : size_t(-1);
  connection_->computing += change;
  if (on_pool_) budget_->pool_calls_ += change;
  return true;
}

ReplyBudget::Totals ReplyBudget::totals() const {
  std::lock_guard lock(mu_);
  return {held_, pool_calls_, waiting_calls_};
}

void ReplyBudget::release(Ticket& ticket, size_t bytes) {
  ticket.connection_->held -= bytes;
  held_ -= bytes;
}

bool ReplyBudget::admit_now(Ticket& ticket) {
  Connection& c = *ticket.connection_;
  const bool share = c.computing == 0 && c.held < reply_share_bytes;
  const bool pool = !share && c.computing < reply_calls_per_connection && c.held < reply_bytes_per_connection &&
                    pool_calls_ < reply_pool_calls && held_ < reply_pool_bytes;
  if (!share && !pool) return false;
  // Counted from now: its handler is about to start.
  ticket.computing_ = true;
  ticket.on_pool_ = pool;
  ticket.counted_ = true;
  ++c.computing;
  if (pool) ++pool_calls_;
  return true;
}

void ReplyBudget::admit_waiting(Starts& starts) {
  // Each connection in turn admits its first waiting call, until none can.
  for (bool admitted = true; admitted && !waiting_connections_.empty();) {
    admitted = false;
    for (size_t n = waiting_connections_.size(); n > 0; --n) {
      Connection* c = waiting_connections_.front();
      waiting_connections_.pop_front();
      Ticket* first = c->waiting.empty() ? nullptr : c->waiting.front();
      if (first != nullptr && admit_now(*first)) {
        c->waiting.pop_front();
        --waiting_calls_;
        first->waiting_ = false;
        starts.push_back(std::move(first->start_));
        admitted = true;
      }
      if (c->waiting.empty()) {
        c->queued = false;
      } else {
        waiting_connections_.push_back(c);
      }
    }
  }
}

void ReplyBudget::run(Starts& starts) {
  for (auto& start : starts) start();
}

}  // namespace ostrane::dispatch
