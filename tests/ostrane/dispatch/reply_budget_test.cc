// The reply budget alone: its admission rules, the room it makes when the
// bound of all connections is reached, and its counts under calls from
// many threads at once.
#include "ostrane/dispatch/reply_budget.h"

#include <atomic>
#include <memory>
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
// moves, with a room maker that records what it is asked.
class Calls {
 public:
  Calls() {
    budget_->make_room_with({.close =
                                 [this](const std::string& name) {
                                   closed_.push_back(name);
                                   return true;
                                 },
                             .check_in = [this](uint32_t in_ms) { check_in_.push_back(in_ms); }});
  }
  // A new call of `peer`, admitted at once or queued.
  TestCall& arrive(const std::string& peer, bool stream = false) {
    calls_.push_back(std::make_unique<TestCall>(budget_, peer, stream));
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
    std::erase_if(calls_, [&](const std::unique_ptr<TestCall>& c) { return c->peer == peer; });
  }
  void gone(TestCall& call) {
    std::erase_if(calls_, [&](const std::unique_ptr<TestCall>& c) { return c.get() == &call; });
  }
  void pass_ms(uint32_t ms) { now_ms_ += ms; }
  ReplyBudget& budget() { return *budget_; }
  std::vector<std::string> closed_;
  std::vector<uint32_t> check_in_;

 private:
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
  TestCall& next = calls.arrive("a");
  TestCall& other = calls.arrive("b");
  EXPECT_FALSE(next.started) << "more calls computing at once than the server computes";
  EXPECT_FALSE(other.started);
  EXPECT_EQ(calls.budget().totals().computing_calls, reply_computing_calls);

  // The first reply comes as large as the connection's bound, the others
  // empty: nothing more of it starts, though another connection's call does.
  a.front()->ticket.computed(reply_bytes_per_connection);
  for (size_t i = 1; i < a.size(); ++i) a[i]->ticket.computed(0);
  EXPECT_FALSE(next.started);
  EXPECT_TRUE(other.started);
  // Its replies are written: its waiting call starts.
  for (TestCall* c : a) c->ticket.written_all();
  EXPECT_TRUE(next.started);
  EXPECT_EQ(calls.budget().totals().waiting_calls, 0u);

  // A stream message being written is held until its write completes, and
  // an open stream's hold until it ends.
  next.ticket.computed(0, stream_hold_bytes);
  next.ticket.hold(reply_bytes_per_connection);
  TestCall& after = calls.arrive("a");
  EXPECT_FALSE(after.started);
  next.ticket.written(reply_bytes_per_connection);
  EXPECT_TRUE(after.started);
  EXPECT_EQ(calls.budget().totals().held_bytes, stream_hold_bytes);
}

TEST(ReplyBudgetTest, ACallWhoseHandlerWaitsComputesNothingMeanwhile) {
  Calls calls;
  std::vector<TestCall*> a;
  for (size_t i = 0; i < reply_computing_calls; ++i) a.push_back(&calls.arrive("a"));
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
  ASSERT_FALSE(h1.started || h2.started || g1.started || ping.started);
  // A call that gave up waiting is never started, and keeps no place.
  calls.gone(h2);

  busy[0]->ticket.computed(0);
  EXPECT_TRUE(ping.started) << "the connection holding nothing first";
  ping.ticket.computed(0);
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
  EXPECT_LE(totals.held_bytes, reply_held_bytes + reply_computing_calls * 3 * mib);
  EXPECT_EQ(totals.held_bytes, computed * 3 * mib);
  EXPECT_EQ(totals.waiting_calls, 4 * transport::max_connections - computed);
}

TEST(ReplyBudgetTest, AtTheBoundTheConnectionWhoseReplyWaitedLongestGivesWayOnceItWaitedLongEnough) {
  Calls calls;
  calls.holding("nothing-yet", 0);  // holds nothing: never closed
  calls.holding("asker", 0);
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

TEST(ReplyBudgetTest, StreamsLeaveRoomForUnaryCallsAndAnotherAddresssStreamsGiveWay) {
  Calls calls;
  // A peer's open streams, each written as fast as it is read: no reply
  // waits, but together they hold all that streams may.
  for (size_t streams = 0; streams * stream_hold_bytes < reply_stream_held_bytes; ++streams) {
    TestCall& s = calls.arrive("ipv4:127.0.0.2:" + std::to_string(1000 + streams), true);
    ASSERT_TRUE(s.started) << streams;
    s.ticket.computed(0, stream_hold_bytes);
  }
  TestCall& same_address = calls.arrive("ipv4:127.0.0.2:999", true);
  EXPECT_FALSE(same_address.started);
  EXPECT_TRUE(calls.closed_.empty()) << "its own address's streams do not give way to it";
  // A unary call is computed at once beside them, whoever calls.
  for (const char* unary : {"ipv4:127.0.0.2:998", "ipv4:127.0.0.1:4000"}) {
    TestCall& call = calls.arrive(unary);
    EXPECT_TRUE(call.started) << unary;
    call.ticket.computed(0);
  }
  // Another address's stream waits, and the peer gives way to it.
  TestCall& head_unit = calls.arrive("ipv4:127.0.0.1:5000", true);
  EXPECT_FALSE(head_unit.started);
  ASSERT_EQ(calls.closed_.size(), 1u);
  EXPECT_TRUE(calls.closed_[0].starts_with("ipv4:127.0.0.2:10")) << calls.closed_[0];
  calls.gone(calls.closed_[0]);
  EXPECT_TRUE(head_unit.started) << "its address holds the least: it goes first";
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
  EXPECT_GT(started.load(), 0);
}

}  // namespace
}  // namespace ostrane::dispatch
