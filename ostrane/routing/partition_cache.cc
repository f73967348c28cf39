/*
 * Keeps a list in recency order and a hash map from path to list position in step: hits move to
 * the front, and a full cache drops the back before it inserts.
 */
#include "ostrane/routing/partition_cache.h"

#include <cassert>

namespace ostrane::routing {

GraphHandle PartitionCache::get(const std::string& path) {
  auto it = index_.find(path);
  if (it == index_.end()) return nullptr;
  // Splicing relinks the node without moving it, so the iterator held in index_ stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

GraphHandle PartitionCache::insert(std::string path, GraphHandle graph) {
  assert(!contains(path));
  GraphHandle evicted;
  if (capacity_ == 0) return graph;
  if (index_.size() >= capacity_) {
    evicted = std::move(entries_.back().second);
    // The key is read from the last entry, so this must come before pop_back.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(std::move(path), std::move(graph));
  index_.emplace(entries_.front().first, entries_.begin());
  return evicted;
}

}  // namespace ostrane::routing
