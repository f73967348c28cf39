#include "ostrane/dispatch/reply_budget.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "ostrane/dispatch/reply_limits.h"

namespace ostrane::dispatch {
namespace {

uint32_t steady_ms() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The descriptor of an "fd:<n>..." name; -1 for other names.
int descriptor_of(std::string_view name) {
  constexpr std::string_view prefix = "fd:";
  if (!name.starts_with(prefix)) return -1;
  int fd = -1;
  const char* end = name.data() + name.size();
  const auto parsed = std::from_chars(name.data() + prefix.size(), end, fd);
  return parsed.ec == std::errc() && (parsed.ptr == end || *parsed.ptr == ':') ? fd : -1;
}

// Connections remembered for having had a reply read: all that may be
// open at once, and those being closed.
constexpr size_t remembered_connections = max_connections + max_closing;

}  // namespace

std::string ReplyBudget::connection_name(std::string peer) {
  const int fd = descriptor_of(peer);
  if (fd < 0 || peer.find(':', 3) != std::string::npos) return peer;
  struct stat st {};
  if (::fstat(fd, &st) == 0) peer += ":" + std::to_string(st.st_ino);
  return peer;
}

PeerAddress ReplyBudget::address_of(const std::string& name) {
  if (const int fd = descriptor_of(name); fd >= 0) return peer_address(fd);
  PeerAddress address{};
  constexpr std::string_view ipv4 = "ipv4:";
  if (!std::string_view(name).starts_with(ipv4)) return address;
  const std::string host = name.substr(ipv4.size(), name.rfind(':') - ipv4.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return address;
  address[10] = address[11] = 0xff;
  std::memcpy(address.data() + 12, &v4, 4);
  return address;
}

ReplyBudget::ReplyBudget(Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_ms)) {}

void ReplyBudget::make_room_with(RoomMaker maker) {
  std::lock_guard lock(mu_);
  maker_ = std::move(maker);
}

void ReplyBudget::check_stalled() {
  Work work;
  {
    std::lock_guard lock(mu_);
    check_at_ms_.reset();
    admit_waiting(work);
  }
  run(work);
}

ReplyBudget::Ticket::Ticket(std::shared_ptr<ReplyBudget> budget, const std::string& peer)
    : budget_(std::move(budget)) {
  const PeerAddress address = address_of(peer);
  std::lock_guard lock(budget_->mu_);
  auto [it, inserted] = budget_->connections_.try_emplace(peer);
  if (inserted) {
    it->second.peer = peer;
    it->second.address = address;
    it->second.delivered = budget_->delivered_set_.contains(peer);
  }
  connection_ = &it->second;
  connection_->tickets.push_back(this);
}

ReplyBudget::Ticket::~Ticket() {
  Work work;
  {
    std::lock_guard lock(budget_->mu_);
    if (waiting_) {
      std::erase(connection_->waiting, this);
      --budget_->waiting_calls_;
      waiting_ = false;
      budget_->unqueue_if_idle(*connection_);
    }
    computing_ = false;
    recount();
    budget_->release(*this, held_);
    std::erase(connection_->tickets, this);
    if (connection_->tickets.empty()) {
      if (budget_->closing_ == connection_) budget_->closing_ = nullptr;
      const std::string peer = connection_->peer;
      if (connection_->delivered && budget_->delivered_set_.insert(peer).second) {
        budget_->delivered_.push_back(peer);
        if (budget_->delivered_.size() > remembered_connections) {
          budget_->delivered_set_.erase(budget_->delivered_.front());
          budget_->delivered_.pop_front();
        }
      }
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
  std::lock_guard lock(budget_->mu_);
  if (!waiting_) return;
  std::erase(connection_->waiting, this);
  --budget_->waiting_calls_;
  waiting_ = false;
  budget_->unqueue_if_idle(*connection_);
  dropped = std::move(start_);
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
  const size_t change = counted ? 1 : size_t(-1);
  connection_->computing += change;
  budget_->computing_ += change;
  return true;
}

void ReplyBudget::Ticket::unwritten(bool now_unwritten) {
  if (now_unwritten && !unwritten_) unwritten_since_ms_ = budget_->clock_();
  unwritten_ = now_unwritten;
}

ReplyBudget::Totals ReplyBudget::totals() const {
  std::lock_guard lock(mu_);
  return {held_, computing_, waiting_calls_, closed_for_room_};
}

void ReplyBudget::add_held(Connection& c, size_t bytes) {
  if (bytes == 0) return;
  c.held += bytes;
  held_ += bytes;
  address_held_[c.address] += bytes;
}

void ReplyBudget::release(Ticket& ticket, size_t bytes) {
  if (bytes == 0) return;
  Connection& c = *ticket.connection_;
  c.held -= bytes;
  held_ -= bytes;
  auto it = address_held_.find(c.address);
  if ((it->second -= bytes) == 0) address_held_.erase(it);
  if (closing_ == &c && c.held == 0) closing_ = nullptr;
}

size_t ReplyBudget::held_by(const PeerAddress& address) const {
  const auto it = address_held_.find(address);
  return it == address_held_.end() ? 0 : it->second;
}

void ReplyBudget::unqueue_if_idle(Connection& c) {
  if (!c.waiting.empty() || !c.queued) return;
  c.queued = false;
  std::erase(waiting_connections_, &c);
}

bool ReplyBudget::admit_now(Ticket& ticket, bool& at_bound) {
  Connection& c = *ticket.connection_;
  if (c.held >= reply_bytes_per_connection) return false;
  if (held_ >= reply_held_bytes) {
    at_bound = true;
    return false;
  }
  if (computing_ >= reply_computing_calls) return false;
  // Counted from now: its handler is about to start.
  ticket.computing_ = true;
  ticket.counted_ = true;
  ++c.computing;
  ++computing_;
  return true;
}

void ReplyBudget::admit_waiting(Work& work) {
  // Each admission goes to the first waiting call of the connection that
  // holds nothing, or else of the address that holds the least, one that
  // has had a reply read before one that has not, earlier in turn first;
  // until none can be admitted.
  const Connection* asker = nullptr;
  std::vector<size_t> order;
  for (bool admitted = true; admitted && !waiting_connections_.empty();) {
    admitted = false;
    asker = nullptr;
    order.resize(waiting_connections_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [this](const Connection* c) { return std::tuple(c->held > 0, held_by(c->address), !c->delivered); };
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return key(waiting_connections_[a]) < key(waiting_connections_[b]); });
    for (const size_t i : order) {
      Connection* c = waiting_connections_[i];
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

void ReplyBudget::make_room(const Connection& asker, Work& work) {
  const uint32_t now = clock_();
  // One close at a time: what it frees may be room enough. A close whose
  // connection grpc has not freed after the drain's steps (a few seconds)
  // no longer holds the next one back.
  constexpr uint32_t close_takes_at_most_ms = 5'000;
  if (closing_ != nullptr && now - closing_since_ms_ < close_takes_at_most_ms) return;
  if (!maker_.close) return;
  std::optional<uint32_t> due;
  const Connection* chosen = choose_to_close(asker, now, due);
  if (chosen != nullptr) {
    auto& c = const_cast<Connection&>(*chosen);
    c.closed = true;
    closing_ = chosen;
    closing_since_ms_ = now;
    ++closed_for_room_;
    work.close = c.peer;
    return;
  }
  if (due && maker_.check_in && (!check_at_ms_ || int32_t(*due - *check_at_ms_) < 0)) {
    check_at_ms_ = *due;
    work.check_in_ms = *due - now;
  }
}

const ReplyBudget::Connection* ReplyBudget::choose_to_close(const Connection& asker, uint32_t now,
                                                            std::optional<uint32_t>& due) const {
  // How many connections hold replies, for each address.
  std::map<PeerAddress, size_t> holding;
  for (const auto& [name, c] : connections_) holding[c.address] += c.held > 0;
  const size_t asker_share = held_by(asker.address);
  const Connection* stalled = nullptr;
  uint32_t stalled_age = 0;
  const Connection* largest = nullptr;
  for (const auto& [name, c] : connections_) {
    if (&c == &asker || c.closed || c.held == 0) continue;
    const size_t share = held_by(c.address);
    for (const Ticket* t : c.tickets) {
      if (!t->unwritten_) continue;
      const uint32_t age = now - t->unwritten_since_ms_;
      if (age < reply_stalled_ms) {
        const uint32_t at = t->unwritten_since_ms_ + reply_stalled_ms;
        if (!due || int32_t(at - *due) < 0) due = at;
      } else if (stalled == nullptr || share > held_by(stalled->address) ||
                 (share == held_by(stalled->address) && age > stalled_age)) {
        stalled = &c;
        stalled_age = age;
      }
    }
    if (c.address != asker.address && holding[c.address] >= 2 && share > asker_share &&
        (largest == nullptr || share > held_by(largest->address) ||
         (c.address == largest->address && c.held > largest->held))) {
      largest = &c;
    }
  }
  return stalled != nullptr ? stalled : largest;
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
    if (auto it = connections_.find(*work.close); it != connections_.end() && closing_ == &it->second) {
      closing_ = nullptr;
    }
    if (!work.check_in_ms) work.check_in_ms = 100;
  }
  if (work.check_in_ms && maker.check_in) maker.check_in(*work.check_in_ms);
}

}  // namespace ostrane::dispatch
