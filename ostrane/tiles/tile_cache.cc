/*
 * Turns tile coordinates into a file path below one directory, and looks up, reads or replaces
 * that file. Callers chain tile_relative_path and path_of, then pass the result to the other
 * members, which use it unchecked. No file state is kept between calls, so a file can change
 * between contains, bytes_at and read.
 */
#include "ostrane/tiles/tile_cache.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ostrane/tiles/tile_upstream.h"

namespace ostrane {

std::string tile_relative_path(int32_t zoom, int32_t x, int32_t y, std::string_view extension) {
  return fmt::format("{}/{}/{}.{}", zoom, x, y, extension);
}

common::Result<TileCache> TileCache::open(std::string directory) {
  // create_directories("") fails; the empty text names the working directory.
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
      return common::Error(fmt::format("{}: {} (os error {})", directory, ec.message(), ec.value()))
          .context("Failed to create cache directory");
    }
  }
  return TileCache(std::move(directory));
}

std::string TileCache::path_of(std::string_view relative) const {
  // With an empty directory_ the join yields `relative` alone, such as "3/1/2.png", which resolves
  // against the working directory.
  return (std::filesystem::path(directory_) / relative).string();
}

bool TileCache::contains(const std::string& path) const {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

size_t TileCache::bytes_at(const std::string& path) const {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return 0;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  // Clamped before narrowing to size_t: a 20 MiB file reports 16777217, one past the limit.
  return ec ? 0 : size_t(std::min<uintmax_t>(bytes, max_tile_bytes + 1));
}

common::Result<std::string, common::FileError> TileCache::read(const std::string& path) const {
  // Nothing larger is ever stored (see max_tile_bytes).
  return common::read_regular_file(path, max_tile_bytes);
}

bool TileCache::store(const std::string& path, std::string_view bytes) const {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // Tests ec because create_directories also returns false when the directories already exist.
  if (ec) return false;
  return common::write_file_durably(path, bytes).ok();
}

}  // namespace ostrane
