#include "ostrane/runtime/runtime.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <functional>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.h"
#include "ostrane/runtime/async_mutex.h"
#include "ostrane/runtime/async_rw_lock.h"
#include "ostrane/runtime/blocking_pool.h"
#include "ostrane/runtime/channel.h"
#include "tests/support/time_scale.h"

namespace ostrane::runtime {
namespace {

using namespace std::chrono_literals;

using ostrane_test::eventually;

// Yields to the executor a few times so that other tasks get to run.
asio::awaitable<void> yield_a_little() {
  for (int i = 0; i < 3; ++i) co_await sleep_for(0ms);
}

// eventually() for a task: sleeps a millisecond at a time until `done`
// holds (true) or the scaled `limit` has passed (false).
asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + ostrane_test::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(1ms);
  }
  co_return true;
}

TEST(RuntimeTest, BlockOnReturnsValuesAndRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 7; }), 7);
  // Result has no default constructor; block_on must still carry it.
  common::Result<std::string> r = rt.block_on([]() -> asio::awaitable<common::Result<std::string>> {
    co_return common::Error("boom").context("outer");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what(), "outer");
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                 throw std::runtime_error("x");
                 co_return;
               }),
               std::runtime_error);
}

TEST(RuntimeTest, SpawnedTasksRunOnWorkersAndSurviveExceptions) {
  Runtime rt(2);
  const auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> ran_on;
  spawn(rt.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("task failure is logged, not fatal");
    co_return;
  });
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    ran_on.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(ran_on.get_future().get(), caller);
}

// Threads of this process whose name is `name`.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(RuntimeTest, StartsTheWorkerCountAskedForOrTheDefault) {
  const size_t before = threads_named("rt-worker");
  {
    Runtime rt(3);
    EXPECT_EQ(rt.worker_count(), 3u);
    EXPECT_EQ(threads_named("rt-worker"), before + 3);
  }
  EXPECT_EQ(threads_named("rt-worker"), before);
  EXPECT_EQ(Runtime().worker_count(), default_worker_count());
  EXPECT_EQ(default_worker_count(), std::min(usable_cpu_count(), default_worker_cap));

  // The default follows the CPUs this thread may run on, not the machine's.
  unsigned pinned_cpus = 0;
  unsigned pinned_default = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned_cpus = usable_cpu_count();
    pinned_default = default_worker_count();
  }).join();
  EXPECT_EQ(pinned_cpus, 1u);
  EXPECT_EQ(pinned_default, 1u);
}

TEST(RuntimeTest, AbortEndsASleepingTask) {
  Runtime rt(2);
  std::atomic<bool> reached_end{false};
  TaskHandle handle = spawn_abortable(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await sleep_for(1h);
    reached_end = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
  EXPECT_FALSE(reached_end);
}

TEST(BlockingPoolTest, GrowsSoThatBlockedJobsDoNotStarveOthers) {
  // Twelve jobs that each wait for all the others can only finish when the
  // pool gives every one of them a thread.
  BlockingPool pool(BlockingPool::Options{.max_threads = 64, .keep_alive = 50ms});
  constexpr int jobs = 12;
  std::barrier all_arrived(jobs);
  Runtime rt(2);
  std::atomic<int> done{0};
  for (int i = 0; i < jobs; ++i) {
    spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      int v = co_await run_blocking(pool, [&] {
        all_arrived.arrive_and_wait();
        return 1;
      });
      done += v;
    });
  }
  EXPECT_TRUE(eventually([&] { return done == jobs; })) << done;
  // Idle threads end after the keep-alive.
  EXPECT_TRUE(eventually([&] { return pool.test_thread_count() == 0; })) << pool.test_thread_count();
}

TEST(BlockingPoolTest, ResumesOnCallersExecutorAndRethrows) {
  Runtime rt(1);
  const bool resumed_on_worker = rt.block_on([&]() -> asio::awaitable<bool> {
    auto before = std::this_thread::get_id();
    auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return pool_thread != before && std::this_thread::get_id() == before;  // one worker
  });
  EXPECT_TRUE(resumed_on_worker);
  EXPECT_THROW(rt.block_on(run_blocking([] { throw std::runtime_error("x"); })), std::runtime_error);
  rt.block_on(run_blocking([] {}));  // void jobs
}

TEST(BlockingPoolTest, ThreadCreationFailureKeepsTheCountAndFailsOnlyWhenNoThreadIsLeft) {
  // The first thread starts; every later start fails as under a thread limit.
  std::atomic<int> starts{0};
  BlockingPool pool(BlockingPool::Options{
      .max_threads = 8, .keep_alive = 10s, .test_start_thread = [&](std::function<void()> body) {
        if (starts++ > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
      }});
  Runtime rt(2);
  std::atomic<bool> release_first{false};
  std::atomic<int> done{0};
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    co_await run_blocking(pool, [&] {
      while (!release_first) std::this_thread::sleep_for(1ms);
    });
    ++done;
  });
  ASSERT_TRUE(eventually([&] { return pool.test_thread_count() > 0; }));
  // A second job finds no idle thread and cannot get one: it waits for the
  // live thread instead of being lost, and the count stays at one.
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    done += co_await run_blocking(pool, [] { return 10; });
  });
  // The pool counts a thread before starting it and uncounts it when the
  // start fails, so the count reads 2 for a moment after the failed start;
  // a count that never came back would stay there.
  eventually([&] { return starts >= 2 && pool.test_thread_count() == 1; });
  EXPECT_GE(starts, 2);
  EXPECT_EQ(pool.test_thread_count(), 1u);
  release_first = true;
  EXPECT_TRUE(eventually([&] { return done == 11; })) << done;
  EXPECT_EQ(pool.test_thread_count(), 1u);

  // With no thread alive at all the call fails instead of waiting for ever.
  BlockingPool dead(BlockingPool::Options{.test_start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }});
  EXPECT_THROW(rt.block_on(run_blocking(dead, [] { return 1; })), std::system_error);
  EXPECT_EQ(dead.test_thread_count(), 0u);
}

