// GraphManager: the partition cache and the GPS anchor partition with its
// neighbourhood preload.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/graph_manager_internal.h"
#include "velmora-routing/charging.h"

namespace ostrane::routing {

namespace {

// The preload maps at most this many partitions per partition change.
constexpr size_t max_preloaded_partitions = 9;

}  // namespace

asio::awaitable<common::Result<GraphHandle>> GraphManager::get_partition_graph_cached(std::string path) {
  {
    std::lock_guard lock(cache_mu_);
    if (GraphHandle hit = partition_cache_.get(path)) co_return hit;
  }
  // Mapped without the lock: two callers missing the same path both map it,
  // and the second to insert keeps the first one's entry.
  common::Result<GraphHandle> opened = open_graph_file(path);
  if (!opened) co_return std::move(opened).error().context("Failed to open partition graph " + path);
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

bool GraphManager::partition_cache_contains(const std::string& path) const {
  std::lock_guard lock(cache_mu_);
  return partition_cache_.contains(path);
}

asio::awaitable<common::Result<void>> GraphManager::preload_partition_into_cache(const std::string& id) {
  const std::string trimmed(velmora_routing::trim_white_space(id));
  if (trimmed.empty() || trimmed == coarse_label) co_return common::Ok{};
  std::shared_ptr<const LoadedManifest> loaded = co_await routing_manifest();
  if (!loaded) co_return common::Error("No routing manifest loaded");
  const routing_store::PartitionMeta* partition = first_with_id(loaded->manifest, trimmed);
  if (partition == nullptr) co_return common::Error("Unknown partition id '" + trimmed + "'");
  std::string path = common::join_path(loaded->dir, partition->file);
  loaded.reset();
  common::Result<GraphHandle> graph = co_await get_partition_graph_cached(std::move(path));
  if (!graph) co_return std::move(graph).error();
  co_return common::Ok{};
}

asio::awaitable<void> GraphManager::update_gps_anchor_partition(double lat, double lon) {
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

asio::awaitable<std::optional<std::string>> GraphManager::gps_anchor_partition() {
  auto guard = co_await anchor_lock_.read();
  co_return gps_anchor_partition_;
}

}  // namespace ostrane::routing
