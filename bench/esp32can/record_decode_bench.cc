// Decodes, straight from one buffer, an "ESPT" datagram as the bridge sends
// it: the fast record, the slow record with two 96-entry cell lists, and
// the energy record behind them. Prints the time per datagram (p50, p99 and
// mean over rounds of 2,000 datagrams; target under 5 µs) and the
// allocations per datagram (expected: the two cell lists, nothing else).
//
// Usage: record_decode_bench [rounds]   (default 500)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bench/support/percentiles.h"
#include "esp32can-client/protocol.h"
#include "esp32can-client/testing/record_writer.h"

namespace {

std::atomic<uint64_t> allocation_count{0};

void* allocate(size_t size) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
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

namespace {

using namespace esp32can_client;
using Clock = std::chrono::steady_clock;

constexpr int datagrams_per_round = 2000;

// Keeps the optimiser from dropping the decodes.
volatile uint64_t sink;

std::vector<uint8_t> espt_datagram() {
  UdpVehicleFast fast;
  testing::fill_pattern(fast, 1);
  UdpVehicleSlow slow;
  testing::fill_pattern(slow, 2);  // 96 entries in each cell list
  EnergySnapshot energy;
  testing::fill_pattern(energy, 3);
  std::vector<uint8_t> d = testing::start_datagram("ESPT");
  testing::encode_to(d, fast);
  testing::encode_to(d, slow);
  testing::encode_to(d, energy);
  return d;
}

// One datagram as the ingest reads it: the tag, then the records in order.
bool decode_espt(const std::vector<uint8_t>& d) {
  if (d.size() < 4 || std::memcmp(d.data(), "ESPT", 4) != 0) return false;
  ReadCursor cursor(std::span<const uint8_t>(d).subspan(4));
  auto fast = UdpVehicleFast::decode(cursor);
  if (!fast.ok()) return false;
  auto slow = UdpVehicleSlow::decode(cursor);
  if (!slow.ok()) return false;
  auto energy = EnergySnapshot::decode(cursor);
  if (!energy.ok()) return false;
  sink = sink + fast->fast_counter_1 + slow->cell_readings.back() + uint64_t(energy->usable_kwh);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const std::vector<uint8_t> datagram = espt_datagram();
  for (int i = 0; i < 20'000; ++i) {  // warm-up
    if (!decode_espt(datagram)) {
      std::fprintf(stderr, "datagram does not decode\n");
      return 1;
    }
  }

  std::vector<double> ns_per_datagram;
  ns_per_datagram.reserve(rounds);
  const uint64_t allocations_before = allocation_count.load();
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < datagrams_per_round; ++i) decode_espt(datagram);
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    ns_per_datagram.push_back(elapsed / datagrams_per_round);
  }
  const uint64_t allocations = allocation_count.load() - allocations_before;
  const double total = double(rounds) * datagrams_per_round;

  double mean = 0;
  for (double v : ns_per_datagram) mean += v;
  mean /= double(ns_per_datagram.size());
  const ostrane_bench::Percentiles ns = ostrane_bench::percentiles(ns_per_datagram);

  std::printf("ESPT datagram: %zu bytes (fast + slow with 96-entry lists + energy record)\n", datagram.size());
  std::printf("decoded %.0f datagrams in %d rounds of %d\n", total, rounds, datagrams_per_round);
  std::printf("time per datagram: p50 %.3f us, p99 %.3f us, mean %.3f us (target < 5 us)\n", ns.p50 / 1000,
              ns.p99 / 1000, mean / 1000);
  std::printf("allocations per datagram: %.2f (the two cell lists)\n", double(allocations) / total);
  return 0;
}
