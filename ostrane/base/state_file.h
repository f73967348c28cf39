// Reading a state file the server wrote.
//
// A state file is read only as the server writes it: a regular file under
// its own name (a symbolic link there is not followed: the server writes
// none, and the next rewrite would replace the link anyway), opened without
// blocking (a FIFO cannot hold the start), no longer than its reader takes,
// and UTF-8. A missing entry is the state before the first write. What
// start-up does with an entry it cannot read is state_file_aside.h's.
//
// Thread safety: free functions; callers keep one writer per file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

}  // namespace ostrane
