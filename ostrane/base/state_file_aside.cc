/*
 * Decides at start-up whether a state file that failed to read stays in place or is renamed. Both
 * readers hand a read error to unreadable_state_file_at_start, which calls move_state_file_aside
 * unless the cause is a passing one; its result tells them whether to fill left_unread. A parse
 * error instead goes back to the caller with the file still under its own name.
 */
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

StateFileAtStart read_state_file_at_start(const std::string& path, size_t max_bytes, std::string_view what,
                                          std::string_view log_target) {
  common::Result<std::optional<std::string>> text = read_state_file(path, max_bytes);
  if (!text) {
    StateFileAtStart unread;
    // A file that was not left in place keeps left_unread empty, so the caller sees the same
    // result as for a missing file and only the log tells them apart.
    if (unreadable_state_file_at_start(path, what, text.error(), log_target)) unread.left_unread = text.error().what();
    return unread;
  }
  return StateFileAtStart{std::move(text).value(), {}};
}

StateFileParsedAtStart parse_state_file_at_start(const std::string& path, size_t max_bytes, std::string_view what,
                                                 std::string_view log_target,
                                                 const common::JsonStreamedArray& streamed,
                                                 const common::JsonElementSink& on_element, size_t max_tree_bytes) {
  auto parsed = parse_state_file(path, max_bytes, streamed, on_element, max_tree_bytes);
  StateFileParsedAtStart out;
  if (parsed) {
    out.root = std::move(parsed).value();
    return out;
  }
  StateFileFailure failure = std::move(parsed).error();
  if (failure.step == StateFileFailure::Step::parse) {
    // Neither logged nor moved here. on_element may already have received elements that came
    // before the error.
    out.parse_error = std::move(failure.error);
  } else if (unreadable_state_file_at_start(path, what, failure.error, log_target)) {
    out.left_unread = failure.error.what();
  }
  return out;
}

bool unreadable_state_file_at_start(const std::string& path, std::string_view what, const common::Error& error,
                                    std::string_view log_target) {
  if (!state_file_error_is_passing(error)) {
    move_state_file_aside(path, what, error.root_cause(), log_target);
    return false;
  }
  LOG_ERROR(log_target, fmt::format("{} {} could not be read ({}); left in place; starting without it for now", what,
                                    path, error.root_cause()));
  return true;
}

std::optional<std::string> move_state_file_aside(const std::string& path, std::string_view what,
                                                 std::string_view why, std::string_view log_target) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Never over an earlier file moved aside (two in one millisecond).
  std::string aside = fmt::format("{}.unreadable-{}", path, now_ms);
  // rename() silently replaces an existing target, so names are tried until one is free: for path
  // "a" at 1700 ms, a.unreadable-1700, then a.unreadable-1700-1, then a.unreadable-1700-2.
  for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n) aside = fmt::format("{}.unreadable-{}-{}", path, now_ms, n);
  // Works on the directory entry, so a symbolic link is itself moved and its target stays
  // untouched.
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
