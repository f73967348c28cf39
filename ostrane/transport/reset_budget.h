// What a client may reset (RST_STREAM: a cancel, a passed deadline): each
// connection's bucket, and beyond its share the server's pool
// (transport_limits.h says why and how much).
//
// Times are a steady clock in milliseconds that wraps; only differences
// count. Threads may read the clock before they take a lock and so reach
// a bucket out of order: a time behind the bucket's last refill refills
// nothing (never a wrapped difference, which would refill it whole).
//
// Thread safety: a TokenBucket and a ResetBudget are their owner's to
// lock; ResetPool::take() from any thread. Ownership: a ResetBudget's pool
// must outlive it.
#pragma once

#include <cstdint>
#include <mutex>

#include "ostrane/transport/transport_limits.h"

namespace ostrane::transport {

// Tokens counted in thousandths, refilled by the time elapsed.
struct TokenBucket {
  uint32_t thousandths;
  uint32_t ms;  // when last refilled
  // Refills to `now_ms` at `per_second` tokens a second, up to `cap` tokens;
  // true when a whole token is there to take.
  bool refill(uint32_t now_ms, uint32_t per_second, uint32_t cap);
  void take() { thousandths -= 1000; }
};

// The server's shared pool of resets, full at first and refilled in a
// tenth of a second.
class ResetPool {
 public:
  explicit ResetPool(uint32_t now_ms) : bucket_{reset_pool * 1000, now_ms} {}
  // One reset from the pool at `now_ms`; false when it is empty.
  bool take(uint32_t now_ms);

 private:
  std::mutex mu_;
  TokenBucket bucket_;  // guarded by mu_
};

// One connection's resets: its bucket, and the pool for each reset its
// burst grows beyond its share.
class ResetBudget {
 public:
  ResetBudget(ResetPool& pool, uint32_t now_ms) : pool_(pool), bucket_{reset_burst * 1000, now_ms} {}
  // One reset at `now_ms`; false when neither the bucket nor the pool can
  // pay for it.
  bool take(uint32_t now_ms);

 private:
  ResetPool& pool_;
  TokenBucket bucket_;
  uint32_t paid_ = 0;  // of the resets owed beyond the share, those the pool paid
};

}  // namespace ostrane::transport
