// A 4-ary min-heap for route searches.
//
// The searches push a new entry whenever a label improves and skip outdated
// entries when they come out (no decrease-key), so every entry taken counts
// as a step, exactly as the step budgets define it. A 4-ary layout halves the
// depth of a binary heap and keeps the children of one entry in one or two
// cache lines, which is what dominates on graphs of millions of nodes.
//
// `Less` orders entries; the smallest comes out first. Entries with equal
// order come out in no defined order unless `Less` breaks the tie.
// Not thread-safe; a heap lives in one search workspace at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace velmora_routing {

template <class Entry, class Less = std::less<Entry>>
class MinHeap {
 public:
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // REQUIRES: !empty().
  const Entry& top() const { return items_.front(); }
  // Forgets every entry but keeps the storage for the next search.
  void clear() { items_.clear(); }

  void push(const Entry& entry) {
    size_t i = items_.size();
    items_.push_back(entry);
    while (i > 0) {
      const size_t parent = (i - 1) / arity;
      if (!less_(entry, items_[parent])) break;
      items_[i] = items_[parent];
      i = parent;
    }
    items_[i] = entry;
  }

  // Removes and returns the smallest entry. REQUIRES: !empty().
  Entry pop() {
    Entry result = items_.front();
    Entry last = items_.back();
    items_.pop_back();
    const size_t n = items_.size();
    if (n == 0) return result;
    size_t i = 0;
    for (;;) {
      const size_t first_child = i * arity + 1;
      if (first_child >= n) break;
      const size_t end_child = first_child + arity < n ? first_child + arity : n;
      size_t best = first_child;
      for (size_t c = first_child + 1; c < end_child; ++c) {
        if (less_(items_[c], items_[best])) best = c;
      }
      if (!less_(items_[best], last)) break;
      items_[i] = items_[best];
      i = best;
    }
    items_[i] = last;
    return result;
  }

 private:
  static constexpr size_t arity = 4;
  std::vector<Entry> items_;
  [[no_unique_address]] Less less_;
};

// A min-heap ordered by a double key alone, with keys and payloads in
// separate arrays: a sift-down reads only keys, and the eight children of an
// entry share one cache line of keys, which matters once the heap outgrows
// the caches. Equal keys come out in no defined order.
template <class Payload>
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

  void push(double key, const Payload& payload) {
    size_t i = keys_.size();
    keys_.push_back(key);
    payloads_.push_back(payload);
    while (i > 0) {
      const size_t parent = (i - 1) / arity;
      if (!(key < keys_[parent])) break;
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
      const size_t end_child = first_child + arity < n ? first_child + arity : n;
      size_t best = first_child;
      for (size_t c = first_child + 1; c < end_child; ++c) {
        if (keys_[c] < keys_[best]) best = c;
      }
      if (!(keys_[best] < last_key)) break;
      keys_[i] = keys_[best];
      payloads_[i] = payloads_[best];
      i = best;
    }
    keys_[i] = last_key;
    payloads_[i] = last;
    return result;
  }

 private:
  static constexpr size_t arity = 8;
  std::vector<double> keys_;
  std::vector<Payload> payloads_;
};

}  // namespace velmora_routing
