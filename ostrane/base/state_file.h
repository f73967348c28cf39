// Reading a state file the server wrote, whole (small files) or as it is
// parsed (files whose text and tree would cost more than their state).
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

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_stream.h"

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

// How parse_state_file failed: reading (read_state_file's causes, and a
// read error or bytes that are not UTF-8 met while parsing) or parsing
// (the parser's error or the element sink's).
struct StateFileFailure {
  enum class Step { read, parse };
  Step step;
  common::Error error;
};

// The state file `path` parsed as it is read, never held whole
// (common/json_stream.h): the tree of what is not streamed, the streamed
// array's elements handed to `on_element` (within `streamed`'s bound each,
// the rest within `max_tree_bytes`); none when nothing has that name. The
// read failures are read_state_file's, with the same kinds.
common::Result<std::optional<nlohmann::json>, StateFileFailure> parse_state_file(
    const std::string& path, size_t max_bytes, const common::JsonStreamedArray& streamed,
    const common::JsonElementSink& on_element, size_t max_tree_bytes);

}  // namespace ostrane
