// AdminManager's graph artifact store: reading and updating the store file,
// upload and registration of artifact files, activation, rollback and the
// active-artifact pointer file.
#include "ostrane/admin/admin_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/file.h"
#include "common/text_file.h"
#include "common/utf8.h"
#include "ostrane/admin/active_pointer.h"
#include "ostrane/admin/admin_errors.h"
#include "ostrane/admin/artifact_files.h"
#include "ostrane/admin/job_command.h"
#include "ostrane/base/shown_path.h"
#include "ostrane/base/state_file.h"
#include "ostrane/runtime/blocking_pool.h"

namespace ostrane::admin {
namespace {

// Written to `rollout_state` by switch_active alone; a new record starts from
// default_rollout_state() instead.
constexpr std::string_view rollout_active = "active";
constexpr std::string_view rollout_rolled_back = "rolled_back";

constexpr const char* artifact_id_required = "artifact_id is required";

// Refused before anything is written; see is_single_file_name.
common::Error not_a_single_file_name() {
  return common::Error("artifact_id and file_name must be a single file name (no '/', line breaks or NUL)");
}

// Builds the record that upload and registration share: inactive, in the default rollout state and
// stamped with the current second. A blank channel becomes default_channel().
GraphArtifactMeta new_record(const std::string& artifact_id, const std::string& path, const std::string& channel,
                             std::string checksum) {
  GraphArtifactMeta meta;
  meta.artifact_id = artifact_id;
  meta.file_path = common::decode_utf8_lossy(path);
  meta.channel = is_blank(channel) ? default_channel() : channel;
  meta.created_at_unix = unix_now();
  meta.checksum_sha256 = std::move(checksum);
  meta.active = false;
  meta.rollout_state = default_rollout_state();
  return meta;
}

// The lower-case form of ASCII letters; other bytes unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // Plain byte arithmetic, so the locale plays no part: "AB12" becomes "ab12", and the bytes of
    // a multi-byte UTF-8 character fall outside 'A' to 'Z'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The digest that `f` computes, on the blocking pool (a large file takes
// seconds, which must not hold a worker of the runtime); an error when no
// pool thread can run it.
template <class F>
asio::awaitable<common::Result<std::string>> on_blocking_pool(F f) {
  // What is thrown while starting or awaiting the work becomes an ordinary error here, so callers
  // have only a Result to check. An error that `f` returns passes through unchanged.
  try {
    auto result = co_await runtime::run_blocking(std::move(f));
    co_return result;
  } catch (const std::exception& e) {
    co_return common::Error(e.what());
  }
}

}  // namespace

// Callers hold store_lock_, except create(), which reads before the manager is handed to anyone
// else. Being const, it can still update store_memory_bytes_, which is mutable.
common::Result<ArtifactStore> AdminManager::read_store_locked() const {
  // Client texts name the file within the data directory; the chain below
  // them keeps the full path. The records are built as the file is parsed
  // (artifact_store.h), its text and tree never held whole.
  const std::string name(artifact_store_file_name);
  ArtifactStoreBuild build;
  // Records under "artifacts" go through the sink into `build` one by one; `rest` receives what
  // the parser returns besides them, and finish_artifact_store joins the two.
  auto rest = parse_state_file(store_path_, max_artifact_store_bytes,
                               common::JsonStreamedArray{"artifacts", max_artifact_record_tree_bytes},
                               artifact_records_sink(build), max_artifact_record_tree_bytes);
  // A successful parse without a value means there was no file. That is reported as a read failure
  // with ENOENT and not taken for an empty store, because create() has already put a store file in
  // place.
  if (rest && !*rest) {
    rest = StateFileFailure{StateFileFailure::Step::read,
                            common::Error(common::FileError{common::FileError::Step::open, ENOENT}.message_with_errno())};
  }
  const std::string parse_failure = "Failed to parse " + name;
  if (!rest) {
    StateFileFailure failure = std::move(rest).error();
    const bool reading = failure.step == StateFileFailure::Step::read;
    return std::move(failure.error).context(store_path_).context(reading ? "Failed to read " + name : parse_failure);
  }
  // Taken before `build` is moved into finish_artifact_store, after which its contents can no
  // longer be relied on.
  const size_t memory_bytes = build.memory_bytes;
  common::Result<ArtifactStore> store = finish_artifact_store(**rest, std::move(build));
  if (!store) return std::move(store).error().context(store_path_).context(parse_failure);
  // Set only once the whole store has been accepted, so a failed read keeps the previous figure.
  // Relaxed order is enough: the number stands alone, and no other data is published through it.
  store_memory_bytes_.store(memory_bytes, std::memory_order_relaxed);
  return store;
}

common::Result<void> AdminManager::write_store_locked(const ArtifactStore& store) const {
  const std::string name(artifact_store_file_name);
  // The text goes to the temporary file as it is made, never held whole.
  std::optional<common::Error> unwritable;
  auto written = common::write_text_durably(store_path_, max_artifact_store_bytes, common::private_file_mode,
                                            [&](common::TextSink& out) {
                                              common::Result<void> text = write_artifact_store_text(store, out);
                                              if (!text) unwritable = std::move(text).error();
                                              return text.ok();
                                            });
  // Looked at before `written`: when the store's text could not be produced, the reason given by
  // write_artifact_store_text is the one returned, without the "Failed to write" context of a disk
  // failure.
  if (unwritable) return std::move(*unwritable);
  if (!written) return file_error(written.error()).context(store_path_).context("Failed to write " + name);
  store_memory_bytes_.store(artifact_store_memory_of(store), std::memory_order_relaxed);
  return common::Ok{};
}

// Reads the store and reserves room under the lock, then releases the lock on return while the
// slot lives on with the caller. The caller can therefore do its slow file work unlocked and later
// call upsert_artifact, which takes the lock itself.
asio::awaitable<common::Result<ArtifactSlots::Held>> AdminManager::hold_store_slot(const GraphArtifactMeta& record) {
  auto guard = co_await store_lock_.lock();
  common::Result<ArtifactStore> store = read_store_locked();
  if (!store) co_return std::move(store).error();
  co_return store_slots_.hold(*store, record);
}

// The result is a snapshot: the lock is released on return, so another task may change the store
// file while the caller still uses its copy.
asio::awaitable<common::Result<ArtifactStore>> AdminManager::read_artifact_store() {
  auto guard = co_await store_lock_.lock();
  common::Result<ArtifactStore> store = read_store_locked();
  co_return store;
}

asio::awaitable<common::Result<void>> AdminManager::upsert_artifact(const GraphArtifactMeta& record) {
  // One guard spans the read, the change and the write. Releasing it in between would let another
  // task's update be overwritten by this older copy of the list.
  auto guard = co_await store_lock_.lock();
  common::Result<ArtifactStore> store = read_store_locked();
  if (!store) co_return std::move(store).error();
  // Refused before anything changes: the records are never removed, so a
  // store past its limit would stay so.
  if (common::Result<void> room = store_slots_.check_room(*store, record); !room) co_return std::move(room).error();
  std::vector<GraphArtifactMeta>& list = store->artifacts;
  // Removes every record with this id, so the list holds exactly one after the push. Nothing is
  // carried over from a replaced record, its `active` flag included.
  std::erase_if(list, [&](const GraphArtifactMeta& m) { return m.artifact_id == record.artifact_id; });
  list.push_back(record);
  // Stable: the new record follows older ones of the same second.
  std::stable_sort(list.begin(), list.end(), [](const GraphArtifactMeta& a, const GraphArtifactMeta& b) {
    // With records at 100, 200 and 200, a new one at 200 ends up last, while one stamped 150 after
    // the clock was set back moves in between 100 and 200.
    return a.created_at_unix < b.created_at_unix;
  });
  common::Result<void> written = write_store_locked(*store);
  co_return written;
}

// Runs the checks that need only the arguments first, then reserves room, writes the file and
// records it last, so a record is added only after its file has been written in full.
asio::awaitable<common::Result<GraphArtifactMeta>> AdminManager::upload_graph_artifact(
    const std::string& artifact_id, const std::string& file_name, const std::string& channel,
    const std::string& file_data, const std::string& sha256_hex_given) {
  if (is_blank(artifact_id)) co_return common::Error(artifact_id_required);
  if (file_data.empty()) co_return common::Error("file_data is empty");
  std::string digest = sha256_hex(file_data);
  // A blank digest skips the comparison. A given one is lower-cased first, so "AB12…" matches
  // "ab12…", but it is not trimmed: a surrounding space makes it a mismatch.
  if (!is_blank(sha256_hex_given) && ascii_lower(sha256_hex_given) != digest) {
    co_return common::Error("Checksum mismatch: expected " + sha256_hex_given + ", got " + digest);
  }
  if (!is_single_file_name(artifact_id) || !is_single_file_name(file_name)) co_return not_a_single_file_name();
  // Id "m1" with file name "a.bin" gives "m1-a.bin"; with a blank file name it gives
  // "m1-routing_graph.bin".
  const std::string name = artifact_id + "-" + (is_blank(file_name) ? std::string("routing_graph.bin") : file_name);
  const std::string target = (std::filesystem::path(artifacts_dir_) / name).string();
  GraphArtifactMeta record = new_record(artifact_id, target, channel, std::move(digest));
  // No file is written for a record the store has no room for.
  common::Result<ArtifactSlots::Held> slot = co_await hold_store_slot(record);
  // `slot` stays alive to the end of this coroutine, so the room it reserves is kept through the
  // file write and the upsert.
  if (!slot) co_return std::move(slot).error();
  auto written = common::write_file_durably(target, file_data, common::private_file_mode);
  if (!written) co_return file_error(written.error()).context(target).context("Failed writing " + path_within(data_dir_, target));

  // Stamped again, since the wait for the lock and the file write take time: the record's place in
  // the list follows the end of the write.
  record.created_at_unix = unix_now();
  common::Result<void> upserted = co_await upsert_artifact(record);
  if (!upserted) co_return std::move(upserted).error();
  co_return record;
}

asio::awaitable<common::Result<GraphArtifactMeta>> AdminManager::register_graph_artifact(
    const std::string& artifact_id, const std::string& source_path, const std::string& channel) {
  if (is_blank(artifact_id)) co_return common::Error(artifact_id_required);
  // Only stat's success counts; the contents of `st` are not looked at. The call follows symbolic
  // links.
  struct stat st {};
  // A NUL would cut the path short: such a source does not exist.
  if (source_path.find('\0') != std::string::npos || ::stat(source_path.c_str(), &st) != 0) {
    co_return common::Error("Source path does not exist: " + source_path);
  }
  if (!is_single_file_name(artifact_id)) co_return not_a_single_file_name();
  // The name depends on the id alone, not on the source's file name, so registering the same id
  // again writes to the same destination.
  const std::string destination = (std::filesystem::path(artifacts_dir_) / (artifact_id + "-routing_graph.bin")).string();
  // No copy is made for a record the store has no room for; its digest,
  // still to come, takes as much memory as any.
  common::Result<ArtifactSlots::Held> slot =
      co_await hold_store_slot(new_record(artifact_id, destination, channel, std::string(64, '0')));
  // The 64 zeros above only stand in for the length of a SHA-256 digest, 32 bytes as hex. That
  // record serves for the reservation and is never stored.
  if (!slot) co_return std::move(slot).error();

  // Copy, then hash the copy (not the source, which may change meanwhile).
  common::Result<std::string> digest = co_await on_blocking_pool([&]() -> common::Result<std::string> {
    // Runs on a pool thread without the store lock. The captured references stay valid because
    // this coroutine is suspended, with its locals intact, until the work has ended.
    common::Result<void> copied = copy_file_durably(source_path, destination);
    if (!copied) {
      return std::move(copied).error().context(destination).context(
          "Failed copying '" + source_path + "' to '" + path_within(data_dir_, destination) + "'");
    }
    common::Result<std::string> digest = compute_file_sha256_hex(destination);
    if (!digest) return std::move(digest).error().context("Failed to read " + path_within(data_dir_, destination));
    return digest;
  });
  if (!digest) co_return std::move(digest).error();

  // Built anew after the copy, so it has the real digest and the time at which the copy was
  // finished.
  GraphArtifactMeta record = new_record(artifact_id, destination, channel, std::move(digest).value());
  common::Result<void> upserted = co_await upsert_artifact(record);
  if (!upserted) co_return std::move(upserted).error();
  co_return record;
}

asio::awaitable<common::Result<std::optional<GraphArtifactMeta>>> AdminManager::active_artifact_meta() {
  common::Result<ArtifactStore> store = co_await read_artifact_store();
  if (!store) co_return std::move(store).error();
  for (GraphArtifactMeta& meta : store->artifacts) {
    // The store is this coroutine's own copy, so the record can be moved out of it.
    if (meta.active) co_return std::optional<GraphArtifactMeta>(std::move(meta));
  }
  // No active record is a success holding an empty optional, which keeps it apart from a store
  // that could not be read.
  co_return std::optional<GraphArtifactMeta>();
}

asio::awaitable<common::Result<std::string>> AdminManager::active_artifact_id() {
  common::Result<std::optional<GraphArtifactMeta>> meta = co_await active_artifact_meta();
  if (!meta) co_return std::move(meta).error();
  co_return *meta ? (*meta)->artifact_id : std::string();
}

asio::awaitable<common::Result<void>> AdminManager::verify_artifact_integrity(const std::string& artifact_id) {
  common::Result<ArtifactStore> store = co_await read_artifact_store();
  if (!store) co_return std::move(store).error();
  auto it = std::find_if(store->artifacts.begin(), store->artifacts.end(),
                         [&](const GraphArtifactMeta& m) { return m.artifact_id == artifact_id; });
  if (it == store->artifacts.end()) co_return common::Error("Artifact '" + artifact_id + "' not found");
  // Refers into the local `store`, which lives in the coroutine frame and so outlasts the digest
  // on the pool. The store lock was released when the read returned, so a long digest holds up no
  // other store call.
  const GraphArtifactMeta& meta = *it;
  common::Result<std::string> digest =
      co_await on_blocking_pool([&meta] { return compute_file_sha256_hex(meta.file_path); });
  if (!digest) co_return std::move(digest).error().context("Failed to read " + path_within(data_dir_, meta.file_path));
  // Compared byte for byte, letter case included, unlike the digest a client gives to an upload.
  if (*digest != meta.checksum_sha256) {
    co_return common::Error("Checksum mismatch for '" + meta.artifact_id + "' (expected " + meta.checksum_sha256 +
                            ", got " + *digest + ")");
  }
  co_return common::Ok{};
}

asio::awaitable<common::Result<GraphArtifactMeta>> AdminManager::activate_artifact(const std::string& artifact_id) {
  common::Result<GraphArtifactMeta> record = co_await switch_active(artifact_id, false);
  co_return record;
}

asio::awaitable<common::Result<GraphArtifactMeta>> AdminManager::rollback_to_artifact(const std::string& artifact_id) {
  common::Result<GraphArtifactMeta> record = co_await switch_active(artifact_id, true);
  co_return record;
}

// Changes the flags in a local copy, then writes the pointer file and the store under a single
// guard. An unknown id returns before either write, leaving both files as they were.
asio::awaitable<common::Result<GraphArtifactMeta>> AdminManager::switch_active(const std::string& artifact_id,
                                                                               bool rollback) {
  auto guard = co_await store_lock_.lock();
  common::Result<ArtifactStore> store = read_store_locked();
  if (!store) co_return std::move(store).error();
  std::optional<GraphArtifactMeta> chosen;
  for (GraphArtifactMeta& meta : store->artifacts) {
    if (meta.artifact_id == artifact_id) {
      // This branch comes first, so rolling back to the artifact that is already active leaves it
      // active and does not mark it "rolled_back".
      meta.active = true;
      meta.rollout_state = rollout_active;
      chosen = meta;  // the last match wins
    } else if (!rollback) {
      // Clears the flag but keeps `rollout_state`: after A and then B are activated, A is inactive
      // and still says "active". The flag, not the text, tells which artifact is in use.
      meta.active = false;
    } else if (meta.active) {
      // Rolling back from B to A makes B "rolled_back", while an inactive C that is "pending"
      // keeps its state.
      meta.active = false;
      meta.rollout_state = rollout_rolled_back;
    }
  }
  if (!chosen) {
    co_return common::Error((rollback ? "Rollback target '" : "Artifact '") + artifact_id + "' not found");
  }
  common::Result<void> pointer =
      write_active_pointer(data_dir_, *chosen, rollback ? PointerWrite::rollback : PointerWrite::activation);
  // Returning here leaves the store file untouched, with its former flags.
  if (!pointer) co_return std::move(pointer).error();
  common::Result<void> written = write_store_locked(*store);
  if (!written) co_return std::move(written).error();
  co_return std::move(*chosen);
}

asio::awaitable<common::Result<std::optional<std::string>>> AdminManager::read_pointer_file() {
  // Waits for a switch_active in progress, so the text read is from before or after the whole
  // switch, not from between its two writes.
  auto guard = co_await store_lock_.lock();
  common::Result<std::optional<std::string>> text = read_active_pointer(data_dir_);
  co_return text;
}

}  // namespace ostrane::admin
