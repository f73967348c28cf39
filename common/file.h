// Files opened on outside word and state files rewritten so that a power cut
// never leaves them half-written.
//
// Every file the server opens because a client, an operator or a data file
// named it is opened with `open_regular_file`: O_RDONLY | O_CLOEXEC, and
// O_NONBLOCK so that a FIFO or a device cannot block the open itself; it must
// then be a regular file. Every state or index file the server rewrites goes
// through `write_file_durably`: a unique sibling created exclusively (never
// following a link), written, fsync'ed, renamed over the file, and the
// directory fsync'ed; on any failure the sibling is removed and the old file
// stays as it was.
//
// Failures are `FileError` values that keep the errno, so each caller words
// its own message ("Failed to open graph file: …", "Failed to read …").
//
// Thread safety: free functions; `FileDescriptor` objects are not shared.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace common {

// Sole owner of an open descriptor; closes it when destroyed.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Why a file operation failed: the step and, for an OS failure, its errno.
struct FileError {
  enum class Step { open, stat, not_regular, too_large, read, create, write, sync, rename };
  Step step;
  int os_errno = 0;        // 0 for not_regular and too_large
  size_t limit_bytes = 0;  // for too_large

  // The OS's text ("No such file or directory"), or "not a regular file",
  // or "file is larger than N bytes".
  std::string message() const;
  // As message(), with " (os error N)" after an OS failure's text.
  std::string message_with_errno() const;
};

// Writes all of `bytes` to `fd`, resuming short and interrupted writes;
// 0 or an errno value.
int write_all(int fd, std::string_view bytes);

// fsyncs the directory that holds `path` ("." for a bare name), so that a
// file just created or renamed there survives a power cut; 0 or an errno
// value.
int sync_directory_of(const std::string& path);

// Opens `path` for reading, refusing anything but a regular file.
// Whether an open follows a symbolic link at the end of the path. Refuse
// where the name is all the server knows of the file (a session file named
// by its id): a planted link could name any file the server may read.
enum class FinalLink { follow, refuse };
Result<FileDescriptor, FileError> open_regular_file(const std::string& path, FinalLink link = FinalLink::follow);

// The whole content of the regular file `path`, refused with too_large
// before reading when it is longer than `max_bytes` (and when it grows past
// that while being read). Interrupted reads are resumed.
Result<std::string, FileError> read_regular_file(const std::string& path, size_t max_bytes,
                                                 FinalLink link = FinalLink::follow);

// Mode of a new file of the process (less the umask).
inline constexpr unsigned default_file_mode = 0666;
// Mode of a file that only the server's own user may read.
inline constexpr unsigned private_file_mode = 0600;

// Replaces `path` with `bytes` durably (see above). The temporary sibling is
// "<path>.tmp-XXXXXX", unique per write, so concurrent writers of one file
// never share it (the last rename wins). The new file has `mode` less the
// process's umask.
Result<void, FileError> write_file_durably(const std::string& path, std::string_view bytes,
                                           unsigned mode = default_file_mode);

// write_file_durably for a file whose reader refuses more than
// `reader_max_bytes`: longer content fails with too_large before anything
// is written, so the old file stays and no write succeeds whose file would
// not read back.
Result<void, FileError> write_file_durably_within(const std::string& path, std::string_view bytes,
                                                  size_t reader_max_bytes, unsigned mode = default_file_mode);

// As write_file_durably, for content too large to hold in memory:
// `write_content` writes it to the open temporary file (descriptor given)
// and returns 0, or an errno value, which fails the write as Step::write.
Result<void, FileError> write_file_durably_with(const std::string& path,
                                                const std::function<int(int fd)>& write_content,
                                                unsigned mode = default_file_mode);

// Creates `path` and its missing parents with mode 0700 (less the umask);
// directories that exist are left as they are. 0 or an errno value.
int create_private_directories(const std::string& path);

// create_private_directories, then `path` itself closed to 0700 where the
// process may change it: a directory an earlier version made 0755 becomes
// the server user's alone. 0 or the errno value of creating it.
int make_private_directory(const std::string& path);

// Takes every group and other permission off the regular file `path`
// (never following a link, never blocking on a FIFO): a file an earlier
// version wrote 0644 becomes 0600. A file with more than one hard link is
// left as it is (EMLINK): its other names may lie outside the server's
// directories, and the mode belongs to all of them. 0 or an errno value
// (ENOENT when missing).
int make_private_file(const std::string& path);

// make_private_file for every regular file directly in `dir` whose name
// `is_own_name` accepts: the caller names only files its server writes
// there, so a file someone else put in the directory keeps its mode.
// Returns how many were changed.
size_t make_private_files_in(const std::string& dir, const std::function<bool(std::string_view name)>& is_own_name);

// Whether `name` is the name of a temporary sibling of `file_name` as
// write_file_durably makes them ("<file_name>.tmp-XXXXXX").
bool is_temporary_sibling_of(std::string_view name, std::string_view file_name);

// Removes the temporary siblings that write_file_durably leaves behind when
// the process dies between creating one and renaming it: regular files
// directly in `dir` named "<name>.tmp-XXXXXX" (six of [a-z0-9]). Nothing
// else is touched, links included. Call it at start, before anything in
// `dir` is written. Returns how many were removed (0 for a missing or
// unreadable directory).
size_t remove_temporary_siblings(const std::string& dir);

}  // namespace common
