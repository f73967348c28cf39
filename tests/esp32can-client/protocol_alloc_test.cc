// What a decode may allocate: a list count never allocates more than the
// bytes that follow it can fill. This executable replaces the global
// operator new to see every allocation made while a decode runs.
#include "esp32can-client/protocol.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "record_test_support.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> largest{0};

void* allocate(size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace esp32can_client {
namespace {

using test_support::decode_bytes;
using test_support::Decoded;
using test_support::splice;
using testing::Bytes;
using testing::encode;

struct Watch {
  uint64_t count;
  uint64_t largest;
};

template <class F>
Watch watch_allocations(F&& f) {
  allocations = 0;
  largest = 0;
  watching = true;
  f();
  watching = false;
  return {allocations.load(), largest.load()};
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Counts the decoder cannot meet fail with end of input before allocating
// for them: neither the allocations nor the peak resident size grow.
TEST(RecordAllocationTest, ImpossibleListCountsAllocateNothing) {
  const Bytes two_pow_62 = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40};
  const Bytes u64_max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  const Bytes slow = encode(UdpVehicleSlow{});  // lists empty: counts at 0 and 1
  ThermalSnapshot thermal_record;
  const size_t thermal_list_at = test_support::field_offset(thermal_record, "thermal_list");
  const Bytes thermal = encode(thermal_record);
  const long rss_before = peak_rss_kib();
  struct Case {
    std::string name;
    Bytes bytes;
    bool thermal;
  };
  const Case cases[] = {
      {"cell_readings 2^62", splice(slow, 0, 1, two_pow_62), false},
      {"cell_capacities 2^62", splice(slow, 1, 1, two_pow_62), false},
      {"cell_readings u64 max", splice(slow, 0, 1, u64_max), false},
      {"cell_readings 2^28", splice(slow, 0, 1, {0x80, 0x80, 0x80, 0x80, 0x01}), false},
      {"thermal_list 2^30", splice(thermal, thermal_list_at, 1, {0x80, 0x80, 0x80, 0x80, 0x04}), true},
      {"thermal_list 2^62", splice(thermal, thermal_list_at, 1, two_pow_62), true},
  };
  for (const Case& c : cases) {
    std::optional<CodecFailure> failure;
    const Watch w = watch_allocations([&] {
      failure = c.thermal ? decode_bytes<ThermalSnapshot>(c.bytes).failure : decode_bytes<UdpVehicleSlow>(c.bytes).failure;
    });
    EXPECT_EQ(failure, CodecFailure::end_of_input) << c.name;
    EXPECT_EQ(w.count, 0u) << c.name;
  }
  EXPECT_LT(peak_rss_kib() - rss_before, 1024) << "peak RSS grew";
}

// A count the bytes could just meet allocates at most one list element per
// byte received (two bytes of storage for a u16), even when the record then
// fails.
TEST(RecordAllocationTest, ListStorageIsBoundedByTheInput) {
  for (size_t n : {10u, 1000u, 16384u}) {
    Bytes bytes;
    testing::put_varint(bytes, n);
    bytes.resize(bytes.size() + n, 0);  // n zero elements, then nothing: the second list is missing
    const Watch w = watch_allocations([&] {
      EXPECT_EQ(decode_bytes<UdpVehicleSlow>(bytes).failure, CodecFailure::end_of_input) << n;
    });
    EXPECT_LE(w.largest, 2 * bytes.size()) << n;
  }
}

// The fast and energy records allocate nothing; the slow record allocates
// its two lists.
TEST(RecordAllocationTest, OnlyListsAllocate) {
  UdpVehicleFast fast;
  testing::fill_pattern(fast, 1);
  UdpVehicleSlow slow;
  testing::fill_pattern(slow, 1);
  EnergySnapshot energy;
  testing::fill_pattern(energy, 1);
  const Bytes f = encode(fast), s = encode(slow), e = encode(energy);
  bool ok = false;
  auto decode_fast = [&] { ReadCursor c(f); ok = UdpVehicleFast::decode(c).ok(); };
  auto decode_slow = [&] { ReadCursor c(s); ok = UdpVehicleSlow::decode(c).ok(); };
  auto decode_energy = [&] { ReadCursor c(e); ok = EnergySnapshot::decode(c).ok(); };
  EXPECT_EQ(watch_allocations(decode_fast).count, 0u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(watch_allocations(decode_slow).count, 2u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(watch_allocations(decode_energy).count, 0u);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace esp32can_client
