// What the server holds for each connection's replies, and when its next
// call may be computed (the limits and their reasons: reply_limits.h).
//
// A connection (named as reply_connection_name.h says) holds, for each
// call let in, a reservation until its handler returns, then its reply
// until grpc has written it (a stream message until its write completes),
// and each open stream's hold. A call computes while its handler's work is
// ready or running (call_executor.h); one waiting for a peer, a timer, a
// lock or the blocking pool computes nothing, but keeps what it holds.
// A call waits before its handler starts while its connection, its
// address or all connections hold their bound, or calls enough compute
// (reply_limits.h; a connection holding nothing unwritten has room past
// most of them); unary calls and streams wait apart. A handler about to
// build a reply larger than what its call holds asks for room first
// (grow), and waits for it by the same bounds and order, its wait apart
// again (reply_budget_grow.cc). When a call waits only for the bound of
// all, a connection that has stopped reading gives way (reply_room.h),
// closed gracefully by the room maker (the connection register), one at a
// time. The order of admission: reply_budget.cc.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "ostrane/transport/room_choice.h"

namespace ostrane::dispatch {

struct ReplyConnection;  // a connection as the budget counts it
struct ReplyQueue;       // its calls waiting, of one kind

class ReplyBudget {
 public:
  using Clock = std::function<uint32_t()>;  // steady ms (tests give their own)
  explicit ReplyBudget(Clock clock = {});
  ~ReplyBudget();
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;
  // `close` begins the graceful close of the named connection (false: not
  // open); `ms_since_taken`: how long since its client last took bytes of
  // the server's output; `check_in` calls check_stalled() in that many ms.
  struct RoomMaker {
    std::function<bool(const std::string& connection)> close;
    std::function<std::optional<uint32_t>(const std::string& connection)> ms_since_taken;
    std::function<void(uint32_t in_ms)> check_in;
  };
  void make_room_with(RoomMaker maker);
  void check_stalled();  // admits what may start, makes room if a call waits

  // One call's place in the budget (`reserved`: what a unary call holds
  // until its handler returns, 0: the default); destroyed, it gives back all.
  class Ticket {
   public:
    Ticket(std::shared_ptr<ReplyBudget> budget, const std::string& peer, bool stream = false, size_t reserved = 0);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // True when the call may compute now. Otherwise admit_later() runs
    // `start` once it may: at once if room came meanwhile, or later from
    // the thread that made room. REQUIRES: one admission per ticket.
    bool try_admit();
    void admit_later(std::function<void()> start);
    // The call has ended (answered, timed out or cancelled): drops its
    // start unrun if it waits, else it computes no longer.
    void withdraw();
    // The handler has returned: the call computes no longer, and holds,
    // in place of its reservation, a `reply` not yet written and `hold`
    // bytes for an open stream.
    void computed(size_t reply, size_t hold = 0);
    // Holds `bytes` more (a stream message being written) / gives back `bytes`
    // / all (`delivered`: the client read them whole).
    void hold(size_t bytes);
    void written(size_t bytes);
    void written_all(bool delivered = false);
    void work_ready();  // a piece of the handler's work became ready; any thread
    void work_ran();    // and has run

    // Room for a reply of `bytes` in all, before the handler builds one
    // larger than the call holds: true when the call has it, held from
    // now in place of its reservation. Else grow_later() runs `done(true)`
    // once it has, as admit_later() runs its start, or `done(false)` when
    // the call ends first (withdraw). REQUIRES: the call admitted, its
    // handler not returned; one grow at a time.
    bool try_grow(size_t bytes);
    void grow_later(size_t bytes, std::function<void(bool granted)> done);

   private:
    friend class ReplyBudget;
    bool recount();  // computing while admitted, unreturned and ready; false: no change
    void unwritten(bool now_unwritten);
    bool leave_queue();  // false when it was not waiting
    ReplyQueue& queue() const;
    void enqueue();  // waits in its queue, behind the calls there
    void set_growing(bool now_growing);  // its reservation set aside while it waits to grow
    void grant(size_t bytes);            // holds `bytes` by a grant
    size_t past_reservation(size_t unwritten) const;  // of `unwritten`, what a grant holds past it

    const std::shared_ptr<ReplyBudget> budget_;
    const bool stream_;  // a reply stream
    const size_t reserved_;
    ReplyConnection* connection_;  // the budget's; alive while a ticket names it
    std::function<void()> start_;  // guarded by budget_.mu_; set while waiting
    std::function<void(bool)> grown_;  // guarded by budget_.mu_; set while waiting to grow
    size_t grow_bytes_ = 0;            // guarded by budget_.mu_: what it waits to hold
    size_t growing_bytes_ = 0;         // guarded by budget_.mu_: set aside while growing_
    size_t granted_bytes_ = 0;         // guarded by budget_.mu_: room granted, 0: none
    bool growing_ = false;             // guarded by budget_.mu_: waiting to grow
    size_t unwritten_bytes_ = 0;   // guarded by budget_.mu_: reservation, reply or message
    size_t hold_bytes_ = 0;        // guarded by budget_.mu_: an open stream's hold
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
    size_t growing_calls = 0;  // waiting for room for a larger reply
    size_t growing_bytes = 0;  // of held_bytes, their reservations (nothing built yet)
    size_t closed_for_room = 0;  // connections closed for room so far
    size_t given_up_waiting = 0;  // calls ended while they waited, so far
  };
  Totals totals() const;
 private:
  struct Work;     // what to do once the lock is released
  struct Room;     // the close for room under way
  struct Readers;  // the connections gone lately that had a reply read
  struct Shares;   // what each address holds and computes
  void admit_waiting(Work& work);  // admits what may start, makes room if a call waits
  enum class Bound { none, address, all };  // what a waiting call may have room made for
  bool admit_now(Ticket& ticket, Bound& bound);
  bool grow_now(Ticket& ticket, Bound& bound);  // true: `ticket` may hold what it asked for
  void make_room(const ReplyConnection& asker, Bound bound, Work& work);
  // With no lock held: chooses a connection to close for `asker`'s call.
  void choose_and_close(const std::string& asker, bool own_address);
  // What `ticket` holds from now: `unwritten` bytes, an open stream's `hold`.
  void set_held(Ticket& ticket, size_t unwritten, size_t hold);
  void unqueue_if_idle(ReplyQueue& q);
  void run(Work& work);

  const Clock clock_;
  mutable std::mutex mu_;
  RoomMaker maker_;                                          // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<ReplyConnection>> connections_;  // guarded by mu_
  std::deque<ReplyQueue*> waiting_queues_;                   // guarded by mu_
  size_t held_ = 0;                                          // guarded by mu_
  const std::unique_ptr<Shares> shares_;                     // guarded by mu_
  size_t computing_ = 0;                                     // guarded by mu_
  size_t waiting_calls_ = 0;                                 // guarded by mu_
  size_t growing_calls_ = 0;                                 // guarded by mu_
  size_t growing_ = 0;  // guarded by mu_: reservations set aside by calls waiting to grow
  size_t granted_ = 0;  // guarded by mu_: of held_, what grants hold past reservations
  size_t growing_granted_ = 0;  // guarded by mu_: of granted_, what is set aside in growing_ too
  size_t given_up_waiting_ = 0;                              // guarded by mu_
  const std::unique_ptr<Room> room_;                         // guarded by mu_
  const std::unique_ptr<Readers> readers_;                   // guarded by mu_
};

}  // namespace ostrane::dispatch
