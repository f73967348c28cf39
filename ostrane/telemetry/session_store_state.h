// The session store's state (session_store.h) and the pruning pass over it:
// the index in stop order, what recovery, deletes and prunes under way mark
// in it, the storage total of the directory, the choice of the oldest
// sessions beyond the session limit or the storage budget, and the removal
// of their files once the index without them is on disk.
//
// Surprises: a prune only chooses. It drops the chosen entries from the
// index and notes their files, which stay on disk until an index write
// that no longer names them has succeeded (remove_pruned_files): a kill or
// a failed write in between leaves every session the index on disk names
// with its file (a kill after the write leaves files no index names, which
// the next start takes as unindexed session files).
// The pass measures the directory once, counts as gone the files it chose
// and those still waiting for their write, and stops once the rest is
// within the threshold. It never takes the entry just added nor one whose
// delete is under way, and prunes nothing by bytes while the index was
// left unread at open, when the directory may hold sessions the state does
// not name.
//
// Thread safety: none of its own; the store's lock guards the state
// (REQUIRES on each member). Ownership: the state owns its entries'
// pointers, shared with copies the index writer holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

inline constexpr int64_t telemetry_storage_budget_bytes = 193'273'528'320;   // 180 GiB
inline constexpr int64_t telemetry_prune_threshold_bytes = 173'946'175'488;  // 162 GiB

// The store's state. REQUIRES for every member: the store's write lock held
// (or, for reads, its read lock).
struct SessionStoreState {
  std::string dir;
  SessionIndex sessions;       // stop order, oldest first
  std::vector<std::string> orphan_ids;  // found by open, taken by begin_recovery
  uint64_t index_version = 0;  // counts the changes of `sessions` (mark_index_changed)
  int64_t prune_threshold_bytes = telemetry_prune_threshold_bytes;
  // While recovery runs: the ids of the sessions recovered or stopped since
  // it began, each newer than the files still to be read. Ids, not
  // entries: a relabel replaces a session's entry.
  bool recovering = false;
  std::unordered_set<std::string> ids_newer_than_unread;
  // The index file could not be read at open: the directory may hold
  // sessions that `sessions` does not name.
  bool index_left_unread = false;
  // Entries whose delete waits for its index write: still listed and still
  // holding their id, left out of the index offered to the writer, never
  // pruned. A relabel replaces the entry here too.
  struct Deleting {
    uint64_t ticket = 0;
    std::shared_ptr<const SessionMeta> entry;
  };
  std::vector<Deleting> deleting;
  uint64_t last_delete_ticket = 0;
  // Sessions pruned from `sessions` whose files wait for the index without
  // them to be written, oldest first: `index_version` is the first version
  // that lacks the entry, `file_bytes` the file's size when it was chosen.
  // Their ids stay in use until the file is gone.
  struct Pruned {
    std::string session_id;
    uint64_t index_version = 0;
    int64_t file_bytes = 0;
  };
  std::vector<Pruned> pruned;

  bool is_deleting(const SessionMeta* entry) const;
  // Whether a pruned session's file with the id waits to be removed.
  bool is_pruned(const std::string& session_id) const;
  // Notes that `sessions` changed: the store has the index written.
  void mark_index_changed() { ++index_version; }
};

// Sum of the sizes of the entries directly in `dir`, links and
// subdirectories as themselves (lstat); 0 for an unreadable directory.
int64_t dir_total_bytes(const std::string& dir);

// Prunes the oldest sessions while the index holds more than the session
// limit or the directory, less the files pruned, is above the threshold
// (not while the index was left unread at open), then marks the index
// changed in any case. Each pruned entry leaves `sessions` for `pruned`;
// no file is touched. Neither `adding` (the entry just added, when given)
// nor an entry being deleted is pruned.
void prune_old_sessions(SessionStoreState& state, const SessionMeta* adding = nullptr);

// Removes the files of the pruned sessions that the index of
// `saved_version` (on disk) no longer names, and forgets them; a file
// already gone is no failure, and one that cannot be removed stays, logged
// at ERROR with its path and cause (its bytes count again from then on).
void remove_pruned_files(SessionStoreState& state, uint64_t saved_version);

}  // namespace ostrane
