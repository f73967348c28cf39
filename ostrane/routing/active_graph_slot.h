// ActiveGraphSlot: the process-wide active road graph and what names it:
// the routing manifest with its directory, the label of the active graph
// ("coarse" or a partition id), the cache of partition graphs and the GPS
// anchor partition.
//
// A label switch changes the active graph for every user. Loads and
// switches are serialised by the switch mutex, taken with no other lock of
// the slot held, so a switch is never interleaved with another and the
// label names the file its switch loaded. They return the handle they
// installed; callers compute on that handle (a later switch by another task
// does not pull the graph from under them). Holding read_active_graph()
// makes loads and switches wait, as the routing and query handlers do for
// the whole of their computation. Two exceptions kept on purpose: a single
// graph file loaded on top of a manifest leaves the label as it was, and a
// manifest load whose coarse graph fails leaves the new manifest and the
// label "coarse" beside the previous graph.
//
// Lock order inside the slot: switch mutex first; manifest before label
// before the cache mutex. The slot calls no other part, so a handler that
// holds a read of the active graph while it asks the settings or the
// station store for something cannot close a cycle. Graph files are mapped
// outside every lock but the switch mutex; only the swap or the cache
// insertion happens under a lock. Logs use "ostrane::routing::graph".
//
// Thread safety: every member may be called from any task at once.
// Ownership: owned by the GraphManager; graphs live as long as any
// GraphHandle to them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "ostrane/routing/map_queries.h"
#include "ostrane/routing/partition_cache.h"
#include "ostrane/routing/partition_selection.h"
#include "ostrane/runtime/async_mutex.h"
#include "ostrane/runtime/async_rw_lock.h"
#include "routing_store/routing_manifest.h"

namespace ostrane::routing {

// Node and edge count of a loaded graph.
struct GraphSize {
  uint32_t node_count = 0;
  uint32_t edge_count = 0;
  bool operator==(const GraphSize&) const = default;
};

// A loaded routing manifest and the directory its file names resolve
// against (the manifest path's parent as given, "" for a bare name).
struct LoadedManifest {
  routing_store::RoutingManifest manifest;
  std::string dir;
};

// Shared access to the active-graph slot: while `guard` is held no load or
// switch replaces the active graph. `graph` is the graph active when it was
// taken, null when none is loaded.
struct ActiveGraphRead {
  runtime::AsyncRwLock::ReadGuard guard;
  GraphHandle graph;
};

// The active graph together with the label, read between two switches.
struct ActiveGraphState {
  GraphHandle graph;
  std::optional<std::string> label;
};

// The text of the error an operation that needs the active graph gives
// when none is loaded; the error is of kind failed_precondition.
inline constexpr std::string_view no_graph_loaded_text = "No binary graph loaded. Call LoadGraphFile first.";
common::Error no_graph_loaded_error();
// The text of the error an operation that needs the routing manifest gives
// without one.
inline constexpr std::string_view no_manifest_loaded_text = "No routing manifest loaded";

class ActiveGraphSlot {
 public:
  static constexpr size_t partition_cache_capacity = 32;

  // Empty: no graph, manifest or label.
  ActiveGraphSlot();
  ActiveGraphSlot(const ActiveGraphSlot&) = delete;
  ActiveGraphSlot& operator=(const ActiveGraphSlot&) = delete;

  // --- Loading ------------------------------------------------------------
  // Maps `path` and makes it the active graph; the manifest and the label
  // stay. Error: "Failed to open graph file: <path>" over the reader's.
  asio::awaitable<common::Result<GraphSize>> load_mapped_graph(std::string path);
  // Reads the manifest, installs it with its directory, sets the label
  // "coarse" and loads the coarse graph (see the header paragraph on a
  // failing coarse graph). Errors: "Failed to load routing manifest:
  // <path>", "Manifest path has no parent directory", or the coarse load's.
  asio::awaitable<common::Result<GraphSize>> load_mapped_graph_from_manifest(std::string manifest_path);

