// The priority queue of the route searches.
//
// The searches push a new entry whenever a label improves and skip outdated
// entries when they come out (no decrease-key), so every entry taken counts
// as a step, exactly as the step budgets define it.
// Not thread-safe; a heap lives in one search workspace at a time.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora_routing {

// Never breaks a tie: equal keys come out in no defined order.
struct NoTieBreak {
  template <class Payload>
  bool operator()(const Payload&, const Payload&) const { return false; }
};

// A min-heap ordered by a double key, with keys and payloads in separate
// arrays: a sift-down reads only keys (and payloads only on equal keys),
// and the eight children of an entry share one cache line of keys, which
// matters once the heap outgrows the caches. Among equal keys, a payload
// for which `TieBreak(a, b)` holds comes out before b.
template <class Payload, class TieBreak = NoTieBreak>
class KeyedMinHeap {
 public:
  struct Item {
    double key;
    Payload payload;
  };

  bool empty() const { return keys_.empty(); }
  size_t size() const { return keys_.size(); }
  // REQUIRES: !empty().
  double top_key() const { return keys_.front(); }
  const Payload& top() const { return payloads_.front(); }
  void clear() {
    keys_.clear();
    payloads_.clear();
  }
  size_t memory_bytes() const {
    return keys_.capacity() * sizeof(double) + payloads_.capacity() * sizeof(Payload);
  }

  void push(double key, const Payload& payload) {
    size_t i = keys_.size();
    keys_.push_back(key);
    payloads_.push_back(payload);
    while (i > 0) {
      const size_t parent = (i - 1) / arity;
      if (!before(key, payload, parent)) break;
      keys_[i] = keys_[parent];
      payloads_[i] = payloads_[parent];
      i = parent;
    }
    keys_[i] = key;
    payloads_[i] = payload;
  }

  // Removes and returns the smallest entry. REQUIRES: !empty().
  Item pop() {
    Item result{keys_.front(), payloads_.front()};
    const double last_key = keys_.back();
    const Payload last = payloads_.back();
    keys_.pop_back();
    payloads_.pop_back();
    const size_t n = keys_.size();
    if (n == 0) return result;
    size_t i = 0;
    for (;;) {
      const size_t first_child = i * arity + 1;
      if (first_child >= n) break;
      const size_t best = first_child + arity <= n ? best_of_full(first_child)
                                                   : best_of(first_child, n);
      if (!before(keys_[best], payloads_[best], last_key, last)) break;
      keys_[i] = keys_[best];
      payloads_[i] = payloads_[best];
      i = best;
    }
    keys_[i] = last_key;
    payloads_[i] = last;
    return result;
  }

 private:
  // The first of the children [first, end) that comes out before its
  // siblings.
  size_t best_of(size_t first, size_t end) const {
    size_t best = first;
    for (size_t c = first + 1; c < end; ++c) {
      if (before(keys_[c], payloads_[c], best)) best = c;
    }
    return best;
  }
  // The same for a full set of children. Without a tie-break, the loop has a
  // fixed trip count and keeps the best key in a register, so the compiler
  // unrolls it into conditional moves; the first of equal keys still wins.
  size_t best_of_full(size_t first) const {
    if constexpr (std::is_same_v<TieBreak, NoTieBreak>) {
      const double* keys = keys_.data() + first;
      size_t best = 0;
      double best_key = keys[0];
      for (size_t c = 1; c < arity; ++c) {
        const bool smaller = keys[c] < best_key;
        best = smaller ? c : best;
        best_key = smaller ? keys[c] : best_key;
      }
      return first + best;
    } else {
      return best_of(first, first + arity);
    }
  }

  // Whether (key, payload) comes out before entry i, or before (key2, p2).
  bool before(double key, const Payload& payload, size_t i) const {
    return before(key, payload, keys_[i], payloads_[i]);
  }
  bool before(double key, const Payload& payload, double key2, const Payload& payload2) const {
    if constexpr (std::is_same_v<TieBreak, NoTieBreak>) {
      return key < key2;
    } else {
      if (key != key2) return key < key2;
      return tie_break_(payload, payload2);
    }
  }

  static constexpr size_t arity = 8;
  [[no_unique_address]] TieBreak tie_break_;
  std::vector<double> keys_;
  std::vector<Payload> payloads_;
};

}  // namespace velmora_routing
