#include "velmora-routing/search_workspace_pool.h"

namespace velmora_routing {

namespace detail {

IdleLedger& IdleLedger::instance() {
  static IdleLedger* ledger = new IdleLedger();
  return *ledger;
}

}  // namespace detail

void trim_search_workspaces() {
  // Declared before the lock, so the workspaces are freed after it is let go.
  std::vector<std::shared_ptr<void>> freed;
  detail::IdleLedger& ledger = detail::IdleLedger::instance();
  std::lock_guard<std::mutex> lock(ledger.mu);
  ++ledger.epoch;
  for (const detail::IdleLedger::Drain drain : ledger.drains) drain(freed);
}

size_t idle_search_workspace_bytes() {
  detail::IdleLedger& ledger = detail::IdleLedger::instance();
  std::lock_guard<std::mutex> lock(ledger.mu);
  return ledger.bytes;
}

}  // namespace velmora_routing
