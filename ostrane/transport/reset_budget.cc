#include "ostrane/transport/reset_budget.h"

#include <algorithm>

namespace ostrane::transport {

bool TokenBucket::refill(uint32_t now_ms, uint32_t per_second, uint32_t cap) {
  const int32_t elapsed = static_cast<int32_t>(now_ms - ms);
  if (elapsed > 0) {
    // Thousandths of a token: elapsed ms x tokens a second.
    const uint64_t refilled = thousandths + uint64_t(elapsed) * per_second;
    thousandths = static_cast<uint32_t>(std::min<uint64_t>(refilled, uint64_t{cap} * 1000));
    ms = now_ms;
  }
  return thousandths >= 1000;
}

bool ResetPool::take(uint32_t now_ms) {
  std::lock_guard lock(mu_);
  if (!bucket_.refill(now_ms, reset_pool * 10, reset_pool)) return false;
  bucket_.take();
  return true;
}

bool ResetBudget::take(uint32_t now_ms) {
  if (!bucket_.refill(now_ms, resets_per_second, reset_burst)) return false;
  // The resets the bucket has not yet refilled, with this one: those
  // beyond the connection's share are paid from the pool, each once, as
  // the burst grows; a connection resetting at its refill's pace after a
  // burst pays nothing more.
  const uint32_t owed = uint32_t{reset_burst} * 1000 - (bucket_.thousandths - 1000);
  const uint32_t beyond = owed > uint32_t{reset_share} * 1000 ? (owed - reset_share * 1000 + 999) / 1000 : 0;
  for (; paid_ < beyond; ++paid_) {
    if (!pool_.take(now_ms)) return false;
  }
  paid_ = beyond;
  bucket_.take();
  return true;
}

}  // namespace ostrane::transport
