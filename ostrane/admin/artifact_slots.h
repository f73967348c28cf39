// Room in the graph artifact store for the uploads and registrations under
// way. The store's records are never removed, so it has a record limit
// (limits::max_graph_artifacts) and the memory bound of its reader
// (artifact_store.h); an upload or registration is refused before its file
// is written when the store has no room for its record. Between that check
// and its store write the record holds a slot here, so that two of them
// never both take the last one and then one fails after its file was
// written.
//
// Thread safety: every member may be called from any thread; the slots
// have their own mutex. check_room and hold must see the store as it is:
// call them with AdminManager's store lock held. Ownership: a Held slot
// points at its ArtifactSlots, which must outlive it.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "common/error.h"
#include "ostrane/admin/artifact_store.h"

namespace ostrane::admin {

class ArtifactSlots {
 public:
  // A slot held for one record; given back when destroyed.
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class ArtifactSlots;
    Held(ArtifactSlots* slots, std::multimap<std::string, size_t>::iterator slot) : slots_(slots), slot_(slot) {}
    ArtifactSlots* slots_;
    std::multimap<std::string, size_t>::iterator slot_;
  };

  // The refusal when `store`, with `record` added in place of any record of
  // its id and the slots others hold, would pass the record limit
  // ("Artifact store full: at most 4000 artifacts allowed") or its
  // reader's memory bound ("Artifact store full: its records would take
  // more than N bytes").
  common::Result<void> check_room(const ArtifactStore& store, const GraphArtifactMeta& record) const;
  // check_room, then a slot held for `record`.
  common::Result<Held> hold(const ArtifactStore& store, const GraphArtifactMeta& record);

 private:
  mutable std::mutex mu_;
  std::multimap<std::string, size_t> held_;  // guarded by mu_; a record's id and memory per slot
};

}  // namespace ostrane::admin
