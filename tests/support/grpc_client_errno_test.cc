// A process that includes grpc_client_errno.h has had absl read the CPU's
// frequency before main, so a later ask (a contended lock between a grpc
// client's connect() and its look at errno) leaves errno as it was. Without
// it, on a machine without /sys/devices/system/cpu/cpu0/tsc_freq_khz, the
// first ask here leaves ENOENT.
#include "tests/support/grpc_client_errno.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(GrpcClientErrno, AbslAsksForTheFrequencyBeforeAnyConnect) {
  ASSERT_TRUE(ostrane_test::cpu_frequency_settled);
  errno = EINPROGRESS;
  (void)absl::base_internal::CycleClock::Frequency();
  EXPECT_EQ(errno, EINPROGRESS) << "errno now " << errno;
}

}  // namespace
