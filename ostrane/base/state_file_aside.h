// What start-up does with a state file it cannot read (state_file.h).
//
// Anything at a state file's name that is not a file the server can have
// written is moved aside at start: renamed out of the way under a name that
// says so ("<path>.unreadable-<unix ms>"), with an ERROR line naming both
// paths and the reason, and the server starts with what it could read. Nothing is lost, and the next write makes
// a fresh file instead of failing on (or overwriting) what was there.
// Only causes that last are such: not a regular file, a link, too large,
// not UTF-8, no permission (and, for its caller, unparsable). A read that
// fails for a passing cause (EIO, EMFILE, ENOMEM, ...) leaves the file
// where it is: the server starts without it for now, with one ERROR line,
// and reads it again at the next start.
//
// Thread safety: free functions; callers keep one writer per file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ostrane/base/state_file.h"

namespace ostrane {

struct StateFileAtStart {
  std::optional<std::string> text;  // none: missing, moved aside or left unread
  std::string left_unread;          // the passing cause when left in place; empty otherwise
};

// read_state_file at start: an entry that cannot be read is moved aside or,
// for a passing cause, left in place (unreadable_state_file_at_start).
StateFileAtStart read_state_file_at_start(const std::string& path, size_t max_bytes, std::string_view what,
                                          std::string_view log_target);

struct StateFileParsedAtStart {
  std::optional<nlohmann::json> root;        // none: missing, moved aside, left unread or not parsed
  std::optional<common::Error> parse_error;  // it did not parse: the caller says why and moves it aside
  std::string left_unread;                   // the passing cause when left in place; empty otherwise
};

// parse_state_file at start: an entry that cannot be read is moved aside
// or, for a passing cause, left in place, as read_state_file_at_start
// does; one that does not parse is left to the caller with its error.
StateFileParsedAtStart parse_state_file_at_start(const std::string& path, size_t max_bytes, std::string_view what,
                                                 std::string_view log_target,
                                                 const common::JsonStreamedArray& streamed,
                                                 const common::JsonElementSink& on_element, size_t max_tree_bytes);

// What start-up does with the state file `path` that failed to read with
// `error`: moved aside (move_state_file_aside), or for a passing cause left
// in place with the ERROR line "<what> <path> could not be read (<why>);
// left in place; starting without it for now". True when left in place.
bool unreadable_state_file_at_start(const std::string& path, std::string_view what, const common::Error& error,
                                    std::string_view log_target);

// Renames `path` aside and logs ERROR under `log_target`: "<what> <path>
// could not be read (<why>); moved aside to <new path>; starting without
// it". Returns the new path, or nullopt when the rename failed (also logged
// at ERROR; the file stays where it is).
std::optional<std::string> move_state_file_aside(const std::string& path, std::string_view what,
                                                 std::string_view why, std::string_view log_target);

}  // namespace ostrane
