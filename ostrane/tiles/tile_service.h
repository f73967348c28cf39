// navigation.TileService: map tiles ("png" raster or "pbf" vector) for the
// car's clients, answered from the file cache (tile_cache.h) and, on a miss,
// fetched from the optional upstream tile server (tile_upstream.h) and
// stored for the next call.
//
// Without an upstream every call gets the empty reply at once, cached tiles
// included. An empty upstream text counts as configured. A 404 from the
// upstream is the empty reply too; any other failure is INTERNAL. When the
// call ends early (client gone, deadline passed) a running fetch is aborted
// and nothing is stored. A tile is up to max_tile_bytes: a call asks for
// room for its reply (call_stop.h) before it reads a cached file of that
// size, and once a fetched body is whole.
//
// Thread safety: the service is immutable apart from the client's own
// synchronised handle pool; any number of calls at once, uncoordinated
// (two misses of one tile both fetch it and both store it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/call_stop.h"
#include "ostrane/tiles/tile_cache.h"
#include "ostrane/tiles/tile_upstream.h"
#include "proto/navigation.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

class TileServiceImpl final {
 public:
  // The service over `cache`, fetching misses from `upstream` (the base URL,
  // used unchanged; absent: no upstream).
  TileServiceImpl(TileCache cache, std::optional<std::string> upstream);

  // Opens the cache at TILE_CACHE_DIR ("tile_cache" when unset), creating
  // it, and builds the service. Fails only when the directory cannot be
  // created ("Failed to create cache directory"). Blocks on the disk.
  static common::Result<std::shared_ptr<const TileServiceImpl>> create(std::optional<std::string> upstream);

  // The tile `request` names: from the cache, else from the upstream.
  asio::awaitable<common::Result<::navigation::GetTileResponse, grpc::Status>> get_tile(
      ::navigation::GetTileRequest request, dispatch::CallStop stop = {}) const;

  // Adds the rows of navigation.TileService to `table`.
  static void register_rows(std::shared_ptr<const TileServiceImpl> service, dispatch::MethodTable& table);

 private:
  const TileCache cache_;
  const std::optional<std::string> upstream_;
  const TileUpstream client_;  // synchronises itself
};

}  // namespace ostrane
