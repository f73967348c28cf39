// The reply budget alone: its admission rules, the shares of addresses,
// the room it makes when the bound of all connections is reached, and its
// counts under calls from many threads at once.
#include "ostrane/dispatch/reply_budget.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/dispatch/reply_limits.h"
#include "ostrane/transport/transport_limits.h"

namespace ostrane::dispatch {
namespace {

// One call's ticket and whether it has been let start.
struct TestCall {
  TestCall(const std::shared_ptr<ReplyBudget>& budget, const std::string& peer, bool stream)
      : peer(peer), ticket(budget, peer, stream) {}
  const std::string peer;
  ReplyBudget::Ticket ticket;
  bool started = false;
};

// Calls of named connections through one budget, on a clock the test
// moves, with a room maker that records what it is asked and says when
// each client last took bytes (`taken_ms`; never, unless set). A name
// that is not an "ipv4:" one is a connection of an address of its own.
class Calls {
 public:
  Calls() {
    budget_->make_room_with({.close =
                                 [this](const std::string& name) {
                                   closed_.push_back(name_of(name));
                                   return true;
                                 },
                             .ms_since_taken = [this](const std::string& name) -> std::optional<uint32_t> {
                               const auto it = taken_ms.find(name_of(name));
                               if (it == taken_ms.end()) return std::nullopt;
                               return now_ms_.load() - it->second;
                             },
                             .check_in = [this](uint32_t in_ms) { check_in_.push_back(in_ms); }});
  }
  // A new call of `peer`, admitted at once or queued.
  TestCall& arrive(const std::string& peer, bool stream = false) {
    calls_.push_back(std::make_unique<TestCall>(budget_, full_name(peer), stream));
    TestCall& call = *calls_.back();
    if (call.ticket.try_admit()) {
      call.started = true;
    } else {
      call.ticket.admit_later([&call] { call.started = true; });
    }
    return call;
  }
  // A call of `peer` computed at once, its reply of `bytes` left unread.
  TestCall& holding(const std::string& peer, size_t bytes) {
    TestCall& call = arrive(peer);
    EXPECT_TRUE(call.started) << peer;
    call.ticket.computed(bytes);
    return call;
  }
  // Every call of `peer` is gone (its connection closed).
  void gone(const std::string& peer) {
    std::erase_if(calls_, [&](const std::unique_ptr<TestCall>& c) { return c->peer == full_name(peer); });
  }
  // The client of `peer` takes bytes now.
  void takes(const std::string& peer) { taken_ms[peer] = now_ms_.load(); }
  void gone(TestCall& call) {
    std::erase_if(calls_, [&](const std::unique_ptr<TestCall>& c) { return c.get() == &call; });
  }
  void pass_ms(uint32_t ms) { now_ms_ += ms; }
  ReplyBudget& budget() { return *budget_; }
  std::vector<std::string> closed_;
  std::vector<uint32_t> check_in_;
  std::map<std::string, uint32_t> taken_ms;

