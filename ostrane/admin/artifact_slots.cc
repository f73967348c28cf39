/*
 * Admits a graph record only while the store has room for it, counting uploads still under way
 * beside the records already stored. check_room works out the record count and memory as they
 * would stand once those uploads are written. hold runs that check and then enters the record in
 * held_, where later checks see it until the returned Held is destroyed.
 */
#include "ostrane/admin/artifact_slots.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace ostrane::admin {

// Leaves `other` with a null slots_, so its destructor does nothing and the entry is erased once.
ArtifactSlots::Held::Held(Held&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), slot_(other.slot_) {}

ArtifactSlots::Held::~Held() {
  if (slots_ == nullptr) return;
  std::lock_guard lock(slots_->mu_);
  slots_->held_.erase(slot_);
}

common::Result<void> ArtifactSlots::check_room(const ArtifactStore& store, const GraphArtifactMeta& record) const {
  size_t records = 0, memory = 0;
  bool replaces = false;
  std::set<std::string_view> ids;
  for (const GraphArtifactMeta& meta : store.artifacts) {
    ids.insert(meta.artifact_id);
    if (meta.artifact_id == record.artifact_id) {
      replaces = true;  // every record of the id goes (upsert_artifact)
      continue;
    }
    ++records;
    memory += artifact_record_memory_bytes(meta);
  }
  records += 1;
  memory += artifact_record_memory_bytes(record);
  {
    // Each new id that others hold a slot for takes one record, its
    // largest; an id the store holds already replaces its record.
    std::lock_guard lock(mu_);
    std::map<std::string_view, size_t> others;
    for (const auto& [id, bytes] : held_) {
      if (id == record.artifact_id || ids.contains(id)) continue;
      // Two slots for one new id, of 600 and 900 bytes, count as one record of 900.
      size_t& largest = others[id];
      largest = std::max(largest, bytes);
    }
    records += others.size();
    for (const auto& [id, bytes] : others) memory += bytes;
  }
  // A replacement adds no record of its own, so the count limit is not applied to it; the memory
  // bound below still is.
  if (!replaces && records > limits::max_graph_artifacts) {
    return common::Error(fmt::format("Artifact store full: at most {} artifacts allowed", limits::max_graph_artifacts));
  }
  if (memory > max_artifact_store_memory_bytes) {
    return common::Error(
        fmt::format("Artifact store full: its records would take more than {} bytes", max_artifact_store_memory_bytes));
  }
  return common::Ok{};
}

common::Result<ArtifactSlots::Held> ArtifactSlots::hold(const ArtifactStore& store, const GraphArtifactMeta& record) {
  // check_room locks and releases mu_ itself, and a std::mutex must not be locked twice by one
  // thread, so the lock here comes after. The caller's store lock keeps another hold from slipping
  // in between.
  if (common::Result<void> room = check_room(store, record); !room) return std::move(room).error();
  std::lock_guard lock(mu_);
  return Held(this, held_.emplace(record.artifact_id, artifact_record_memory_bytes(record)));
}

}  // namespace ostrane::admin
