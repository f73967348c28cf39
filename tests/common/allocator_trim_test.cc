// The allocator trimmer gives freed memory back to the kernel on its own,
// which glibc does not do for free space below a block still in use.
#include "common/allocator_trim.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common::allocator_trim {
namespace {

TEST(AllocatorTrimTest, FreedSmallBlocksGoBackWithinSeconds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers replace glibc's allocator and keep freed blocks in
  // quarantine of their own: there is nothing of glibc's to trim.
  GTEST_SKIP() << "the sanitizer's allocator replaces the one this trims";
#endif
  start();  // as in main: before the burst
  constexpr size_t block_bytes = 256;
  constexpr size_t blocks = 400'000;  // about 110 MB with the allocator's headers
  std::vector<std::unique_ptr<char[]>> held;
  held.reserve(blocks);
  for (size_t i = 0; i < blocks; ++i) {
    held.emplace_back(new char[block_bytes]);
    held.back()[0] = static_cast<char>(i);  // touched, so resident
  }
  // A block above them keeps the heap's top in use: glibc alone gives back
  // only free space at the top.
  auto pin = std::make_unique<char[]>(block_bytes);
  const size_t full = anonymous_resident_bytes();
  ASSERT_GT(full, size_t{80} << 20);
  held.clear();

  size_t now = full;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((now = anonymous_resident_bytes()) > full - (size_t{64} << 20) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(now, full - (size_t{64} << 20)) << "full " << (full >> 20) << " MiB, now " << (now >> 20) << " MiB";
}

}  // namespace
}  // namespace common::allocator_trim
