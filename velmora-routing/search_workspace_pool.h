// The process-wide pool of search workspaces.
//
// A search takes a workspace (`take_workspace<W>()`), owns it exclusively
// for its duration and gives it back when the lease ends, so that its arrays
// are allocated once and reused. Idle workspaces are bounded in count (one
// per hardware thread and type) and in bytes (`idle_workspace_cap_bytes`
// over all types), and `trim_search_workspaces()` frees them when the graph
// changes: arrays sized for a large graph would otherwise outlive it. A
// workspace type W is default-constructible and provides
// `size_t memory_bytes() const`.
//
// Thread safety: every function here is safe from any thread.
// Ownership: a lease owns its workspace until it ends; the pool owns idle
// workspaces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora_routing {

// Idle workspaces of every type together keep at most this many bytes; a
// workspace given back beyond it is freed (and a search on a graph so large
// that one workspace exceeds it allocates its own). Enough for the
// bidirectional and a turn-aware workspace of a four-million-node graph
// (about 190 MB and 270 MB) to stay for the next search.
inline constexpr size_t idle_workspace_cap_bytes = size_t(512) << 20;

// Frees every idle workspace of every type; workspaces that searches hold
// right now are freed when those searches end instead of going back to the
// pool. The graph manager calls it when the active graph changes.
// Thread-safe.
void trim_search_workspaces();

// Bytes kept by idle workspaces of every type, for benchmarks and tests.
size_t idle_search_workspace_bytes();

namespace detail {

// What the pools of all workspace types share. One mutex guards every
// pool's idle list as well as these fields: a pool is touched twice per
// search, so one lock costs nothing measurable and keeps the byte count
// exact.
struct IdleLedger {
  // Moves a pool's idle workspaces into `freed` and takes their bytes off
  // the count. REQUIRES: mu held.
  using Drain = void (*)(std::vector<std::shared_ptr<void>>& freed);

  // Leaked on purpose, like the pools: the process exits without running
  // static destructors while searches may still hold leases.
  static IdleLedger& instance();

  std::mutex mu;
  size_t bytes = 0;           // guarded by mu: idle bytes of every pool
  uint64_t epoch = 0;         // guarded by mu: trims so far
  std::vector<Drain> drains;  // guarded by mu: one per pool type
};

// Idle workspaces of one type, at most one per hardware thread (the most
// searches that run at once) and within the ledger's byte cap.
template <class W>
class WorkspacePool {
 public:
  static WorkspacePool& instance() {
    static WorkspacePool* pool = [] {
      auto* created = new WorkspacePool();
      IdleLedger& ledger = IdleLedger::instance();
      std::lock_guard<std::mutex> lock(ledger.mu);
      ledger.drains.push_back(&drain);
      return created;
    }();
    return *pool;
  }

  // A workspace and the trim epoch it was taken in.
  struct Taken {
    W* workspace;
    uint64_t epoch;
  };
  Taken take() {
    IdleLedger& ledger = IdleLedger::instance();
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> lock(ledger.mu);
      epoch = ledger.epoch;
      if (!idle_.empty()) {
        Idle entry = std::move(idle_.back());
        idle_.pop_back();
        ledger.bytes -= entry.bytes;
        return {entry.workspace.release(), epoch};
      }
    }
    return {new W(), epoch};
  }

  // Keeps `w` for the next search unless a trim came since it was taken or
  // the pool is full; otherwise frees it (outside the lock).
  void give_back(W* w, uint64_t epoch) {
    std::unique_ptr<W> owned(w);
    const size_t bytes = owned->memory_bytes();
    IdleLedger& ledger = IdleLedger::instance();
    std::lock_guard<std::mutex> lock(ledger.mu);
    if (epoch != ledger.epoch || idle_.size() >= max_idle_ ||
        bytes > idle_workspace_cap_bytes - ledger.bytes) {
      return;
    }
    ledger.bytes += bytes;
    idle_.push_back({std::move(owned), bytes});
  }

 private:
  struct Idle {
    std::unique_ptr<W> workspace;
    size_t bytes;
  };

  static void drain(std::vector<std::shared_ptr<void>>& freed) {
    WorkspacePool& pool = instance();
    for (Idle& entry : pool.idle_) {
      IdleLedger::instance().bytes -= entry.bytes;
      freed.push_back(std::shared_ptr<void>(std::move(entry.workspace)));
    }
    pool.idle_.clear();
  }

  const size_t max_idle_ = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Idle> idle_;  // guarded by IdleLedger::mu
};

template <class W>
struct GiveBack {
  uint64_t epoch = 0;
  void operator()(W* w) const { WorkspacePool<W>::instance().give_back(w, epoch); }
};

}  // namespace detail

// Exclusive use of one pooled workspace; returned to the pool on destruction.
template <class W>
using WorkspaceLease = std::unique_ptr<W, detail::GiveBack<W>>;

// Takes an idle workspace of type W, or makes a new one. Thread-safe.
template <class W>
WorkspaceLease<W> take_workspace() {
  const typename detail::WorkspacePool<W>::Taken taken = detail::WorkspacePool<W>::instance().take();
  return WorkspaceLease<W>(taken.workspace, detail::GiveBack<W>{taken.epoch});
}

}  // namespace velmora_routing
