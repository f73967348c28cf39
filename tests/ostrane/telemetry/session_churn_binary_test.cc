// Sessions deleted and their ids taken again in the same second, stopped
// and relabelled, while every other durable writer is busy, through the
// real server killed with SIGKILL a few times: no acknowledged session,
// label or delete is lost. The long run of the same is
// bench/telemetry/session_churn_soak.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/grpc_test_support.h"
#include "tests/support/session_churn.h"

namespace ostrane {
namespace {

TEST(SessionChurnBinaryTest, KillsLoseNoAcknowledgedSession) {
  testing::SessionChurn churn(20261218);
  ASSERT_TRUE(churn.ready());
  for (int cycle = 0; cycle < 4; ++cycle) {
    ASSERT_TRUE(churn.cycle(std::chrono::milliseconds(700 + 300 * cycle))) << "cycle " << cycle;
  }
  const testing::ChurnFigures& f = churn.figures();
  for (const std::string& fault : f.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(f.lost, 0);
  // The runs did what they are for.
  EXPECT_GT(f.stops_acknowledged, 0);
  EXPECT_GT(f.deletes_acknowledged, 0);
  EXPECT_GT(f.same_second_reuses, 0) << "no start took the id just deleted";
  EXPECT_GT(f.other_writes, 0);
}

}  // namespace
}  // namespace ostrane
