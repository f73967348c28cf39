// What the server holds for each connection's replies, and when its next
// call may be computed (the limits and their reasons: reply_limits.h).
//
// A connection is told apart by its call context's peer() (see
// connection_name()). It holds the replies it has been answered and
// grpc has not yet written (a unary reply until its call is done, a stream
// message until its write completes), and what each open stream keeps
// (its channel and grpc's write buffer). A call computes from its
// admission until its handler has returned, while its handler's work is
// ready to run or running (call_executor.h): a handler that waits for a
// peer, a timer, a lock or the blocking pool computes nothing meanwhile,
// so calls that wait long (a pull from a silent bridge, a tile fetched
// upstream) never keep their connection's next calls waiting.
//
// A call waits before its handler starts until the budget admits it:
//   - its connection's share: the connection computes nothing and holds
//     less than reply_share_bytes. A connection that does not read can
//     never hold another's share, so a reader is never kept waiting by it;
//   - or the server's pool: its connection computes fewer than
//     reply_calls_per_connection calls and holds less than
//     reply_bytes_per_connection, fewer than reply_pool_calls calls compute
//     on the pool, and all connections together hold less than
//     reply_pool_bytes.
// Waiting calls are admitted in arrival order per connection, connections
// in turn. A slow reader's calls wait until its replies are written, and
// compute nothing meanwhile.
//
// Thread safety: every member from any thread; admission callbacks run on
// the thread of the release that made room (or of the admission), never
// under the budget's lock. Ownership: tickets share their budget, so a
// call that outlives the server (a handler the runtime still runs) may.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrane::dispatch {

class ReplyBudget {
 public:
  ReplyBudget() = default;
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  struct Connection;

  // The name a call's connection is known by, from its context's peer():
  // grpc names a connection our listener handed over "fd:<descriptor>",
  // and a later connection may get the same descriptor, so the socket's
  // inode number (every live socket has its own) is added while the call
  // keeps the connection, and so the descriptor, open. Other peers are
  // taken as they are. REQUIRES: the call is in progress.
  static std::string connection_name(std::string peer);

  // One call's place in the budget. Destroying it gives back all it holds
  // and withdraws it if it is still waiting.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ReplyBudget> budget, const std::string& peer);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // True when the call may compute now. Otherwise admit_later() runs
    // `start` once it may: at once if room came meanwhile, or later from
    // the thread that made room. REQUIRES: one admission per ticket.
    bool try_admit();
    void admit_later(std::function<void()> start);
    // The call no longer waits (it ended before it was admitted): drops
    // its start without running it.
    void withdraw();
    // The handler has returned: the call computes no longer and holds
    // `bytes` more until it is destroyed or written() says otherwise.
    void computed(size_t bytes);
    // Holds `bytes` more (a stream message being written) / gives back
    // `bytes` it held.
    void hold(size_t bytes);
    void written(size_t bytes);
    // Gives back all it holds: the call's replies are written, or dropped.
    void written_all();
    // The handler's work: a piece became ready to run / a piece has run.
    // Safe from any thread, any number at once.
    void work_ready();
    void work_ran();

   private:
    friend class ReplyBudget;
    // Counts the call in its connection's and the pool's computing calls
    // while it is admitted, its handler has not returned and its work is
    // ready; false when nothing changed.
    bool recount();

    const std::shared_ptr<ReplyBudget> budget_;
    Connection* connection_;  // the budget's; alive while a ticket names it
    std::function<void()> start_;  // guarded by budget_.mu_; set while waiting
    size_t held_ = 0;              // guarded by budget_.mu_
    bool waiting_ = false;         // guarded by budget_.mu_
    bool computing_ = false;       // guarded by budget_.mu_: admitted, the handler not returned
    bool counted_ = false;         // guarded by budget_.mu_: in the computing counts
    bool on_pool_ = false;         // guarded by budget_.mu_: admitted on the pool
    std::atomic<int> ready_{0};    // pieces of the handler's work ready or running
  };

  // For tests and benchmarks: what the budget counts now.
  struct Totals {
    size_t held_bytes = 0;
    size_t pool_calls = 0;
    size_t waiting_calls = 0;
  };
  Totals totals() const;

  struct Connection {
    std::string peer;
    size_t tickets = 0;
    size_t computing = 0;
    size_t held = 0;
    std::deque<Ticket*> waiting;
    bool queued = false;  // in waiting_connections_
  };

 private:
  using Starts = std::vector<std::function<void()>>;
  // Admits what may start now, connections in turn; the starts to run
  // once the lock is released.
  void admit_waiting(Starts& starts);
  bool admit_now(Ticket& ticket);
  void release(Ticket& ticket, size_t bytes);
  static void run(Starts& starts);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Connection> connections_;  // guarded by mu_
  std::deque<Connection*> waiting_connections_;              // guarded by mu_
  size_t held_ = 0;                                          // guarded by mu_
  size_t pool_calls_ = 0;                                    // guarded by mu_
  size_t waiting_calls_ = 0;                                 // guarded by mu_
};

}  // namespace ostrane::dispatch
