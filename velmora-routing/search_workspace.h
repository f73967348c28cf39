// Reusable scratch memory of route searches.
//
// A search needs a best cost, a parent and a closed mark per node (or per
// turn-aware state). Clearing arrays of the graph's size for every query
// would make a short query on a large graph cost as much as a long one, so
// each label carries a generation stamp instead: a label belongs to the
// current search only when its stamp is at least the search's generation,
// and starting a search only bumps the generation. Arrays grow to the
// largest graph they have served and are never shrunk in place.
//
// Label arrays live in fresh anonymous memory (ZeroPageArray): the kernel
// backs a page only when a search first writes it, and an untouched page
// reads as zeros, which is an unreached label. So the first search on a
// large graph pays for the labels it touches, not for filling arrays of the
// graph's size.
//
// Workspaces come from the pool of search_workspace_pool.h. A workspace is
// used by one search at a time and never across a suspension point.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "velmora-routing/constants.h"
#include "velmora-routing/search_workspace_pool.h"

namespace velmora_routing {

// A fixed-size array of trivially copyable records in anonymous memory that
// reads as zeros until written; pages are backed on first write. Replacing
// it drops the contents (the new array reads as zeros again). Move-only.
template <class T>
class ZeroPageArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  ZeroPageArray() = default;
  ZeroPageArray(ZeroPageArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ZeroPageArray& operator=(ZeroPageArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~ZeroPageArray() { release(); }

  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Replaces the array by `count` zeroed records. Throws std::bad_alloc
  // when the memory cannot be mapped.
  void assign_zeroed(size_t count) {
    release();
    if (count == 0) return;
    void* p = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Large arrays in huge pages where the kernel offers them on request:
    // a search touching labels all over a big graph takes one fault per
    // 2 MB instead of one per 4 KB. Only a hint; failure changes nothing.
    if (count * sizeof(T) >= huge_page_bytes) (void)::madvise(p, count * sizeof(T), MADV_HUGEPAGE);
    data_ = static_cast<T*>(p);
    size_ = count;
  }

 private:
  void release() {
    if (data_ != nullptr) ::munmap(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

  static constexpr size_t huge_page_bytes = size_t(2) << 20;

  T* data_ = nullptr;
  size_t size_ = 0;
};

// The per-index record of LabelArray. With `WithBound` it also keeps the
// lower bound of the index's node, computed once per search, so that a node
// pushed again does not pay for the bound again.
template <size_t Ways, bool WithBound>
struct Label {
  double cost[Ways];
  uint32_t parent[Ways];
  uint32_t stamp[Ways];
};
template <size_t Ways>
struct Label<Ways, true> {
  double cost[Ways];
  double bound[Ways];
  uint32_t parent[Ways];
  uint32_t stamp[Ways];
};

// Labels of `Ways` search directions per index (2 for the bidirectional
// search, 1 otherwise). A label is unreached (cost `unreached_cost`, no
// parent, open) until the current search reaches it.
template <size_t Ways, bool WithBound = false>
class LabelArray {
 public:
  // Starts a new search over indices [0, count). O(1) except when the array
  // grows or, once in 2^31 searches, when the stamps wrap; then the array is
  // replaced by fresh zero pages (all stamps 0).
  void begin(size_t count) {
    if (labels_.size() < count || generation_ >= max_generation) {
      labels_.assign_zeroed(std::max(count, labels_.size()));
      generation_ = 0;
    }
    generation_ += 2;
  }

  bool reached(size_t way, uint32_t i) const { return labels_[i].stamp[way] >= generation_; }
  bool closed(size_t way, uint32_t i) const { return labels_[i].stamp[way] == generation_ + 1; }
  double cost(size_t way, uint32_t i) const {
    return reached(way, i) ? labels_[i].cost[way] : unreached_cost;
  }
  // The parent recorded last; invalid_node when none.
  uint32_t parent(size_t way, uint32_t i) const {
    return reached(way, i) ? labels_[i].parent[way] : invalid_node;
  }
  // The bound given when the label was first reached. REQUIRES: reached.
  double bound(size_t way, uint32_t i) const
    requires WithBound
  {
    return labels_[i].bound[way];
  }

  // The bound slot of a way that has not reached the label is free until it
  // does; a search may keep one value of its own there (the bidirectional
  // search keeps what the other way's bound will need). REQUIRES:
  // !reached(way, i) for both, and for scratch() a set_scratch() since.
  double scratch(size_t way, uint32_t i) const
    requires WithBound
  {
    return labels_[i].bound[way];
  }
  void set_scratch(size_t way, uint32_t i, double value)
    requires WithBound
  {
    labels_[i].bound[way] = value;
  }

  // Records a cost and parent; a closed label stays closed.
  void set(size_t way, uint32_t i, double cost, uint32_t parent) {
    Entry& l = labels_[i];
    l.cost[way] = cost;
    l.parent[way] = parent;
    if (l.stamp[way] < generation_) l.stamp[way] = generation_;
  }
  // Reaches an unreached label. REQUIRES: !reached(way, i).
  void reach(size_t way, uint32_t i, double cost, uint32_t parent, double bound)
    requires WithBound
  {
    Entry& l = labels_[i];
    l.cost[way] = cost;
    l.bound[way] = bound;
    l.parent[way] = parent;
    l.stamp[way] = generation_;
  }
  // REQUIRES: reached(way, i).
  void close(size_t way, uint32_t i) { labels_[i].stamp[way] = generation_ + 1; }

  // Starts loading the label of `i` into the cache.
  void prefetch(uint32_t i) const { __builtin_prefetch(&labels_[i], 1); }

  // The array's mapped size (the resident part is what searches touched).
  size_t memory_bytes() const { return labels_.size() * sizeof(Entry); }

 private:
  // Stamp < generation_: not part of this search; == generation_: reached;
  // == generation_ + 1: reached and closed.
  using Entry = Label<Ways, WithBound>;
  static constexpr uint32_t max_generation = UINT32_MAX - 4;

  ZeroPageArray<Entry> labels_;
  uint32_t generation_ = 0;
};

// One value per index for the current search only, stamped as the labels
// are: a value belongs to the search when its stamp is the search's
// generation, so starting a search costs O(1). The turn-aware searches keep
// the lower bound of each node here, which every state of the node shares.
class StampedValues {
 public:
  // Starts a new search over indices [0, count).
  void begin(size_t count) {
    if (entries_.size() < count || generation_ >= max_generation) {
      entries_.assign_zeroed(std::max(count, entries_.size()));
      generation_ = 0;
    }
    ++generation_;
  }
  bool has(uint32_t i) const { return entries_[i].stamp == generation_; }
  // REQUIRES: has(i).
  double value(uint32_t i) const { return entries_[i].value; }
  void put(uint32_t i, double value) { entries_[i] = {value, generation_}; }

  size_t memory_bytes() const { return entries_.size() * sizeof(Entry); }

 private:
  struct Entry {
    double value;
    uint32_t stamp;  // 0 (a fresh page) is never a search's generation
  };
  static constexpr uint32_t max_generation = UINT32_MAX - 1;

  ZeroPageArray<Entry> entries_;
  uint32_t generation_ = 0;
};

}  // namespace velmora_routing
