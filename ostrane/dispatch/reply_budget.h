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
// upstream) never keep other calls waiting.
//
// A call waits before its handler starts until the budget admits it: its
// connection holds less than reply_bytes_per_connection, all connections
// hold less than reply_held_bytes, and fewer than reply_computing_calls
// calls compute. Waiting calls are admitted in arrival order per
// connection, connections in turn, those holding nothing first (a client
// that reads, such as one that Pings, goes ahead of the slow readers).
//
// The bound for all connections is hard, so a client that does not read
// could keep everyone else waiting. When a call waits only for it (its own
// connection is under its bound), room is made as at the connection cap:
// another connection holding replies gives way, gracefully closed through
// the room maker (the connection register), and grpc frees what it held.
// It is the one whose oldest unwritten reply has waited longest, of the
// peer address holding the most, once that wait passes reply_stalled_ms;
// or, when no reply waits that long and the call's own address holds less
// than another that holds replies on two connections or more, that
// address's connection holding the most (a peer's open streams give way to
// another address's calls). One such close at a time; a connection holding
// nothing is never closed. Otherwise the call waits, and the budget looks
// again when the oldest reply will have waited long enough.
//
// Thread safety: every member from any thread; admission callbacks and the
// room maker run on the thread of the change that made room (or of the
// admission), never under the budget's lock. Ownership: tickets share
// their budget, so a call that outlives the server (a handler the runtime
// still runs) may.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrane/dispatch/room_choice.h"

namespace ostrane::dispatch {

class ReplyBudget : public std::enable_shared_from_this<ReplyBudget> {
 public:
  // Milliseconds of a steady clock (tests give their own).
  using Clock = std::function<uint32_t()>;
  explicit ReplyBudget(Clock clock = {});
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // How room is made: `close` begins the graceful close of the named
  // connection (false: it is not open, nothing changed); `check_in` has
  // check_stalled() called once that many milliseconds have passed.
  struct RoomMaker {
    std::function<bool(const std::string& connection)> close;
    std::function<void(uint32_t in_ms)> check_in;
  };
  void make_room_with(RoomMaker maker);
  // Admits what may start now and makes room if a call waits for it.
  void check_stalled();

  struct Connection;

  // The name a call's connection is known by, from its context's peer():
  // grpc names a connection our listener handed over "fd:<descriptor>",
  // and a later connection may get the same descriptor, so the socket's
  // inode number (every live socket has its own) is added while the call
  // keeps the connection, and so the descriptor, open. Other peers are
  // taken as they are. REQUIRES: the call is in progress.
  static std::string connection_name(std::string peer);
  // The peer address of a connection so named ("fd:<n>..." while its call
  // is in progress, "ipv4:<a.b.c.d>:<port>"); all zero when unknown.
  static PeerAddress address_of(const std::string& name);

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
    // `reply` bytes not yet written, and `reserved` bytes for an open
    // stream, until it is destroyed or written() says otherwise.
    void computed(size_t reply, size_t reserved = 0);
    // Holds `bytes` more (a stream message being written) / gives back
    // `bytes` it held.
    void hold(size_t bytes);
    void written(size_t bytes);
    // Gives back all it holds: the call's replies are written
    // (`delivered`: the client has read them whole), or dropped.
    void written_all(bool delivered = false);
    // The handler's work: a piece became ready to run / a piece has run.
    // Safe from any thread, any number at once.
    void work_ready();
    void work_ran();

   private:
    friend class ReplyBudget;
    // Counts the call among the computing calls while it is admitted, its
    // handler has not returned and its work is ready; false when nothing
    // changed.
    bool recount();
    void unwritten(bool now_unwritten);

    const std::shared_ptr<ReplyBudget> budget_;
    Connection* connection_;  // the budget's; alive while a ticket names it
    std::function<void()> start_;  // guarded by budget_.mu_; set while waiting
    size_t held_ = 0;              // guarded by budget_.mu_
    bool waiting_ = false;         // guarded by budget_.mu_
    bool computing_ = false;       // guarded by budget_.mu_: admitted, the handler not returned
    bool counted_ = false;         // guarded by budget_.mu_: in the computing counts
    // guarded by budget_.mu_: a reply (or stream message) is unwritten,
    // since unwritten_since_ms_.
    bool unwritten_ = false;
    uint32_t unwritten_since_ms_ = 0;
    std::atomic<int> ready_{0};  // pieces of the handler's work ready or running
  };

  // For tests and benchmarks: what the budget counts now.
  struct Totals {
    size_t held_bytes = 0;
    size_t computing_calls = 0;
    size_t waiting_calls = 0;
    size_t closed_for_room = 0;  // connections closed for room so far
  };
  Totals totals() const;

  struct Connection {
    std::string peer;
    PeerAddress address{};
    std::vector<Ticket*> tickets;
    size_t computing = 0;
    size_t held = 0;
    std::deque<Ticket*> waiting;
    bool queued = false;  // in waiting_connections_
    bool closed = false;  // closed for room
    bool delivered = false;  // has had a reply read whole
  };

 private:
  // What to do once the lock is released.
  struct Work {
    std::vector<std::function<void()>> starts;
    std::optional<std::string> close;
    std::optional<uint32_t> check_in_ms;
  };
  // Admits what may start now, then makes room if a call waits for it.
  void admit_waiting(Work& work);
  // `at_bound`: it waits only for the bound of all connections.
  bool admit_now(Ticket& ticket, bool& at_bound);
  void make_room(const Connection& asker, Work& work);
  const Connection* choose_to_close(const Connection& asker, uint32_t now, std::optional<uint32_t>& due) const;
  void add_held(Connection& c, size_t bytes);
  void release(Ticket& ticket, size_t bytes);
  size_t held_by(const PeerAddress& address) const;
  void unqueue_if_idle(Connection& c);
  void run(Work& work);

  const Clock clock_;
  mutable std::mutex mu_;
  RoomMaker maker_;                                          // guarded by mu_
  std::unordered_map<std::string, Connection> connections_;  // guarded by mu_
  std::deque<Connection*> waiting_connections_;              // guarded by mu_
  size_t held_ = 0;                                          // guarded by mu_
  std::map<PeerAddress, size_t> address_held_;               // guarded by mu_: nonzero only
  size_t computing_ = 0;                                     // guarded by mu_
  size_t waiting_calls_ = 0;                                 // guarded by mu_
  // guarded by mu_: the connection last closed for room, while grpc frees
  // what it held, and since when; a check armed for that time.
  const Connection* closing_ = nullptr;
  uint32_t closing_since_ms_ = 0;
  size_t closed_for_room_ = 0;
  std::optional<uint32_t> check_at_ms_;
  // guarded by mu_: connections without calls now that have had a reply
  // read whole, the latest (a connection is forgotten with its last call,
  // and a client that reads calls again).
  std::deque<std::string> delivered_;
  std::unordered_set<std::string> delivered_set_;
};

}  // namespace ostrane::dispatch
