#include "ostrane/tiles/tile_service.h"

#include <atomic>
#include <string_view>
#include <utility>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/console.h"
#include "common/env.h"
#include "ostrane/base/service_status.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/runtime/blocking_pool.h"

namespace ostrane {
namespace {

constexpr const char* log_target = "ostrane::tile_service";
constexpr const char* default_cache_directory = "tile_cache";
// Web-map zoom levels stop far below this; 2^30 tiles a side still fit x, y.
constexpr int32_t max_tile_zoom = 30;

// File extension and content type, from the request's format by one exact,
// case-sensitive comparison: "PBF", "jpg" and "" all mean png.
struct TileKind {
  std::string_view extension;
  std::string_view content_type;
};

TileKind tile_kind(const std::string& format) {
  if (format == "pbf") return {"pbf", "application/x-protobuf"};
  return {"png", "image/png"};
}

::navigation::GetTileResponse tile_reply(std::string data, std::string_view content_type) {
  ::navigation::GetTileResponse reply;
  reply.set_success(true);
  reply.set_data(std::move(data));
  reply.set_content_type(std::string(content_type));
  return reply;
}

// What a reply of `data_bytes` encodes to, at most: the bytes with their
// key and length, the content type and the flag.
size_t tile_reply_bytes(size_t data_bytes) { return data_bytes + 64; }

// "503 Service Unavailable", or "599 <unknown status code>".
std::string status_text(int status) {
  return fmt::format("{} {}", status, http_reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace

TileServiceImpl::TileServiceImpl(TileCache cache, std::optional<std::string> upstream)
    : cache_(std::move(cache)), upstream_(std::move(upstream)) {}

common::Result<std::shared_ptr<const TileServiceImpl>> TileServiceImpl::create(
    std::optional<std::string> upstream) {
  auto cache = TileCache::open(common::env_var("TILE_CACHE_DIR").value_or(default_cache_directory));
  if (!cache.ok()) return std::move(cache).error();
  return std::make_shared<const TileServiceImpl>(std::move(cache.value()), std::move(upstream));
}

asio::awaitable<common::Result<::navigation::GetTileResponse, grpc::Status>> TileServiceImpl::get_tile(
    ::navigation::GetTileRequest request, dispatch::CallStop stop) const {
  if (!upstream_) co_return ::navigation::GetTileResponse();
  // Only a tile of the map is fetched and cached: one cache file per
  // distinct client triple would otherwise fill the disk.
  if (request.zoom() < 0 || request.zoom() > max_tile_zoom) {
    co_return invalid_argument("zoom", fmt::format("must be 0 to {}", max_tile_zoom));
  }
  const int64_t side = int64_t{1} << request.zoom();
  if (request.x() < 0 || request.x() >= side || request.y() < 0 || request.y() >= side) {
    co_return invalid_argument("x, y", fmt::format("must be 0 to {} at zoom {}", side - 1, request.zoom()));
  }

  const TileKind kind = tile_kind(request.format());
  const std::string relative = tile_relative_path(request.zoom(), request.x(), request.y(), kind.extension);
  const std::string path = cache_.path_of(relative);
  if (cache_.contains(path)) {
    // Room for the file's bytes before they are read; a file replaced by a
    // larger one meanwhile (a store of the same tile) asks for the rest.
    if (!co_await stop.room_for_reply(tile_reply_bytes(cache_.bytes_at(path)))) co_return cancelled("");
    auto cached = co_await runtime::run_blocking([this, &path] { return cache_.read(path); });
    if (cached.ok() && !co_await stop.room_for_reply(tile_reply_bytes(cached.value().size()))) co_return cancelled("");
    if (cached.ok()) co_return tile_reply(std::move(cached.value()), kind.content_type);
    common::console::print_stderr("Failed to read cached tile: " + cached.error().message_with_errno());
  }

  // A call that ends while the fetch runs (client gone, deadline passed)
  // raises the abort flag, so the transfer stops instead of running on for
  // nobody, and nothing is stored.
  const std::string url = *upstream_ + "/tiles/" + relative;
  std::atomic<bool> abort{false};
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancellation.slot();
  if (slot.is_connected()) slot.assign([&abort](asio::cancellation_type) { abort.store(true); });
  HttpFetch fetched = co_await runtime::run_blocking([this, &url, &abort] { return client_.get(url, abort); });
  if (slot.is_connected()) slot.clear();
  if (abort.load()) co_return cancelled("");

  switch (fetched.outcome) {
    case HttpFetch::Outcome::no_response:
      co_return internal(log_target, common::Error(fetched.error_text), "Failed to fetch tile: ");
    case HttpFetch::Outcome::body_failed:
      if (is_success(fetched.status)) {
        co_return internal(log_target, common::Error(fetched.error_text), "Failed to read tile data: ");
      }
      break;
    case HttpFetch::Outcome::complete:
      break;
  }
  if (fetched.status == 404) co_return ::navigation::GetTileResponse();
  if (!is_success(fetched.status)) {
    co_return internal(log_target, common::Error(status_text(fetched.status)), "Tile server returned error: ");
  }

  // A tile that cannot be stored is still served; the next call fetches it
  // again. Its body is held as it arrives, at most max_tile_bytes (the
  // fetch's own cost); the reply waits for room once it is whole.
  co_await runtime::run_blocking([this, &path, &fetched] { cache_.store(path, fetched.body); });
  if (!co_await stop.room_for_reply(tile_reply_bytes(fetched.body.size()))) co_return cancelled("");
  co_return tile_reply(std::move(fetched.body), kind.content_type);
}

void TileServiceImpl::register_rows(std::shared_ptr<const TileServiceImpl> service, dispatch::MethodTable& table) {
  // Waits on the disk and the upstream: starts on the runtime.
  table.add_unary<::navigation::GetTileRequest, ::navigation::GetTileResponse>(
      "/navigation.TileService/GetTile",
      [service](::navigation::GetTileRequest request, dispatch::CallStop stop) {
        return service->get_tile(std::move(request), std::move(stop));
      });
}

}  // namespace ostrane
