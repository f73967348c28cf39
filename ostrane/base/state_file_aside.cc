#include "ostrane/base/state_file_aside.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "common/file.h"
#include "common/log.h"

namespace ostrane {

std::optional<std::string> move_state_file_aside(const std::string& path, std::string_view what,
                                                 std::string_view why, std::string_view log_target) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Never over an earlier file moved aside (two in one millisecond).
  std::string aside = fmt::format("{}.unreadable-{}", path, now_ms);
  for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n) aside = fmt::format("{}.unreadable-{}-{}", path, now_ms, n);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    LOG_ERROR(log_target, fmt::format("{} {} could not be read ({}) and could not be moved aside: {}", what, path, why,
                                      std::strerror(errno)));
    return std::nullopt;
  }
  (void)common::sync_directory_of(path);
  LOG_ERROR(log_target,
            fmt::format("{} {} could not be read ({}); moved aside to {}; starting without it", what, path, why, aside));
  return aside;
}

}  // namespace ostrane
