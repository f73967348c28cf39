// The graph manager's cache of partition graphs: a least-recently-used map
// from graph file path to a shared mapped graph, of fixed capacity.
//
// Paths are compared as texts, so two spellings of one file take two
// entries. get() promotes a hit to most recently used; contains() looks
// without promoting. An entry that leaves the cache is handed back to the
// caller, so the graph is released (unmapped) outside the caller's lock and
// only when its last holder lets go.
//
// Thread safety: none; the graph manager guards its cache with a mutex.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora-routing/graph.h"

namespace ostrane::routing {

using GraphHandle = std::shared_ptr<const velmora_routing::MappedGraph>;

class PartitionCache {
 public:
  explicit PartitionCache(size_t capacity) : capacity_(capacity) {}
  PartitionCache(const PartitionCache&) = delete;
  PartitionCache& operator=(const PartitionCache&) = delete;

  // The cached graph of `path` (promoted to most recently used), or null.
  GraphHandle get(const std::string& path);
  // Whether `path` is cached; the recency order does not change.
  bool contains(const std::string& path) const { return index_.count(path) != 0; }
  // Adds `path` as the most recently used entry. REQUIRES: !contains(path).
  // Returns the least recently used entry's graph when the cache was full
  // (it has left the cache), else null.
  GraphHandle insert(std::string path, GraphHandle graph);

  // Empties the cache and hands its graphs to the caller (to release
  // outside its lock).
  std::vector<GraphHandle> take_all() {
    std::vector<GraphHandle> graphs;
    for (Entry& e : entries_) graphs.push_back(std::move(e.second));
    entries_.clear();
    index_.clear();
    return graphs;
  }

  size_t size() const { return index_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<std::string, GraphHandle>;

  const size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace ostrane::routing
