// What start-up does with a state file it cannot read (too large, not a
// regular file, not UTF-8, does not parse): the file is renamed out of the
// way under a name that says so ("<path>.unreadable-<unix ms>"), an ERROR
// line names both paths and the reason, and the server starts with what it
// could read. Nothing is lost, and the next write makes a fresh file
// instead of overwriting the old one.
//
// Thread safety: a free function; callers keep one writer per file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrane {

// Renames `path` aside and logs ERROR under `log_target`: "<what> <path>
// could not be read (<why>); moved aside to <new path>; starting without
// it". Returns the new path, or nullopt when the rename failed (also logged
// at ERROR; the file stays where it is).
std::optional<std::string> move_state_file_aside(const std::string& path, std::string_view what,
                                                 std::string_view why, std::string_view log_target);

}  // namespace ostrane
