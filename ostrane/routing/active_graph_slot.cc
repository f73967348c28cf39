// ActiveGraphSlot: loading a graph file or a routing manifest, switching the
// active graph by label, the partition cache and the GPS anchor partition
// with its neighbourhood preload.
#include "ostrane/routing/active_graph_slot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "ostrane/base/shown_path.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "ostrane/runtime/blocking_pool.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/search_workspace_pool.h"

namespace ostrane::routing {
namespace {

// Replies and printed lines show a failed load's outer message only; its
// cause (no such file, not a graph file, no permission, not JSON) goes
// into this line. Label switches report their own failures.
common::Error log_load_failure(common::Error failed) {
  LOG_WARN(graph_log_target, "Graph not loaded: " + failed.chain_text());
  return failed;
}

// The failure of a map file the manifest names, as replies show it: the file
// by its name, not by the server's path to its directory (shown_path.h);
// the full path stays below it in the chain.
common::Error named_in_map_dir(common::Error failed, const std::string& path) {
  const std::optional<std::string> dir = common::parent_directory(path);
  return dir ? with_paths_within(std::move(failed), *dir) : failed;
}

// The preload maps at most this many partitions per partition change.
constexpr size_t max_preloaded_partitions = 9;

}  // namespace

common::Error no_graph_loaded_error() {
  return common::Error::of_kind(common::ErrorKind::failed_precondition, std::string(no_graph_loaded_text));
}

ActiveGraphSlot::ActiveGraphSlot() : partition_cache_(partition_cache_capacity) {}

common::Result<GraphHandle> ActiveGraphSlot::open_graph_file(const std::string& path) {
  graph_files_mapped_.fetch_add(1, std::memory_order_relaxed);
  return velmora_routing::MappedGraph::open(path);
}

void ActiveGraphSlot::forget_switched_graphs() {
  std::vector<GraphHandle> dropped;
  {
    std::lock_guard lock(cache_mu_);
    dropped = switched_graphs_.take_all();
  }
  // The graphs are released here, outside the lock.
}

asio::awaitable<common::Result<GraphHandle>> ActiveGraphSlot::load_mapped_graph_locked(const std::string& path) {
  LOG_INFO(graph_log_target, "Loading memory-mapped graph from: " + path);
  common::Result<GraphHandle> opened = open_graph_file(path);
  if (!opened) co_return std::move(opened).error().context("Failed to open graph file: " + path);
  GraphHandle graph = std::move(opened).value();
  co_await install_graph_locked(graph, true);
  co_return graph;
}

asio::awaitable<void> ActiveGraphSlot::install_graph_locked(const GraphHandle& graph, bool newly_mapped) {
  // The OpenStreetMap-id index is built now, off the runtime's workers, so
  // that no request pays for it; without a blocking thread the first id
  // lookup builds it instead. A graph that has it returns at once.
  if (!graph->osm_id_index_built()) {
    try {
      co_await runtime::run_blocking([&graph] { graph->build_osm_id_index(); });
    } catch (const std::system_error&) {
    }
  }

  GraphHandle previous;
  {
    // Waits for every current reader; readers arriving later wait behind.
    auto guard = co_await graph_lock_.write();
    previous = std::exchange(graph_, graph);
    LOG_INFO(graph_log_target,
             fmt::format("MappedGraph loaded: {} nodes, {} edges", graph->node_count(), graph->edge_count()));
  }
  // The old mapping goes here, outside the lock, unless results still hold it.
  previous.reset();
  // Idle search workspaces are sized for the previous graph.
  if (newly_mapped) velmora_routing::trim_search_workspaces();
}

asio::awaitable<common::Result<GraphSize>> ActiveGraphSlot::load_mapped_graph(std::string path) {
  auto serial = co_await switch_mu_.lock();
  forget_switched_graphs();
  common::Result<GraphHandle> loaded = co_await load_mapped_graph_locked(path);
  if (!loaded) co_return log_load_failure(std::move(loaded).error());
  co_return GraphSize{(*loaded)->node_count(), (*loaded)->edge_count()};
}

asio::awaitable<common::Result<GraphSize>> ActiveGraphSlot::load_mapped_graph_from_manifest(std::string manifest_path) {
  common::Result<routing_store::RoutingManifest> manifest = routing_store::load_manifest(manifest_path);
  if (!manifest) {
    co_return log_load_failure(
        std::move(manifest).error().context("Failed to load routing manifest: " + manifest_path));
  }
  std::optional<std::string> dir = common::parent_directory(manifest_path);
  if (!dir) co_return common::Error("Manifest path has no parent directory");
  const std::string coarse_path = common::join_path(*dir, manifest->coarse_graph_file);
  LOG_INFO(graph_log_target, "Loading graph from manifest " + manifest_path + " -> " + coarse_path);

  auto serial = co_await switch_mu_.lock();
  forget_switched_graphs();
  auto installed = std::make_shared<const LoadedManifest>(LoadedManifest{std::move(manifest).value(), *dir});
  {
    auto guard = co_await manifest_lock_.write();
    manifest_ = std::move(installed);
  }
  {
    auto guard = co_await label_lock_.write();
    active_label_ = std::string(coarse_label);
  }
  // A failure here leaves the new manifest and the label installed beside
  // the previous graph.
  common::Result<GraphHandle> loaded = co_await load_mapped_graph_locked(coarse_path);
  if (!loaded) co_return log_load_failure(std::move(loaded).error());
  co_return GraphSize{(*loaded)->node_count(), (*loaded)->edge_count()};
}

asio::awaitable<common::Result<GraphHandle>> ActiveGraphSlot::switch_label_locked(const std::string& label) {
  std::optional<std::string> current = co_await active_label();
  if (current && *current == label) {
    GraphHandle graph = co_await active_graph();
    co_return graph;
  }

  std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
  if (!loaded) {
    GraphHandle graph = co_await active_graph();
    co_return graph;
  }
  const std::string path = common::join_path(loaded->dir, graph_file_for_label(loaded->manifest, label));
  loaded.reset();

  LOG_INFO(graph_log_target, "Switching active mapped graph to '" + label + "' (" + path + ")");
  // A graph the partition cache or an earlier switch holds is installed as
  // it is (mapped and validated once, its id index kept); one mapped here is
  // kept for later switches, so that switching back and forth between labels
  // maps each file once.
  GraphHandle held;
  {
    std::lock_guard lock(cache_mu_);
    held = partition_cache_.contains(path) ? partition_cache_.get(path) : switched_graphs_.get(path);
  }
  common::Result<GraphHandle> graph = held;
  if (held) {
    co_await install_graph_locked(held, false);
  } else {
    graph = co_await load_mapped_graph_locked(path);
    if (!graph) co_return named_in_map_dir(std::move(graph).error(), path);
    GraphHandle evicted;
    std::lock_guard lock(cache_mu_);
    if (!switched_graphs_.contains(path)) evicted = switched_graphs_.insert(path, *graph);
  }
  {
    auto guard = co_await label_lock_.write();
    active_label_ = label;
  }
  co_return std::move(graph).value();
}

asio::awaitable<common::Result<GraphHandle>> ActiveGraphSlot::switch_active_graph_label(std::string label) {
  auto serial = co_await switch_mu_.lock();
  auto switched = co_await switch_label_locked(label);
  co_return switched;
}

asio::awaitable<common::Result<GraphHandle>> ActiveGraphSlot::maybe_switch_graph_for_waypoints(
    std::vector<LatLon> waypoints) {
  std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
  if (!loaded || waypoints.empty()) {
    GraphHandle graph = co_await active_graph();
    co_return graph;
  }
  const routing_store::PartitionMeta* holder = first_partition_holding(loaded->manifest, waypoints);
  std::string label = holder != nullptr ? holder->id : std::string(coarse_label);
  loaded.reset();
  auto switched = co_await switch_active_graph_label(std::move(label));
  co_return switched;
}

asio::awaitable<void> ActiveGraphSlot::restore_graph_label_after_ev_route(std::optional<std::string> previous_label,
                                                                       std::vector<LatLon> waypoints) {
  if (!previous_label) {
    // A failure here is dropped without a log line.
    (void)co_await maybe_switch_graph_for_waypoints(std::move(waypoints));
    co_return;
  }
  common::Result<GraphHandle> switched = co_await switch_active_graph_label(*previous_label);
  if (!switched) {
    LOG_WARN(graph_log_target, "Could not restore active graph label " + common::quote_escaped(*previous_label) +
                                   ": " + switched.error().what());
  }
}

asio::awaitable<ActiveGraphRead> ActiveGraphSlot::read_active_graph() {
  runtime::AsyncRwLock::ReadGuard guard = co_await graph_lock_.read();
  GraphHandle graph = graph_;
  co_return ActiveGraphRead{std::move(guard), std::move(graph)};
}

asio::awaitable<GraphHandle> ActiveGraphSlot::active_graph() {
  auto guard = co_await graph_lock_.read();
  co_return graph_;
}

asio::awaitable<ActiveGraphState> ActiveGraphSlot::active_graph_state() {
  auto serial = co_await switch_mu_.lock();
  ActiveGraphState state;
  state.graph = co_await active_graph();
  state.label = co_await active_label();
  co_return state;
}

asio::awaitable<std::optional<std::string>> ActiveGraphSlot::active_label() {
  auto guard = co_await label_lock_.read();
  co_return active_label_;
}

asio::awaitable<bool> ActiveGraphSlot::has_mapped_graph() {
  auto guard = co_await graph_lock_.read();
  co_return graph_ != nullptr;
}

asio::awaitable<std::shared_ptr<const LoadedManifest>> ActiveGraphSlot::routing_manifest() {
  auto guard = co_await manifest_lock_.read();
  co_return manifest_;
}

asio::awaitable<common::Result<GraphHandle>> ActiveGraphSlot::get_partition_graph_cached(std::string path) {
  {
    std::lock_guard lock(cache_mu_);
    if (GraphHandle hit = partition_cache_.get(path)) co_return hit;
  }
  // Mapped without the lock: two callers missing the same path both map it,
  // and the second to insert keeps the first one's entry.
  common::Result<GraphHandle> opened = open_graph_file(path);
  if (!opened) co_return named_in_map_dir(std::move(opened).error().context("Failed to open partition graph " + path), path);
  GraphHandle graph = std::move(opened).value();
  GraphHandle evicted;
  {
    std::lock_guard lock(cache_mu_);
    if (GraphHandle raced = partition_cache_.get(path)) {
      graph = std::move(raced);
    } else {
      evicted = partition_cache_.insert(path, graph);
    }
  }
  // An evicted graph (or our own lost mapping) is released here, outside the
  // lock, and only unmapped once its last holder lets go.
  co_return graph;
}

bool ActiveGraphSlot::partition_cache_contains(const std::string& path) const {
  std::lock_guard lock(cache_mu_);
  return partition_cache_.contains(path);
}

asio::awaitable<common::Result<void>> ActiveGraphSlot::preload_partition_into_cache(const std::string& id) {
  const std::string trimmed(velmora_routing::trim_white_space(id));
  if (trimmed.empty() || trimmed == coarse_label) co_return common::Ok{};
  std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
  if (!loaded) co_return common::Error(std::string(no_manifest_loaded_text));
  const routing_store::PartitionMeta* partition = first_with_id(loaded->manifest, trimmed);
  if (partition == nullptr) co_return common::Error("Unknown partition id '" + trimmed + "'");
  std::string path = common::join_path(loaded->dir, partition->file);
  loaded.reset();
  common::Result<GraphHandle> graph = co_await get_partition_graph_cached(std::move(path));
  if (!graph) co_return std::move(graph).error();
  co_return common::Ok{};
}

asio::awaitable<void> ActiveGraphSlot::update_gps_anchor_partition(double lat, double lon) {
  // Written so that NaN fails the range test.
  if (!(std::fabs(lat) <= 90.0) || !(std::fabs(lon) <= 180.0)) co_return;
  std::string id;
  {
    std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
    if (!loaded) co_return;
    const LatLon position{lat, lon};
    const routing_store::PartitionMeta* p = first_partition_holding(loaded->manifest, std::span(&position, 1));
    if (p == nullptr) co_return;
    id = p->id;
  }
  {
    auto guard = co_await anchor_lock_.read();
    if (gps_anchor_partition_ == id) co_return;
  }
  {
    // Two positions arriving together may both get here; both then store
    // the same id and both preload.
    auto guard = co_await anchor_lock_.write();
    gps_anchor_partition_ = id;
  }

  std::vector<std::string> ids;
  {
    std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
    if (!loaded) co_return;
    ids = partition_ids_gps_moore_halo_one(loaded->manifest, id);
  }
  if (ids.size() > max_preloaded_partitions) ids.resize(max_preloaded_partitions);

  size_t loaded_count = 0;
  std::optional<std::string> first_failure;
  for (const std::string& neighbour : ids) {
    common::Result<void> r = co_await preload_partition_into_cache(neighbour);
    if (r) {
      ++loaded_count;
    } else if (!first_failure) {
      first_failure = neighbour + ": " + r.error().what();
    }
  }
  if (!first_failure) {
    LOG_INFO(graph_log_target, fmt::format("GPS anchor neighborhood mmap-preloaded: center='{}' partitions={} ({})",
                                           id, ids.size(), fmt::join(ids, ", ")));
  } else {
    LOG_WARN(graph_log_target,
             fmt::format("GPS anchor neighborhood preload: center='{}' loaded {}/{} partitions; first error: {}", id,
                         loaded_count, ids.size(), *first_failure));
  }
}

asio::awaitable<std::optional<std::string>> ActiveGraphSlot::gps_anchor_partition() {
  auto guard = co_await anchor_lock_.read();
  co_return gps_anchor_partition_;
}

asio::awaitable<std::vector<FinePartitionOverlay>> ActiveGraphSlot::fine_partition_overlays() {
  std::vector<FinePartitionOverlay> overlays;
  auto manifest_guard = co_await manifest_lock_.read();
  if (!manifest_) co_return overlays;
  const std::optional<std::string> label = co_await active_label();
  std::lock_guard cache_lock(cache_mu_);
  for (const routing_store::PartitionMeta& p : manifest_->manifest.partitions) {
    FinePartitionOverlay o;
    o.id = p.id;
    o.min_lon = p.min_lon;
    o.min_lat = p.min_lat;
    o.max_lon = p.max_lon;
    o.max_lat = p.max_lat;
    o.loaded = partition_cache_.contains(common::join_path(manifest_->dir, p.file));
    o.active = label && *label == p.id;
    overlays.push_back(std::move(o));
  }
  co_return overlays;
}

}  // namespace ostrane::routing
