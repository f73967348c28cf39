// Internal to the graph reader: splitting the open-time builders (reverse
// adjacency, main component) over a few short-lived threads, so that a file
// without those sections opens in a fraction of the single-thread time.
// The threads exist only inside one call; nothing outlives it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "common/process.h"

namespace velmora_routing::graph_detail {

// Below this many items per thread a split costs more than it saves.
inline constexpr uint64_t min_items_per_builder_thread = 1u << 16;
inline constexpr unsigned max_builder_threads = 8;

// Threads for a builder over `items` (nodes or edges): the CPUs this process
// may run on, at most max_builder_threads, and one per
// min_items_per_builder_thread items, at least one.
inline unsigned builder_threads(uint64_t items) {
  const unsigned cpus = common::process::usable_cpu_count();
  const uint64_t by_size = std::max<uint64_t>(1, items / min_items_per_builder_thread);
  return unsigned(std::min<uint64_t>({cpus, max_builder_threads, by_size}));
}

// Start of chunk `i` of `chunks` nearly equal chunks of [0, count).
inline uint64_t chunk_begin(uint64_t count, unsigned chunks, unsigned i) {
  return count * i / chunks;
}

// Runs fn(begin, end, chunk) for `chunks` nearly equal chunks of [0, count),
// chunk 0 on the calling thread and the others on threads of their own (a
// chunk whose thread cannot be started runs on the calling thread). Returns
// when every chunk has finished.
template <class Fn>
void for_each_chunk(uint64_t count, unsigned chunks, Fn&& fn) {
  chunks = std::max(1u, chunks);
  std::vector<std::thread> threads;
  threads.reserve(chunks - 1);
  for (unsigned i = 1; i < chunks; ++i) {
    const uint64_t begin = chunk_begin(count, chunks, i);
    const uint64_t end = chunk_begin(count, chunks, i + 1);
    try {
      threads.emplace_back([&fn, begin, end, i] { fn(begin, end, i); });
    } catch (const std::system_error&) {
      fn(begin, end, i);
    }
  }
  fn(uint64_t(0), chunk_begin(count, chunks, 1), 0u);
  for (std::thread& t : threads) t.join();
}

}  // namespace velmora_routing::graph_detail