 private:
  std::string full_name(const std::string& name) {
    if (name.starts_with("ipv4:")) return name;
    auto [it, added] = addresses_.try_emplace(name, "ipv4:10.0." + std::to_string(addresses_.size() / 250) + "." +
                                                        std::to_string(1 + addresses_.size() % 250) + ":5000");
    names_[it->second] = name;
    return it->second;
  }
  std::string name_of(const std::string& full) const {
    const auto it = names_.find(full);
    return it == names_.end() ? full : it->second;
  }
  std::map<std::string, std::string> addresses_, names_;
  std::atomic<uint32_t> now_ms_{1000};
  std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>([this] { return now_ms_.load(); });
  std::vector<std::unique_ptr<TestCall>> calls_;
};

constexpr size_t mib = size_t{1} << 20;

TEST(ReplyBudgetTest, CallsComputeWhileTheirConnectionAndAllConnectionsAreUnderTheirBounds) {
  Calls calls;
  std::vector<TestCall*> a;
  for (size_t i = 0; i < reply_computing_calls; ++i) a.push_back(&calls.arrive("a"));
  for (TestCall* c : a) EXPECT_TRUE(c->started);
  // Each holds its reservation from the moment it is let in: the next
  // waits for its connection's bound.
  TestCall& next = calls.arrive("a");
  EXPECT_FALSE(next.started) << "more reserved than a connection may hold";
  // A connection holding nothing unwritten has room beside them; one
  // holding a reply waits for a computing place.
  TestCall& other = calls.arrive("b");
  EXPECT_TRUE(other.started);
  TestCall& held = calls.holding("c", 1000);
  TestCall& behind = calls.arrive("c");
  EXPECT_FALSE(behind.started) << "more calls computing at once than the server computes";
  EXPECT_EQ(calls.budget().totals().computing_calls, reply_computing_calls + 1);
  other.ticket.computed(0);

  // The first reply comes as large as the connection's bound, the others
  // empty: nothing more of it starts, though another connection's call does.
  a.front()->ticket.computed(reply_bytes_per_connection);
  EXPECT_TRUE(behind.started);
  for (size_t i = 1; i < a.size(); ++i) a[i]->ticket.computed(0);
  EXPECT_FALSE(next.started);
  // Its replies are written: its waiting call starts.
  for (TestCall* c : a) c->ticket.written_all();
  EXPECT_TRUE(next.started);
  EXPECT_EQ(calls.budget().totals().waiting_calls, 0u);
  held.ticket.written_all();
  behind.ticket.computed(0);

  // A stream message being written is held until its write completes, and
  // an open stream's hold until it ends.
  next.ticket.computed(0, stream_hold_bytes);
  next.ticket.hold(reply_bytes_per_connection);
  TestCall& after = calls.arrive("a");
  EXPECT_FALSE(after.started);
  next.ticket.written(reply_bytes_per_connection);
  EXPECT_TRUE(after.started);
  after.ticket.computed(0);
  EXPECT_EQ(calls.budget().totals().held_bytes, stream_hold_bytes);
}

TEST(ReplyBudgetTest, ACallWhoseHandlerWaitsComputesNothingMeanwhile) {
  Calls calls;
  std::vector<TestCall*> a;
  for (size_t i = 0; i < reply_computing_calls; ++i) a.push_back(&calls.arrive("a" + std::to_string(i)));
  calls.holding("b", 1000);
  calls.holding("c", 1000);
  TestCall& next = calls.arrive("b");
  EXPECT_FALSE(next.started);
  // The first handler runs a piece of work and then waits for a peer.
  a[0]->ticket.work_ready();
  EXPECT_FALSE(next.started);
  a[0]->ticket.work_ran();
  EXPECT_TRUE(next.started);
  // Its peer answers: it computes again, and what arrives next waits until
  // one of them waits in turn.
  a[0]->ticket.work_ready();
  TestCall& third = calls.arrive("c");
  EXPECT_FALSE(third.started);
  a[0]->ticket.work_ran();
  EXPECT_FALSE(third.started);
  next.ticket.work_ready();
  next.ticket.work_ran();
  EXPECT_TRUE(third.started);
}

TEST(ReplyBudgetTest, ConnectionsHoldingNothingGoFirstAndTheOthersInTurn) {
  Calls calls;
  calls.holding("h", 1000);
  calls.holding("g", 1000);
  std::vector<TestCall*> busy;
  for (size_t i = 0; i < reply_computing_calls; ++i) busy.push_back(&calls.arrive("busy"));
  // Waiting, in this order: two of a connection holding a reply, one of
  // another holding one, one of a connection holding nothing.
  TestCall& h1 = calls.arrive("h");
  TestCall& h2 = calls.arrive("h");
  TestCall& g1 = calls.arrive("g");
  TestCall& ping = calls.arrive("ping");
  ASSERT_FALSE(h1.started || h2.started || g1.started);
  EXPECT_TRUE(ping.started) << "the connection holding nothing has room at once";
  ping.ticket.computed(0);
  // A call that gave up waiting is never started, and keeps no place.
  calls.gone(h2);

  busy[0]->ticket.computed(0);
  EXPECT_TRUE(h1.started) << "then in turn";
  EXPECT_FALSE(g1.started);
  busy[1]->ticket.computed(0);
  EXPECT_TRUE(g1.started);
  EXPECT_EQ(calls.budget().totals().waiting_calls, 0u);
}

// Connections that never read can hold no more than the bound of all of
// them and the replies of the calls computing, however many there are.
TEST(ReplyBudgetTest, ConnectionsThatNeverReadHoldNoMoreThanTheBound) {
  Calls calls;
  size_t computed = 0;
  std::vector<TestCall*> waiting;
  for (size_t i = 0; i < transport::max_connections; ++i) {
    const std::string peer = "c" + std::to_string(i);
    for (int n = 0; n < 4; ++n) {
      TestCall& call = calls.arrive(peer);
      if (call.started) {
        call.ticket.computed(3 * mib);
        ++computed;
      }
    }
  }
  const ReplyBudget::Totals totals = calls.budget().totals();
  EXPECT_LE(totals.held_bytes, reply_held_most_bytes + 3 * mib);
  EXPECT_GE(totals.held_bytes, reply_held_bytes);
  EXPECT_EQ(totals.held_bytes, computed * 3 * mib);
  EXPECT_EQ(totals.waiting_calls, 4 * transport::max_connections - computed);
}

TEST(ReplyBudgetTest, AtTheBoundTheConnectionWhoseReplyWaitedLongestGivesWayOnceItWaitedLongEnough) {
  Calls calls;
  calls.holding("nothing-yet", 0);  // holds nothing: never closed
  calls.holding("asker", 1000);
  calls.holding("old", reply_held_bytes / 2);
  calls.pass_ms(1000);
  calls.holding("young", reply_held_bytes / 2);
  TestCall& ask = calls.arrive("asker");
  EXPECT_FALSE(ask.started);
  // No reply has waited long enough: the budget looks again when the
  // oldest will have.
  EXPECT_TRUE(calls.closed_.empty());
  ASSERT_EQ(calls.check_in_.size(), 1u);
  EXPECT_EQ(calls.check_in_[0], reply_stalled_ms - 1000);

  calls.pass_ms(reply_stalled_ms - 1000);
  calls.budget().check_stalled();
  ASSERT_EQ(calls.closed_, std::vector<std::string>{"old"});
  EXPECT_EQ(calls.budget().totals().closed_for_room, 1u);
  // One close at a time: nothing more is closed while grpc frees it.
  calls.pass_ms(2000);
  calls.budget().check_stalled();
  EXPECT_EQ(calls.closed_.size(), 1u);
  // grpc has freed its replies: the call starts.
  calls.gone("old");
  EXPECT_TRUE(ask.started);
}

TEST(ReplyBudgetTest, AtTheBoundTheCallsOwnConnectionIsNeverClosedForIt) {
  Calls calls;
  calls.holding("asker", reply_bytes_per_connection - 1);
  calls.holding("other", reply_held_bytes);
  calls.pass_ms(reply_stalled_ms);
  TestCall& ask = calls.arrive("asker");
  EXPECT_FALSE(ask.started);
  EXPECT_EQ(calls.closed_, std::vector<std::string>{"other"});
  // A call waiting for its own connection's bound makes no room.
  Calls own;
  own.holding("slow", reply_bytes_per_connection);
  own.holding("other", reply_held_bytes);
  own.pass_ms(reply_stalled_ms);
  EXPECT_FALSE(own.arrive("slow").started);
  EXPECT_TRUE(own.closed_.empty());
}

// Handlers that wait (for a lock, the blocking pool, a peer) before they
// build their reply: each call holds its reservation from the moment it
// is let in, so what is let in meanwhile stays within the bounds.
TEST(ReplyBudgetTest, CallsWhoseHandlersWaitBeforeTheyBuildHoldTheirPlaceMeanwhile) {
  Calls calls;
  std::vector<TestCall*> in;
  size_t let_in = 0;
  for (int connection = 0; connection < 8; ++connection) {
    for (int i = 0; i < 32; ++i) {
      TestCall& call = calls.arrive("ipv4:127.0.0.2:" + std::to_string(1000 + connection));
      // Its handler waits at once: nothing of it is ready.
      if (call.started) {
        ++let_in;
        call.ticket.work_ready();
        call.ticket.work_ran();
        in.push_back(&call);
      }
    }
  }
  EXPECT_EQ(let_in, reply_bytes_per_address / reply_reserved_bytes) << "one address's share";
  EXPECT_EQ(calls.budget().totals().computing_calls, 0u);
  // They build replies larger than their reservations, which nobody reads.
  for (TestCall* call : in) call->ticket.computed(3 * mib);
  EXPECT_LE(calls.budget().totals().held_bytes, let_in * 3 * mib);
  EXPECT_EQ(calls.budget().totals().waiting_calls, 8 * 32 - let_in);
  // Another address's client is answered beside them.
  EXPECT_TRUE(calls.arrive("ipv4:127.0.0.1:4000").started);
}

// Heavy calls of several addresses, computing: another address's quick
// call starts at once, and a waiting call goes to the address computing
// the least, not to the hogs' queues.
TEST(ReplyBudgetTest, AddressesComputingTheLeastGoFirst) {
  Calls calls;
  std::vector<TestCall*> heavy;
  for (const char* hog : {"ipv4:10.1.0.1:1", "ipv4:10.1.0.2:1", "ipv4:10.1.0.3:1", "ipv4:10.1.0.4:1"}) {
    calls.holding(hog, 1000);  // each has a reply going out
    for (int i = 0; i < 2; ++i) {
      TestCall& call = calls.arrive(hog);
      call.ticket.work_ready();  // computing on and on
      if (call.started) heavy.push_back(&call);
    }
  }
  ASSERT_EQ(heavy.size(), reply_computing_calls);
  EXPECT_EQ(calls.budget().totals().waiting_calls, 8 - reply_computing_calls);
  TestCall& quick = calls.arrive("ipv4:10.2.0.1:1");
  EXPECT_TRUE(quick.started) << "a connection holding nothing needs no computing place";
  quick.ticket.computed(100);
  TestCall& later = calls.arrive("ipv4:10.2.0.1:1");
  EXPECT_FALSE(later.started);
  heavy[0]->ticket.computed(0);
  EXPECT_TRUE(later.started) << "its address computes nothing: it goes before the hogs";
}

// A connection whose reply waits but whose client takes bytes, however
// slowly, reads at its network's pace: it is never closed for another's
// call, while one that has stopped is.
TEST(ReplyBudgetTest, OnlyAConnectionThatHasStoppedReadingGivesWay) {
  Calls calls;
  calls.holding("asker", 1000);
  calls.holding("reading", reply_held_bytes / 2);
  calls.holding("stopped", reply_held_bytes / 2);
  calls.takes("reading");
  calls.takes("stopped");
  TestCall& ask = calls.arrive("asker");
  EXPECT_FALSE(ask.started);
  for (uint32_t passed = 0; passed < 3 * reply_stalled_ms; passed += reply_stalled_ms / 4) {
    calls.pass_ms(reply_stalled_ms / 4);
    calls.takes("reading");
    calls.budget().check_stalled();
    if (!calls.closed_.empty()) break;
  }
  EXPECT_EQ(calls.closed_, std::vector<std::string>{"stopped"});
  calls.gone("stopped");
  EXPECT_TRUE(ask.started);
  // The one still reading keeps its reply, however long it takes.
  calls.pass_ms(10 * reply_stalled_ms);
  calls.takes("reading");
  calls.holding("ipv4:10.9.0.1:1", reply_held_bytes);
  calls.arrive("asker");
  calls.budget().check_stalled();
  EXPECT_EQ(calls.closed_.size(), 1u) << calls.closed_.back();
}

// A client's new connection beside its own address's connection that has
// stopped reading with the address's share unread: that one gives way,
// not another address's.
TEST(ReplyBudgetTest, AConnectionOfAnAddressAtItsShareHasItsStoppedOneGiveWay) {
  Calls calls;
  calls.holding("ipv4:10.5.0.9:1", reply_bytes_per_address);  // another address, stopped longer
  calls.pass_ms(1000);
  calls.holding("ipv4:10.5.0.1:1", reply_bytes_per_address);
  TestCall& fresh = calls.arrive("ipv4:10.5.0.1:2");
  EXPECT_FALSE(fresh.started) << "its address holds its share";
  calls.pass_ms(reply_stalled_ms);
  calls.budget().check_stalled();
  ASSERT_EQ(calls.closed_, std::vector<std::string>{"ipv4:10.5.0.1:1"});
  calls.gone("ipv4:10.5.0.1:1");
  EXPECT_TRUE(fresh.started);
}

// Streams read as fast as they are written, on two connections of one
// peer: they hold their address's share at most, and neither the peer's
// unary calls nor another address's streams wait for them.
TEST(ReplyBudgetTest, StreamsOfOneAddressLeaveRoomForUnaryCallsAndAnotherAddresssStreams) {
  Calls calls;
  constexpr size_t each = 28;
  size_t open = 0;
  TestCall* waiting = nullptr;
  for (const char* connection : {"ipv4:127.0.0.2:1000", "ipv4:127.0.0.2:1001"}) {
    for (size_t i = 0; i < each; ++i) {
      TestCall& s = calls.arrive(connection, true);
      if (!s.started) {
        waiting = waiting == nullptr ? &s : waiting;
        continue;
      }
      ++open;
      s.ticket.computed(0, stream_hold_bytes);
    }
  }
  EXPECT_EQ(open, reply_bytes_per_address / stream_hold_bytes) << "its address's share";
  ASSERT_NE(waiting, nullptr);
  EXPECT_TRUE(calls.closed_.empty()) << "streams that read are never closed";
  // A unary call of the connection whose stream waits, of the peer's
  // other connection, and of another address: each at once.
  for (const char* unary : {"ipv4:127.0.0.2:1001", "ipv4:127.0.0.2:1000", "ipv4:127.0.0.1:4000"}) {
    TestCall& call = calls.arrive(unary);
    EXPECT_TRUE(call.started) << unary;
    call.ticket.computed(0);
  }
  // A newcomer's streams, from another address, are let in at once.
  for (int i = 0; i < 4; ++i) {
    TestCall& head_unit = calls.arrive("ipv4:127.0.0.1:5000", true);
    EXPECT_TRUE(head_unit.started) << i;
    head_unit.ticket.computed(0, stream_hold_bytes);
  }
  EXPECT_TRUE(calls.closed_.empty());
  EXPECT_FALSE(waiting->started);
}

// Calls of many connections of many addresses, each let in and asking
// for room for a reply larger than its reservation (an artifact list of a
// large store) before it builds it: one is given room at a time, the held
// total stays within the row, a quick call of another client is let in
// beside them, and a stopped reader gives way for the next.
TEST(ReplyBudgetTest, RepliesLargerThanTheirReservationAreGivenRoomOneAtATime) {
  std::vector<int> grown(64, 0);  // by call asking: 0 waiting, 1 given room, 2 ended
  Calls calls;
  constexpr size_t list_bytes = 16 * mib;
  std::vector<TestCall*> all;
  for (int i = 0; i < 32; ++i) {
    all.push_back(&calls.arrive("ipv4:10.9.0." + std::to_string(1 + i / 2) + ":" + std::to_string(i)));
  }
  // Each call let in asks once (a wait for room lets others in).
  std::vector<TestCall*> let_in;
  for (bool asked = true; asked;) {
    asked = false;
    for (TestCall* call : all) {
      if (!call->started || std::find(let_in.begin(), let_in.end(), call) != let_in.end()) continue;
      const size_t at = let_in.size();
      let_in.push_back(call);
      asked = true;
      if (call->ticket.try_grow(list_bytes)) {
        grown[at] = 1;
      } else {
        call->ticket.grow_later(list_bytes, [&grown, at](bool granted) { grown[at] = granted ? 1 : 2; });
      }
    }
  }
  auto given = [&] { return std::count(grown.begin(), grown.end(), 1); };
  ASSERT_GT(let_in.size(), 1u);
  EXPECT_EQ(given(), 1);
  ASSERT_EQ(grown[0], 1) << "the first to ask";
  ReplyBudget::Totals totals = calls.budget().totals();
  EXPECT_EQ(totals.growing_calls, let_in.size() - 1);
  EXPECT_EQ(let_in.size(), all.size()) << "one call of each connection waits for room, holding nothing built";
  EXPECT_LE(totals.held_bytes - totals.growing_bytes, replies_held_worst_bytes + list_bytes);
  // Another client's Ping is let in, and ends, beside them.
  TestCall& ping = calls.arrive("head-unit");
  EXPECT_TRUE(ping.started);
  ping.ticket.computed(100);
  ping.ticket.written_all(true);

  // The one given room built its reply and holds it; once its reader has
  // stopped long enough it gives way, and the next is given room when it
  // is gone.
  let_in[0]->ticket.computed(list_bytes);
  EXPECT_TRUE(calls.closed_.empty());
  calls.pass_ms(reply_stalled_ms);
  calls.budget().check_stalled();
  ASSERT_EQ(calls.closed_.size(), 1u);
  EXPECT_EQ(calls.closed_[0], let_in[0]->peer);
  EXPECT_EQ(given(), 1);
  calls.gone(*let_in[0]);
  EXPECT_EQ(given(), 2);
  EXPECT_EQ(grown[1], 1) << "in the order they asked";
  totals = calls.budget().totals();
  EXPECT_LE(totals.held_bytes - totals.growing_bytes, replies_held_worst_bytes + list_bytes);
}

// Calls given room for a reply that then learn it is larger still (the
// artifact store grew after its size was last read) ask again, and wait
// beside a list built and never read: a head unit's quick call or new
// stream, of a connection holding nothing, is let in meanwhile, and room
// goes to the askers one at a time once the reader gives way.
TEST(ReplyBudgetTest, CallsAskingAgainForMoreRoomKeepNoQuickCallOut) {
  std::vector<int> grown(3, 0);  // by asker: 0 waiting, 1 given room, 2 ended; outlives the calls
  Calls calls;
  std::vector<TestCall*> askers;
  for (int i = 0; i < 3; ++i) {
    askers.push_back(&calls.arrive("asker" + std::to_string(i)));
    ASSERT_TRUE(askers.back()->started);
    ASSERT_TRUE(askers.back()->ticket.try_grow(2 * mib)) << "the store's size as last read";
  }
  TestCall& built = calls.arrive("reader");
  ASSERT_TRUE(built.ticket.try_grow(reply_held_bytes));
  built.ticket.computed(reply_held_bytes);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(askers[i]->ticket.try_grow(16 * mib));
    askers[i]->ticket.grow_later(16 * mib, [&grown, i](bool granted) { grown[i] = granted ? 1 : 2; });
  }
  const ReplyBudget::Totals totals = calls.budget().totals();
  ASSERT_EQ(totals.growing_calls, 3u);
  for (const bool stream : {false, true}) {
    TestCall& quick = calls.arrive(stream ? "head-unit-stream" : "head-unit", stream);
    EXPECT_TRUE(quick.started) << (stream ? "a stream" : "a unary call") << " of a connection holding nothing; held "
                               << totals.held_bytes << ", of it " << totals.growing_bytes << " set aside";
    quick.ticket.computed(0, stream ? stream_hold_bytes : 0);
    calls.gone(quick);
  }
  EXPECT_EQ(std::count(grown.begin(), grown.end(), 0), 3);
  calls.gone(built);
  EXPECT_EQ(grown, (std::vector<int>{1, 0, 0})) << "in the order they asked, one at a time";
}

// A call waiting for room ends at once, given none, when its call ends
// (answered, timed out, cancelled: withdrawn), and is given no room
// after.
TEST(ReplyBudgetTest, ACallWaitingForRoomEndsAtOnceWhenItsCallEnds) {
  {
    int ended = 0;
    Calls calls;
    TestCall& first = calls.arrive("first");
    ASSERT_TRUE(first.ticket.try_grow(reply_held_bytes));
    first.ticket.computed(reply_held_bytes);
    TestCall& next = calls.arrive("next");
    ASSERT_TRUE(next.started);
    EXPECT_FALSE(next.ticket.try_grow(2 * mib));
    next.ticket.grow_later(2 * mib, [&ended](bool granted) { ended = granted ? 1 : 2; });
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(calls.budget().totals().growing_calls, 1u);
    next.ticket.withdraw();
    EXPECT_EQ(ended, 2);
    const ReplyBudget::Totals totals = calls.budget().totals();
    EXPECT_EQ(totals.growing_calls, 0u);
    EXPECT_EQ(totals.given_up_waiting, 1u);
    EXPECT_EQ(totals.held_bytes, reply_held_bytes + reply_reserved_bytes) << "its reservation until it is gone";
    // Room coming later gives it nothing.
    calls.gone(first);
    EXPECT_EQ(ended, 2);
    EXPECT_FALSE(next.ticket.try_grow(2 * mib)) << "a withdrawn call is given no more";
  }
}

// Calls of a few connections from many threads at once, each admitted,
// working and waiting in turn, holding and giving back bytes: every call
// is started or withdrawn, and nothing is counted once all are gone.
TEST(ReplyBudgetTest, CountsStayExactUnderCallsFromManyThreads) {
  auto budget = std::make_shared<ReplyBudget>();
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        ReplyBudget::Ticket ticket(budget, "p" + std::to_string((t + i) % 3));
        // A start may run on another thread after this one withdrew it
        // (it had been taken for running): it owns what it touches.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        if (ticket.try_admit()) {
          *ran = true;
        } else {
          ticket.admit_later([ran] { *ran = true; });
        }
        if (*ran) {
          ++started;
          ticket.work_ready();
          ticket.work_ran();
          // Room for a larger reply, given at once, later (on another
          // thread: it owns what it touches) or not before the call ends.
          if (!ticket.try_grow(size_t(i % 3) << 20)) {
            auto grown = std::make_shared<std::atomic<int>>(0);
            ticket.grow_later(size_t(i % 3) << 20, [grown](bool granted) { *grown = granted ? 1 : 2; });
            ticket.withdraw();
          }
          ticket.work_ready();
          ticket.hold(1000);
          ticket.work_ran();
          ticket.computed(size_t(i % 4) << 20, 1000);
          ticket.written(1000);
          ticket.written_all();
        } else {
          ticket.withdraw();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const ReplyBudget::Totals totals = budget->totals();
  EXPECT_EQ(totals.held_bytes, 0u);
  EXPECT_EQ(totals.computing_calls, 0u);
  EXPECT_EQ(totals.waiting_calls, 0u);
  EXPECT_EQ(totals.growing_calls, 0u);
  EXPECT_GT(started.load(), 0);
}

}  // namespace
}  // namespace ostrane::dispatch
