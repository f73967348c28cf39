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
// Workspaces come from the pool of search_workspace_pool.h. A workspace is
// used by one search at a time and never across a suspension point.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "velmora-routing/constants.h"
#include "velmora-routing/search_workspace_pool.h"

namespace velmora_routing {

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
  // grows or, once in 2^31 searches, when the stamps wrap.
  void begin(size_t count) {
    if (labels_.size() < count) labels_.resize(count);
    if (generation_ >= max_generation) {
      for (Entry& l : labels_) {
        for (size_t w = 0; w < Ways; ++w) l.stamp[w] = 0;
      }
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

  size_t memory_bytes() const { return labels_.capacity() * sizeof(Entry); }

 private:
  // Stamp < generation_: not part of this search; == generation_: reached;
  // == generation_ + 1: reached and closed.
  using Entry = Label<Ways, WithBound>;
  static constexpr uint32_t max_generation = UINT32_MAX - 4;

  std::vector<Entry> labels_;
  uint32_t generation_ = 0;
};

}  // namespace velmora_routing
