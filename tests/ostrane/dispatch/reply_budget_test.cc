// The reply budget alone: its admission rules, and its counts under calls
// from many threads at once.
#include "ostrane/dispatch/reply_budget.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/dispatch/reply_limits.h"

namespace ostrane::dispatch {
namespace {

// One call's ticket and whether it has been let start.
struct TestCall {
  TestCall(const std::shared_ptr<ReplyBudget>& budget, const std::string& peer) : ticket(budget, peer) {}
  ReplyBudget::Ticket ticket;
  bool started = false;
};

// Calls of named connections through one budget.
class Calls {
 public:
  // A new call of `peer`, admitted at once or queued.
  TestCall& arrive(const std::string& peer) {
    calls_.push_back(std::make_unique<TestCall>(budget_, peer));
    TestCall& call = *calls_.back();
    if (call.ticket.try_admit()) {
      call.started = true;
    } else {
      call.ticket.admit_later([&call] { call.started = true; });
    }
    return call;
  }
  void gone(TestCall& call) {
    std::erase_if(calls_, [&](const std::unique_ptr<TestCall>& c) { return c.get() == &call; });
  }
  ReplyBudget& budget() { return *budget_; }

 private:
  std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>();
  std::vector<std::unique_ptr<TestCall>> calls_;
};

TEST(ReplyBudgetTest, AConnectionComputesOnItsShareThenOnThePoolUntilItHoldsItsBound) {
  Calls calls;
  std::vector<TestCall*> a;
  for (size_t i = 0; i < reply_calls_per_connection; ++i) a.push_back(&calls.arrive("a"));
  for (TestCall* c : a) EXPECT_TRUE(c->started);
  TestCall& fifth = calls.arrive("a");
  EXPECT_FALSE(fifth.started) << "more calls computing at once than a connection may have";

  // The replies come, larger than the connection's bound: nothing more
  // of it starts, however many end their computing.
  for (TestCall* c : a) c->ticket.computed(reply_bytes_per_connection);
  EXPECT_FALSE(fifth.started);
  // Another connection has its share, whatever this one holds.
  EXPECT_TRUE(calls.arrive("b").started);

  // The replies are written (the calls are gone): the waiting call starts.
  for (TestCall* c : a) calls.gone(*c);
  EXPECT_TRUE(fifth.started);
  EXPECT_EQ(calls.budget().totals().waiting_calls, 0u);
}

TEST(ReplyBudgetTest, ACallWhoseHandlerWaitsComputesNothingMeanwhile) {
  Calls calls;
  std::vector<TestCall*> a;
  for (size_t i = 0; i < reply_calls_per_connection; ++i) a.push_back(&calls.arrive("a"));
  TestCall& next = calls.arrive("a");
  EXPECT_FALSE(next.started);
  // The first handler runs a piece of work and then waits for a peer.
  a[0]->ticket.work_ready();
  EXPECT_FALSE(next.started);
  a[0]->ticket.work_ran();
  EXPECT_TRUE(next.started);
  // Its peer answers: it computes again, beside the four, and what
  // arrives next waits until one of them waits in turn.
  a[0]->ticket.work_ready();
  TestCall& sixth = calls.arrive("a");
  EXPECT_FALSE(sixth.started);
  a[0]->ticket.work_ran();
  EXPECT_FALSE(sixth.started);
  next.ticket.work_ready();
  next.ticket.work_ran();
  EXPECT_TRUE(sixth.started);
}

TEST(ReplyBudgetTest, ThePoolIsSharedAndServesConnectionsInTurn) {
  Calls calls;
  std::map<std::string, std::vector<TestCall*>> by_peer;
  // Each connection's first call on its share, its second on the pool.
  for (size_t i = 0; i < reply_pool_calls; ++i) {
    const std::string peer = "p" + std::to_string(i);
    by_peer[peer].push_back(&calls.arrive(peer));
    by_peer[peer].push_back(&calls.arrive(peer));
    ASSERT_TRUE(by_peer[peer].back()->started) << peer;
  }
  EXPECT_EQ(calls.budget().totals().pool_calls, reply_pool_calls);
  TestCall& x = calls.arrive("x");
  TestCall& x_second = calls.arrive("x");
  TestCall& p0_third = calls.arrive("p0");
  EXPECT_TRUE(x.started) << "a share does not wait for the pool";
  EXPECT_FALSE(x_second.started);
  EXPECT_FALSE(p0_third.started);

  // One pool call ends: the connection that waited longest goes first.
  by_peer["p1"][1]->ticket.computed(0);
  EXPECT_TRUE(x_second.started);
  EXPECT_FALSE(p0_third.started);

  // A call that gave up waiting is never started, and keeps no place.
  calls.gone(p0_third);
  by_peer["p2"][1]->ticket.computed(0);
  EXPECT_EQ(calls.budget().totals().waiting_calls, 0u);
  EXPECT_EQ(calls.budget().totals().pool_calls, reply_pool_calls - 1);
}

TEST(ReplyBudgetTest, ReplyBytesHeldOverAllConnectionsCloseThePool) {
  Calls calls;
  // Connections that each hold a large reply nobody reads.
  const size_t holders = reply_pool_bytes / reply_bytes_per_connection + 1;
  for (size_t i = 0; i < holders; ++i) calls.arrive("h" + std::to_string(i)).ticket.computed(reply_bytes_per_connection);
  EXPECT_GE(calls.budget().totals().held_bytes, reply_pool_bytes);
  TestCall& first = calls.arrive("r");
  TestCall& second = calls.arrive("r");
  EXPECT_TRUE(first.started);
  EXPECT_FALSE(second.started) << "the pool admits while the server holds its bound";
  first.ticket.computed(0);
  EXPECT_TRUE(second.started) << "its share admits the next once the first is computed";

  // A stream message being written is held until its write completes.
  TestCall& s = calls.arrive("s");
  s.ticket.computed(0);
  s.ticket.hold(reply_share_bytes);
  EXPECT_FALSE(calls.arrive("s").started);
  s.ticket.written(reply_share_bytes);
  EXPECT_EQ(calls.budget().totals().waiting_calls, 0u);
}

TEST(ReplyBudgetTest, ConnectionsAreToldApartByTheirSocketNotTheirDescriptorNumber) {
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  const std::string peer = "fd:" + std::to_string(first);
  const std::string first_name = ReplyBudget::connection_name(peer);
  EXPECT_TRUE(first_name.starts_with(peer + ":")) << first_name;
  EXPECT_EQ(ReplyBudget::connection_name(peer), first_name);
  ::close(first);
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(second, first) << "the descriptor number is given out again";
  EXPECT_NE(ReplyBudget::connection_name(peer), first_name);
  ::close(second);
  for (const char* other : {"ipv4:127.0.0.1:5000", "fd:", "fd:x", "unix:/tmp/s"}) {
    EXPECT_EQ(ReplyBudget::connection_name(other), other);
  }
}

// Calls of a few connections from many threads at once, each admitted,
// working and waiting in turn, holding and giving back bytes: every call
// is started or withdrawn, and nothing is counted once all are gone.
TEST(ReplyBudgetTest, CountsStayExactUnderCallsFromManyThreads) {
  auto budget = std::make_shared<ReplyBudget>();
  std::atomic<int> started{0};
  std::atomic<int> admitted_later{0};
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
          ++admitted_later;
          ticket.admit_later([ran] { *ran = true; });
        }
        if (*ran) {
          ++started;
          ticket.work_ready();
          ticket.work_ran();
          ticket.work_ready();
          ticket.hold(1000);
          ticket.work_ran();
          ticket.computed(size_t(i % 4) << 20);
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
  EXPECT_EQ(totals.pool_calls, 0u);
  EXPECT_EQ(totals.waiting_calls, 0u);
  EXPECT_GT(started.load(), 0);
}

}  // namespace
}  // namespace ostrane::dispatch