TEST(AsyncMutexTest, ExcludesAcrossSuspensionAndServesInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex mutex;
  int inside = 0;
  int max_inside = 0;
  std::vector<int> order;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto first = co_await mutex.lock();
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
      spawn(ex, [&, i]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        max_inside = std::max(max_inside, ++inside);
        order.push_back(i);
        co_await yield_a_little();
        --inside;
        ++finished;
      });
      // Task i queues before task i+1 is started.
      while (mutex.test_waiter_count() < static_cast<size_t>(i + 1)) co_await sleep_for(1ms);
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    first.unlock();
    while (finished < 8) co_await sleep_for(1ms);
  });
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncRwLockTest, ReadersShareWritersExcludeAndQueuedWriterBlocksNewReaders) {
  Runtime rt(4);
  AsyncRwLock lock;
  std::vector<std::string> events;
  std::mutex events_mu;
  auto note = [&](std::string e) {
    std::lock_guard g(events_mu);
    events.push_back(std::move(e));
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await lock.read();
    auto r2 = lock.try_read();
    EXPECT_TRUE(r2.has_value());  // readers share
    EXPECT_FALSE(lock.try_write().has_value());
    std::atomic<int> finished{0};
    spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await lock.write();
      note("writer");
      co_await yield_a_little();
      note("writer done");
      ++finished;
    });
    while (lock.test_waiter_count() < 1) co_await sleep_for(1ms);
    // A writer waits: a new reader must queue behind it.
    EXPECT_FALSE(lock.try_read().has_value());
    spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await lock.read();
      note("late reader");
      ++finished;
    });
    while (lock.test_waiter_count() < 2) co_await sleep_for(1ms);
    note("readers release");
    r1.unlock();
    r2.reset();
    while (finished < 2) co_await sleep_for(1ms);
  });
  EXPECT_EQ(events, (std::vector<std::string>{"readers release", "writer", "writer done", "late reader"}));
}

TEST(ChannelTest, BoundsOrdersAndClosesFromEitherEnd) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySendStatus::sent);
    EXPECT_EQ(tx.try_send(2), TrySendStatus::sent);
    EXPECT_EQ(tx.try_send(3), TrySendStatus::full);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> third_sent{false};
    spawn(ex, [&third_sent, tx2 = tx]() mutable -> asio::awaitable<void> {
      third_sent = co_await tx2.send(30);  // waits for room
    });
    co_await sleep_for(5ms);
    EXPECT_FALSE(third_sent);
    EXPECT_EQ(co_await rx.receive(), 1);
    EXPECT_TRUE(co_await until([&] { return third_sent.load(); }));
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 30);
    { auto gone = std::move(tx); }  // last sender gone
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  });

  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<std::string>(1);
    EXPECT_TRUE(co_await tx.send("a"));
    auto ex = co_await asio::this_coro::executor;
    std::promise<bool> blocked_result;
    spawn(ex, [&blocked_result, tx2 = tx]() mutable -> asio::awaitable<void> {
      blocked_result.set_value(co_await tx2.send("b"));
    });
    co_await sleep_for(5ms);
    rx.close();  // the client went away
    EXPECT_FALSE(blocked_result.get_future().get());
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send("c"));
  });
}

TEST(ChannelTest, DrainingTakesEverythingBufferedAndLetsWaitingSendersIn) {
  // One worker: a spawned sender runs, up to its wait for room, before the
  // test's task goes on, so the senders queue in the order spawned.
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(2);
    std::deque<int> out{0};
    EXPECT_EQ(rx.try_receive_all(out), 0u);
    EXPECT_EQ(tx.try_send(1), TrySendStatus::sent);
    EXPECT_EQ(tx.try_send(2), TrySendStatus::sent);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> accepted{0};
    for (int v : {3, 4, 5}) {  // three senders wait for room, in this order
      spawn(ex, [&accepted, v, tx2 = tx]() mutable -> asio::awaitable<void> {
        if (co_await tx2.send(v)) ++accepted;
      });
      co_await yield_a_little();
    }
    EXPECT_EQ(rx.try_receive_all(out), 2u);
    EXPECT_EQ(out, (std::deque<int>{0, 1, 2}));
    co_await until([&] { return accepted >= 2; });
    EXPECT_EQ(accepted, 2);  // room for two: the third still waits
    EXPECT_EQ(rx.try_receive_all(out), 2u);
    EXPECT_EQ(out, (std::deque<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(co_await rx.receive(), 5);
  });
}

TEST(ChannelTest, ReceiverWaitsForItemsFromOtherThreads) {
  Runtime rt(4);
  constexpr int per_sender = 200;
  const long long sum = rt.block_on([&]() -> asio::awaitable<long long> {
    auto [tx, rx] = make_channel<int>(4);
    auto ex = co_await asio::this_coro::executor;
    for (int s = 0; s < 3; ++s) {
      spawn(ex, [tx2 = tx]() mutable -> asio::awaitable<void> {
        int last = 0;
        for (int i = 1; i <= per_sender; ++i) {
          co_await tx2.send(i);
          last = i;
        }
        (void)last;
      });
    }
    { auto gone = std::move(tx); }
    long long total = 0;
    while (auto v = co_await rx.receive()) total += *v;
    co_return total;
  });
  EXPECT_EQ(sum, 3LL * per_sender * (per_sender + 1) / 2);
}

}  // namespace
}  // namespace ostrane::runtime