  // --- Active graph and label ---------------------------------------------
  // Makes the graph of `label` active (see graph_file_for_label; an unknown
  // id loads the coarse graph and records the id). The label already set,
  // or no manifest, changes nothing. Returns the active graph afterwards
  // (null when none is loaded); on failure graph and label stay.
  asio::awaitable<common::Result<GraphHandle>> switch_active_graph_label(std::string label);
  // Switches to the first partition holding every waypoint, else "coarse";
  // no manifest or no waypoints changes nothing.
  asio::awaitable<common::Result<GraphHandle>> maybe_switch_graph_for_waypoints(std::vector<LatLon> waypoints);
  // After an EV route: back to `previous_label`, or without one to the
  // waypoints' label. Never fails; a failed switch back is logged (WARN).
  asio::awaitable<void> restore_graph_label_after_ev_route(std::optional<std::string> previous_label,
                                                           std::vector<LatLon> waypoints);
  asio::awaitable<ActiveGraphRead> read_active_graph();
  asio::awaitable<GraphHandle> active_graph();
  asio::awaitable<ActiveGraphState> active_graph_state();
  asio::awaitable<std::optional<std::string>> active_label();
  asio::awaitable<bool> has_mapped_graph();
  asio::awaitable<std::shared_ptr<const LoadedManifest>> routing_manifest();

  // --- Partition cache and GPS anchor -------------------------------------
  // The graph of `path` from the cache, mapped and inserted on a miss.
  // Error: "Failed to open partition graph <path>" over the reader's.
  asio::awaitable<common::Result<GraphHandle>> get_partition_graph_cached(std::string path);
  // Whether `path` is cached, without promoting it.
  bool partition_cache_contains(const std::string& path) const;
  // How many graph files this slot has mapped (loads, switches, cache
  // misses), for tests and benchmarks.
  uint64_t graph_files_mapped() const { return graph_files_mapped_.load(std::memory_order_relaxed); }
  // Follows the partition under the car and preloads it and its neighbours
  // into the cache when it changes; never fails, reports through the log.
  asio::awaitable<void> update_gps_anchor_partition(double lat, double lon);
  asio::awaitable<std::optional<std::string>> gps_anchor_partition();
  // Every partition of the manifest in its order, with its cache and active
  // state; empty without a manifest.
  asio::awaitable<std::vector<FinePartitionOverlay>> fine_partition_overlays();

 private:
  // The bodies of a load and a switch. REQUIRES: switch_mu_ held.
  asio::awaitable<common::Result<GraphHandle>> load_mapped_graph_locked(const std::string& path);
  asio::awaitable<common::Result<GraphHandle>> switch_label_locked(const std::string& label);
  // Makes `graph` the active graph (its id index built first, off the
  // workers). A graph `newly_mapped` trims the idle search workspaces, which
  // were sized for others. REQUIRES: switch_mu_ held.
  asio::awaitable<void> install_graph_locked(const GraphHandle& graph, bool newly_mapped);
  // MappedGraph::open, counted.
  common::Result<GraphHandle> open_graph_file(const std::string& path);
  // Empties switched_graphs_.
  void forget_switched_graphs();
  asio::awaitable<common::Result<void>> preload_partition_into_cache(const std::string& id);

  // Outermost: one load or switch at a time.
  runtime::AsyncMutex switch_mu_;

  runtime::AsyncRwLock graph_lock_;
  GraphHandle graph_;  // guarded by graph_lock_

  runtime::AsyncRwLock manifest_lock_;
  std::shared_ptr<const LoadedManifest> manifest_;  // guarded by manifest_lock_

  runtime::AsyncRwLock label_lock_;
  std::optional<std::string> active_label_;  // guarded by label_lock_

  // Never held across a suspension (lookups and insertions only).
  mutable std::mutex cache_mu_;
  PartitionCache partition_cache_;  // guarded by cache_mu_
  // Graphs that label switches mapped, kept for the next switch back to
  // them (a route's refinement switches between a few labels many times);
  // apart from the partition cache, whose contents the overlays report.
  // Emptied by every graph file or manifest load, which may follow new
  // files renamed over old ones.
  static constexpr size_t switched_graph_capacity = 4;
  PartitionCache switched_graphs_{switched_graph_capacity};  // guarded by cache_mu_
  std::atomic<uint64_t> graph_files_mapped_{0};

  runtime::AsyncRwLock anchor_lock_;
  std::optional<std::string> gps_anchor_partition_;  // guarded by anchor_lock_
};

}  // namespace ostrane::routing
