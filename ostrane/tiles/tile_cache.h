// The tile proxy's file cache: one file per tile at
// <directory>/<zoom>/<x>/<y>.<extension>, holding the tile's bytes exactly as
// the upstream sent them; no index, no expiry.
//
// Numbers are written in decimal with a leading "-" when negative, and the
// extension is one of two fixed words, so no request can name a path
// outside the directory. An empty directory text means the working
// directory (nothing is created for it).
//
// A tile is stored through a unique temporary sibling that is renamed into
// place (common::write_file_durably), so a reader never sees a half-written
// tile, and a failed store leaves nothing behind; concurrent stores of one
// tile are not coordinated (the last rename wins).
//
// Blocking: `open`, `read` and `store` touch the disk and belong on the
// blocking pool; `contains` is one status query.
// Thread safety: a TileCache is immutable; every member may be called from
// any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/file.h"

namespace ostrane {

// "<zoom>/<x>/<y>.<extension>": a tile's place below the cache directory
// and below the upstream's "/tiles/".
std::string tile_relative_path(int32_t zoom, int32_t x, int32_t y, std::string_view extension);

class TileCache {
 public:
  // Creates `directory` with its missing parents (an existing one is fine;
  // new ones get 0777 less the umask). Fails with the outermost message
  // "Failed to create cache directory" over the operating system's error.
  static common::Result<TileCache> open(std::string directory);

  // `relative` (from tile_relative_path) below the cache directory.
  std::string path_of(std::string_view relative) const;

  // True when anything stands at `path`, a directory too; a failed query
  // counts as nothing.
  bool contains(const std::string& path) const;

  // The bytes of the file at `path` (0 for anything else, or a failed
  // query): one status query, what read() will take.
  size_t bytes_at(const std::string& path) const;

  // The whole file at `path`, which must be a regular file.
  common::Result<std::string, common::FileError> read(const std::string& path) const;

  // Creates the parent directories of `path` and replaces the file with
  // `bytes`. Returns false when either step failed (nothing then changed at
  // `path`).
  bool store(const std::string& path, std::string_view bytes) const;

  const std::string& directory() const { return directory_; }

 private:
  explicit TileCache(std::string directory) : directory_(std::move(directory)) {}

  std::string directory_;
};

}  // namespace ostrane
