// The session store's state (session_store.h) and the pruning pass over it:
// the index in stop order, what recovery, deletes and prunes under way mark
// in it, the storage total of the directory, the choice of the oldest
// sessions beyond the session limit or the storage budget, and the removal
// of their files once the index without them is on disk.
//
// Surprises: a prune only chooses. It drops the chosen entries from the
// index and notes their files, which stay on disk until an index write
// that no longer names them has succeeded: a kill or a failed write in
// between leaves every session the index on disk names with its file (a
// kill after the write leaves files no index names, which the next start
// takes as unindexed session files).
// A pass is cut in three so that no file is touched under the store's
// lock: survey_for_prune copies what it needs from the state, measure_for_prune
// measures the directory once and the oldest candidates' files (blocking,
// no lock), and prune_old_sessions chooses from those figures. It counts
// as gone the files it chose and those still waiting for their write, and
// stops once the rest is within the threshold. It never takes the entry
// just added nor one whose delete is under way, and prunes nothing by
// bytes while the index was left unread at open, when the directory may
// hold sessions the state does not name. Removal is cut the same way
// (take_removable_pruned, remove_session_files, forget_pruned).
//
// Thread safety: none of its own; the store's lock guards the state
// (REQUIRES on each member taking it), and the store runs one pass or
// removal at a time. Ownership: the state owns its entries' pointers,
// shared with copies the index writer and a survey hold.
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

// What a prune pass takes from the state, under the store's lock.
struct PruneSurvey {
  std::string dir;
  int64_t threshold_bytes = 0;
  bool by_bytes = true;         // false while the index is left unread
  size_t excess_sessions = 0;   // entries beyond the session limit
  int64_t chosen_bytes = 0;     // of the files pruned before, still waiting for their write
  SessionIndex candidates;      // oldest first, before `adding`, none being deleted
};
// The survey of `state` for a pass after `adding` (the entry just added,
// when given) was added.
PruneSurvey survey_for_prune(const SessionStoreState& state, const SessionMeta* adding = nullptr);

// The directory's total and the sizes of the files of the oldest
// candidates (lstat, 0 when there is none), as many as the pass may take.
// Blocking; takes no lock.
struct PruneMeasure {
  int64_t dir_bytes = 0;
  std::vector<int64_t> candidate_bytes;  // of survey.candidates[0], [1], ...
};
PruneMeasure measure_for_prune(const PruneSurvey& survey);

// Prunes the oldest of the measured candidates still listed while the
// index holds more than the session limit or the directory, less the files
// pruned, is above the threshold (not while the index was left unread at
// open), then marks the index changed in any case. Each pruned entry
// leaves `sessions` for `pruned`; no file is touched.
void prune_old_sessions(SessionStoreState& state, const PruneSurvey& survey, const PruneMeasure& measure);

// The ids of the pruned sessions whose files the index of `saved_version`
// (on disk) no longer names: to be removed, then forgotten. A pruned
// session whose id an entry still names (an index read from disk may name
// an id twice) is forgotten at once, its file kept.
std::vector<std::string> take_removable_pruned(SessionStoreState& state, uint64_t saved_version);
// Removes the session files of `ids` in `dir`; a file already gone is no
// failure, and one that cannot be removed stays, logged at ERROR with its
// path and cause (its bytes count again once it is forgotten). Blocking.
void remove_session_files(const std::string& dir, const std::vector<std::string>& ids);
// Forgets the pruned sessions of `ids`: their ids are free again.
void forget_pruned(SessionStoreState& state, const std::vector<std::string>& ids);

// On a full disk, the files chosen to go are emptied before the index
// without them is written (else that write could never succeed): a power
// cut in between leaves an entry whose file is empty, never one of a
// session kept. The ids of those files: every pruned session's, and the
// session of the delete `deleting_ticket` (0: none), each only while no
// other entry names its id.
std::vector<std::string> files_to_empty(const SessionStoreState& state, uint64_t deleting_ticket);
// Empties the regular session files of `ids` in `dir` (a link is not
// followed); the ids of those that held bytes, and the disk space freed.
// Blocking.
struct EmptiedFiles {
  std::vector<std::string> ids;
  int64_t bytes = 0;  // of the blocks they held
};
EmptiedFiles empty_session_files(const std::string& dir, const std::vector<std::string>& ids);
// Notes that the pruned files of `ids` hold no bytes any more.
void note_emptied(SessionStoreState& state, const std::vector<std::string>& ids);

}  // namespace ostrane
