// Resets drawn from the server's pool when threads reach it out of clock
// order: a time behind the last refill refills nothing; a connection pays
// the pool for the part of a burst beyond its share once, not for every
// reset after it.
#include "ostrane/transport/reset_budget.h"

#include <gtest/gtest.h>

namespace ostrane::transport {
namespace {

TEST(ResetBudgetTest, ATimeBehindTheLastRefillRefillsNothing) {
  constexpr uint32_t start = 10'000;
  for (const uint32_t behind : {uint32_t{1}, uint32_t{500}, start + 1}) {
    SCOPED_TRACE("a clock read " + std::to_string(behind) + " ms before the last refill");
    ResetPool pool(start);
    for (uint32_t i = 0; i < reset_pool; ++i) ASSERT_TRUE(pool.take(start)) << i;
    ASSERT_FALSE(pool.take(start));
    // A thread that read the clock before another took the pool's lock.
    EXPECT_FALSE(pool.take(start - behind));
    EXPECT_FALSE(pool.take(start));
    // Time going on refills it at its rate.
    EXPECT_TRUE(pool.take(start + 1));
  }
}

TEST(ResetBudgetTest, AConnectionsShareNeedsNothingOfThePool) {
  constexpr uint32_t now = 5'000;
  ResetPool pool(now);
  while (pool.take(now)) {
  }
  ResetBudget budget(pool, now);
  for (uint32_t i = 0; i < reset_share; ++i) EXPECT_TRUE(budget.take(now)) << i;
  EXPECT_FALSE(budget.take(now));
  // Its refill comes back to it at its own rate, behind it too.
  EXPECT_FALSE(budget.take(now - 100));
  EXPECT_TRUE(budget.take(now + 1000 / resets_per_second + 1));
}

TEST(ResetBudgetTest, ABurstBeyondTheShareIsPaidOnceNotByTheResetsAfterIt) {
  uint32_t now = 9'000;
  ResetPool pool(now);
  ResetBudget budget(pool, now);
  constexpr uint32_t burst = reset_share + 10;
  for (uint32_t i = 0; i < burst; ++i) ASSERT_TRUE(budget.take(now)) << i;
  // Others take the rest of the pool, and keep it empty.
  uint32_t rest = 0;
  while (pool.take(now)) ++rest;
  EXPECT_EQ(rest, reset_pool - 10);
  // Resets at just under the refill's pace from then on need nothing of it.
  for (uint32_t i = 0; i < resets_per_second; ++i) {
    now += 1000 / (resets_per_second - 20) + 1;
    while (pool.take(now)) {
    }
    ASSERT_TRUE(budget.take(now)) << i;
  }
}

}  // namespace
}  // namespace ostrane::transport
