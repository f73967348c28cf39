// Artifact files: their SHA-256 digests and how a graph file already on the
// machine is copied into the artifact directory.
//
// Both stream the file in chunks, so a graph of many gigabytes never sits
// in memory; the source is opened as an untrusted file (regular files only,
// so a named pipe or a device fails at once instead of blocking or filling
// the disk). The copy is durable (common/file.h): a new file that takes the
// destination name by rename, never an existing file rewritten in place, so
// a graph mapped from an older file of that name keeps its content.
//
// Thread safety: free functions; they block on the disk (seconds for a
// large file), so server code runs them on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ostrane::admin {

// The SHA-256 digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The digest of the file at `path`, likewise. Error "Failed to read <path>"
// over the cause.
common::Result<std::string> compute_file_sha256_hex(const std::string& path);

// Copies the regular file `source` to `destination` durably, in the kernel
// where it can (copy_file_range). The error carries the OS cause only;
// callers word the message. The copy is 0600: the source may be a file
// that only some users may read.
common::Result<void> copy_file_durably(const std::string& source, const std::string& destination);

}  // namespace ostrane::admin
