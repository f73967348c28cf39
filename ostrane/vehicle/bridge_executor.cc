/*
 * Bounds the exchanges admitted at once, and carries a caller's departure to the client its
 * exchange waits on.
 */
#include "ostrane/vehicle/bridge_executor.h"

namespace ostrane {

bool BridgeCall::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

void BridgeCall::abandon() {
  connect_cancel_.cancel();
  std::lock_guard lock(mu_);
  abandoned_ = true;
  // Called under mu_, so watch(nullptr) cannot return, and the client be destroyed, during the
  // interrupt.
  if (client_ != nullptr) client_->interrupt();
}

void BridgeCall::watch(const esp32can_client::Esp32CanTcpClient* client) {
  std::lock_guard lock(mu_);
  client_ = client;
  // Abandoned between the connect and this watch: end the wait to come.
  if (abandoned_ && client_ != nullptr) client_->interrupt();
}

BridgeExecutor::BridgeExecutor(Options options)
    : max_in_flight_(options.max_threads + options.max_waiting),
      pool_(runtime::BlockingPool::Options{.max_threads = options.max_threads}) {}

bool BridgeExecutor::admit() {
  size_t now = in_flight_.load();
  do {
    // A failed swap reloads `now` and tests again; by default 18 (2 + 16) fit.
    if (now >= max_in_flight_) return false;
  } while (!in_flight_.compare_exchange_weak(now, now + 1));
  return true;
}

// Once per successful admit(): one more at zero would wrap the count, and admit() would refuse.
void BridgeExecutor::release() { in_flight_.fetch_sub(1); }

}  // namespace ostrane
