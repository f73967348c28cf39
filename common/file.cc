/*
 * Opens, reads, replaces and restricts files through POSIX calls, reporting failures as errno
 * values or as a FileError that names the failed step. Readers share open_regular_file, which
 * checks the opened descriptor and not the name. The write functions all end in
 * write_file_durably_with, whose order is create a sibling, write, fsync, close, rename, then
 * fsync the directory. The sibling's name pattern is shared with the cleanup function, so the two
 * must change together.
 */
#include "common/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/paths.h"

namespace common {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Taking the descriptor out of `other` leaves -1 there, so it is closed by one owner only.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileError::message() const {
  switch (step) {
    case Step::not_regular:
      return "not a regular file";
    case Step::too_large:
      return fmt::format("file is larger than {} bytes", limit_bytes);
    default:
      return std::error_code(os_errno, std::generic_category()).message();
  }
}

std::string FileError::message_with_errno() const {
  if (os_errno == 0) return message();
  return fmt::format("{} (os error {})", message(), os_errno);
}

namespace {

// Reads errno at once, so call it directly after the failed call, before anything else can
// overwrite it.
FileError os_failure(FileError::Step step) { return FileError{step, errno}; }

// The directory part of `path` for fsync ("." for a bare name).
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Six characters from [a-z0-9], different for every call of the process.
std::string random_suffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = std::random_device{}() ^ (uint64_t(::getpid()) << 32);
  // The seed is fixed for the process and the counter moves each call to a new starting value,
  // which the shifts and multiplication then mix. Names can still collide with files already on
  // disk, so the creating loop retries on EEXIST.
  uint64_t x = seed + counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  std::string out(6, '0');
  for (char& c : out) {
    c = "abcdefghijklmnopqrstuvwxyz0123456789"[x % 36];
    x /= 36;
  }
  return out;
}

constexpr std::string_view temp_marker = ".tmp-";
constexpr size_t suffix_length = 6;

bool is_temporary_sibling_name(std::string_view name) {
  // Something must stand before the marker: ".tmp-ab12cd" alone is 11 characters and is refused,
  // while "a.json.tmp-ab12cd" has 17, which puts the marker at 17 - 6 - 5 = 6.
  if (name.size() <= temp_marker.size() + suffix_length) return false;
  const size_t marker = name.size() - suffix_length - temp_marker.size();
  if (name.substr(marker, temp_marker.size()) != temp_marker) return false;
  for (char c : name.substr(name.size() - suffix_length)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

bool is_temporary_sibling_of(std::string_view name, std::string_view file_name) {
  // The exact length forces `file_name` to be everything before the marker, so a sibling of
  // "a.json" is not taken for one of "a".
  return is_temporary_sibling_name(name) && name.size() == file_name.size() + temp_marker.size() + suffix_length &&
         name.starts_with(file_name);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Interrupted before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int sync_directory_of(const std::string& path) {
  FileDescriptor dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

Result<FileDescriptor, FileError> open_regular_file(const std::string& path, FinalLink link) {
  // A path with a NUL inside would name a different file than the one asked for.
  if (path.find('\0') != std::string::npos) return FileError{FileError::Step::open, ENOENT};
  const int no_follow = link == FinalLink::refuse ? O_NOFOLLOW : 0;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
  if (!fd.valid()) return os_failure(FileError::Step::open);
  // Checking the descriptor, not the path, means the file tested is the one returned even if the
  // name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_failure(FileError::Step::stat);
  if (!S_ISREG(st.st_mode)) return FileError{FileError::Step::not_regular};
  return fd;
}

Result<std::string, FileError> read_regular_file(const std::string& path, size_t max_bytes, FinalLink link) {
  auto fd = open_regular_file(path, link);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_failure(FileError::Step::stat);
  // Refusing here also bounds the reserve below by `max_bytes`.
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return FileError{FileError::Step::too_large, 0, max_bytes};
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(FileError::Step::read);
    if (n == 0) break;
    // The size from fstat is only a snapshot, so the limit is checked again before each append;
    // reading goes on until end of file, not until that size.
    if (text.size() + static_cast<size_t>(n) > max_bytes) {
      return FileError{FileError::Step::too_large, 0, max_bytes};
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

Result<void, FileError> write_file_durably_within(const std::string& path, std::string_view bytes,
                                                  size_t reader_max_bytes, unsigned mode) {
  if (bytes.size() > reader_max_bytes) return FileError{FileError::Step::too_large, 0, reader_max_bytes};
  return write_file_durably(path, bytes, mode);
}

Result<void, FileError> write_file_durably(const std::string& path, std::string_view bytes, unsigned mode) {
  return write_file_durably_with(path, [bytes](int fd) { return write_all(fd, bytes); }, mode);
}

Result<void, FileError> write_file_durably_with(const std::string& path,
                                                const std::function<int(int fd)>& write_content, unsigned mode) {
  if (path.empty() || path.find('\0') != std::string::npos) return FileError{FileError::Step::create, ENOENT};
  // A fresh name created exclusively (O_EXCL never follows a link planted
  // under it), with the caller's mode before the umask.
  std::string temp;
  FileDescriptor fd;
  // Only a name already taken is worth another attempt; any other error, such as a missing
  // directory, would repeat and ends the loop.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temp = path + std::string(temp_marker) + random_suffix();
    // A failed open yields -1, and assigning that closes nothing, so errno still holds open's
    // error for the checks below.
    fd = FileDescriptor(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return os_failure(FileError::Step::create);
  // The error number arrives as an argument, so it is fixed before unlink can change errno.
  auto fail = [&](FileError::Step step, int error_number) {
    FileError e{step, error_number};
    ::unlink(temp.c_str());
    return e;
  };
  if (const int error_number = write_content(fd.get()); error_number != 0) {
    return fail(FileError::Step::write, error_number);
  }
  // The content must reach the disk before the rename; otherwise a power cut could leave the final
  // name on a file with missing data.
  if (::fsync(fd.get()) != 0) return fail(FileError::Step::sync, errno);
  // Assigning an empty descriptor closes the temporary file before it is renamed.
  fd = FileDescriptor();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(FileError::Step::rename, errno);
  // The rename itself is durable only once the directory is.
  if (const int error_number = sync_directory_of(path); error_number != 0) {
    // The temporary name no longer exists after the rename, so there is nothing to unlink here.
    return FileError{FileError::Step::sync, error_number};
  }
  return Ok{};
}

size_t remove_temporary_siblings(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return 0;
  const int dir_fd = ::dirfd(d);
  size_t removed = 0;
  while (const dirent* entry = ::readdir(d)) {
    if (!is_temporary_sibling_name(entry->d_name)) continue;
    struct stat st {};
    // The entry is examined without following links, so a symbolic link with a matching name is
    // skipped even when it points at a regular file.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

int create_private_directories(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return ENOENT;
  // Each prefix that ends before a slash, then the whole path.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // For "/a/b" this gives "/a" and then "/a/b": the search starts at index 1 to pass over a
    // leading slash, and npos makes substr return the whole path.
    const std::string prefix = path.substr(0, end);
    // EEXIST is also what mkdir reports when a plain file has the name, so the type of the final
    // path is checked after the loop.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int make_private_directory(const std::string& path) {
  if (const int error_number = create_private_directories(path); error_number != 0) return error_number;
  // Best effort: a directory of another user stays usable as it was.
  ::chmod(path.c_str(), 0700);
  return 0;
}

int make_private_file(const std::string& path) {
  // Opened, not chmod'ed by name: a link planted under the name is refused
  // here instead of opening up whatever it points at.
  Result<FileDescriptor, FileError> fd = open_regular_file(path, FinalLink::refuse);
  // A file that is not regular carries errno 0, which would read as success, so it is reported as
  // EINVAL.
  if (!fd) return fd.error().os_errno != 0 ? fd.error().os_errno : EINVAL;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return errno;
  // A file that is already private succeeds here, before the link count matters.
  if ((st.st_mode & 077) == 0) return 0;
  if (st.st_nlink > 1) return EMLINK;
  // The mask keeps the owner's bits and the set-id and sticky bits and drops the file type: 0644
  // becomes 0600, and 0755 becomes 0700.
  return ::fchmod(fd->get(), st.st_mode & 07700) == 0 ? 0 : errno;
}

size_t make_private_files_in(const std::string& dir, const std::function<bool(std::string_view name)>& is_own_name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return 0;
  const int dir_fd = ::dirfd(d);
  size_t changed = 0;
  while (const dirent* entry = ::readdir(d)) {
    if (!is_own_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Files that are already private are skipped so that the count covers only those whose mode
    // was changed.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    if (make_private_file(join_path(dir, entry->d_name)) == 0) ++changed;
  }
  ::closedir(d);
  return changed;
}

}  // namespace common
