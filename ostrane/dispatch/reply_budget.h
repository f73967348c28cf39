// What the server holds for each connection's replies, and when its next
// call may be computed (the limits and their reasons: reply_limits.h).
//
// A connection (named as reply_connection_name.h says) holds the replies grpc has not
// yet written (a unary reply until its call is done, a stream message
// until its write completes) and each open stream's hold. A call computes
// while its handler's work is ready to run or running (call_executor.h):
// one that waits for a peer, a timer, a lock or the blocking pool (a pull
// from a silent bridge, a tile fetched upstream) computes nothing.
// A call waits before its handler starts until its connection holds less
// than reply_bytes_per_connection, all hold less than reply_held_bytes
// (reply_stream_held_bytes for a stream) and
// fewer than reply_computing_calls calls compute; waiting calls go in
// arrival order per connection, connections holding nothing first, then
// those of the address holding the least, then those that have had a
// reply read whole (a client that reads goes ahead of slow readers), then
// in turn. When a call waits only for the bound of all connections,
// another connection gives way (reply_room.h says which), closed gracefully
// through the room maker (the connection register), one at a time; else
// the budget looks again when the oldest reply will have waited enough.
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
#include <vector>

#include "ostrane/transport/room_choice.h"

namespace ostrane::dispatch {

// One connection as the budget counts it: its calls, what they hold and
// those waiting (reply_budget.cc).
struct ReplyConnection;

class ReplyBudget {
 public:
  using Clock = std::function<uint32_t()>;  // steady ms (tests give their own)
  explicit ReplyBudget(Clock clock = {});
  ~ReplyBudget();
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // `close` begins the graceful close of the named connection (false: not
  // open); `check_in` has check_stalled() called that many ms from now.
  struct RoomMaker {
    std::function<bool(const std::string& connection)> close;
    std::function<void(uint32_t in_ms)> check_in;
  };
  void make_room_with(RoomMaker maker);
  void check_stalled();  // admits what may start, makes room if a call waits

  // One call's place in the budget; destroyed, it gives back all it holds.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ReplyBudget> budget, const std::string& peer, bool stream = false);  // a reply stream
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // True when the call may compute now. Otherwise admit_later() runs
    // `start` once it may: at once if room came meanwhile, or later from
    // the thread that made room. REQUIRES: one admission per ticket.
    bool try_admit();
    void admit_later(std::function<void()> start);
    // The call has ended (answered, timed out or cancelled): drops its
    // start unrun if it waits, and counts it as computing no longer.
    void withdraw();
    // The handler has returned: the call computes no longer, and holds a
    // `reply` not yet written and `reserved` bytes for an open stream.
    void computed(size_t reply, size_t reserved = 0);
    // Holds `bytes` more (a stream message being written) / gives back
    // `bytes` it held / all (`delivered`: the client read them whole).
    void hold(size_t bytes);
    void written(size_t bytes);
    void written_all(bool delivered = false);
    // A piece of the handler's work became ready to run / has run; from
    // any thread, any number at once.
    void work_ready();
    void work_ran();

   private:
    friend class ReplyBudget;
    // Counts the call as computing while it is admitted, its handler has
    // not returned and its work is ready; false when nothing changed.
    bool recount();
    void unwritten(bool now_unwritten);
    bool leave_queue();  // false when it was not waiting

    const std::shared_ptr<ReplyBudget> budget_;
    const bool stream_;
    ReplyConnection* connection_;  // the budget's; alive while a ticket names it
    std::function<void()> start_;  // guarded by budget_.mu_; set while waiting
    size_t held_ = 0;              // guarded by budget_.mu_
    bool waiting_ = false;         // guarded by budget_.mu_
    bool computing_ = false;       // guarded by budget_.mu_: admitted, the handler not returned
    bool counted_ = false;         // guarded by budget_.mu_: in the computing counts
    bool unwritten_ = false;          // guarded by budget_.mu_: a reply or stream message,
    uint32_t unwritten_since_ms_ = 0;  // since then
    std::atomic<int> ready_{0};  // pieces of the handler's work ready or running
  };

  struct Totals {  // what the budget counts now, for tests and benchmarks
    size_t held_bytes = 0;
    size_t computing_calls = 0;
    size_t waiting_calls = 0;
    size_t closed_for_room = 0;  // connections closed for room so far
  };
  Totals totals() const;

 private:
  struct Work;  // what to do once the lock is released
  struct Room;     // the close for room under way
  struct Readers;  // the connections gone lately that had a reply read
  // Admits what may start now, then makes room if a call waits for it.
  void admit_waiting(Work& work);
  // `at_bound`: it waits only for the bound of all connections.
  bool admit_now(Ticket& ticket, bool& at_bound);
  void make_room(const ReplyConnection& asker, Work& work);
  // For `asker`'s call at `now` (else `due`: when one may be).
  ReplyConnection* choose_to_close(const ReplyConnection& asker, uint32_t now, std::optional<uint32_t>& due);
  void add_held(ReplyConnection& c, size_t bytes);
  void release(Ticket& ticket, size_t bytes);
  size_t held_by(const transport::PeerAddress& address) const;
  void unqueue_if_idle(ReplyConnection& c);
  void run(Work& work);

  const Clock clock_;
  mutable std::mutex mu_;
  RoomMaker maker_;                                          // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<ReplyConnection>> connections_;  // guarded by mu_
  std::deque<ReplyConnection*> waiting_connections_;         // guarded by mu_
  size_t held_ = 0;                                          // guarded by mu_
  std::map<transport::PeerAddress, size_t> address_held_;               // guarded by mu_: nonzero only
  size_t computing_ = 0;                                     // guarded by mu_
  size_t waiting_calls_ = 0;                                 // guarded by mu_
  const std::unique_ptr<Room> room_;                         // guarded by mu_
  const std::unique_ptr<Readers> readers_;                   // guarded by mu_
};

}  // namespace ostrane::dispatch
