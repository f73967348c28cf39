// Reading a state file the server wrote, and what start-up does with one it
// cannot read.
//
// A state file is read only as the server writes it: a regular file under
// its own name (a symbolic link there is not followed: the server writes
// none, and the next rewrite would replace the link anyway), opened without
// blocking (a FIFO cannot hold the start), no longer than its reader takes,
// and UTF-8. A missing entry is the state before the first write.
//
// Anything else at a state file's name is moved aside at start: renamed
// out of the way under a name that says so ("<path>.unreadable-<unix ms>"),
// with an ERROR line naming both paths and the reason, and the server
// starts with what it could read. Nothing is lost, and the next write makes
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

namespace ostrane {

// The text of the state file `path`: none when nothing has that name
// (ENOENT); an error whose text is the cause alone ("not a regular file",
// "a symbolic link (not followed)", "Permission denied (os error 13)",
// "file is larger than N bytes", "stream did not contain valid UTF-8") when
// the entry is not a file the server can have written, or could not be
// read now: then the error's kind is common::ErrorKind::unavailable.
common::Result<std::optional<std::string>> read_state_file(const std::string& path, size_t max_bytes);

// Whether `error` (of read_state_file, with any context added) has a
// passing cause, so that the file may read at a later try.
bool state_file_error_is_passing(const common::Error& error);

struct StateFileAtStart {
  std::optional<std::string> text;  // none: missing, moved aside or left unread
  std::string left_unread;          // the passing cause when left in place; empty otherwise
};

// read_state_file at start: an entry that cannot be read is moved aside or,
// for a passing cause, left in place (unreadable_state_file_at_start).
StateFileAtStart read_state_file_at_start(const std::string& path, size_t max_bytes, std::string_view what,
                                          std::string_view log_target);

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
