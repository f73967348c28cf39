#include "ostrane/base/state_file.h"

#include <cerrno>

#include <sys/stat.h>

#include "common/env.h"
#include "common/file.h"

namespace ostrane {

namespace {

bool is_missing(const common::FileError& e) { return e.step == common::FileError::Step::open && e.os_errno == ENOENT; }

// The error of a state file that failed to open or read with `e`.
common::Error unreadable(const std::string& path, const common::FileError& e) {
  // O_NOFOLLOW says ELOOP for a link at the end of the path; the OS's
  // text for it ("Too many levels of symbolic links") would mislead.
  struct stat st {};
  if (e.step == common::FileError::Step::open && e.os_errno == ELOOP && ::lstat(path.c_str(), &st) == 0 &&
      S_ISLNK(st.st_mode)) {
    return common::Error("a symbolic link (not followed)");
  }
  // Not a file the server writes, or one it may not read: that lasts.
  // Any other OS failure (EIO, EMFILE, ENOMEM, ...) may pass.
  const bool lasting = e.os_errno == 0 || e.os_errno == EACCES || e.os_errno == EPERM;
  if (lasting) return common::Error(e.message_with_errno());
  return common::Error::of_kind(common::ErrorKind::unavailable, e.message_with_errno());
}

}  // namespace

common::Result<std::optional<std::string>> read_state_file(const std::string& path, size_t max_bytes) {
  common::Result<std::string, common::FileError> text =
      common::read_regular_file(path, max_bytes, common::FinalLink::refuse);
  if (!text) {
    if (is_missing(text.error())) return std::optional<std::string>();
    return unreadable(path, text.error());
  }
  if (!common::is_valid_utf8(*text)) return common::Error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text).value());
}

common::Result<std::optional<nlohmann::json>, StateFileFailure> parse_state_file(
    const std::string& path, size_t max_bytes, const common::JsonStreamedArray& streamed,
    const common::JsonElementSink& on_element, size_t max_tree_bytes) {
  using Failure = StateFileFailure;
  common::Result<common::FileDescriptor, common::FileError> fd =
      common::open_regular_file(path, common::FinalLink::refuse);
  if (!fd) {
    if (is_missing(fd.error())) return std::optional<nlohmann::json>();
    return Failure{Failure::Step::read, unreadable(path, fd.error())};
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return Failure{Failure::Step::read, unreadable(path, {common::FileError::Step::stat, errno})};
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return Failure{Failure::Step::read, unreadable(path, {common::FileError::Step::too_large, 0, max_bytes})};
  }
  common::JsonFileInput input(fd->get(), max_bytes);
  common::Result<nlohmann::json> root = common::parse_json_streaming(input.stream(), streamed, on_element, max_tree_bytes);
  // A read that failed ends the parser's input: its error is the cause.
  if (input.failure()) return Failure{Failure::Step::read, *input.failure()};
  if (!root) return Failure{Failure::Step::parse, std::move(root).error()};
  return std::optional<nlohmann::json>(std::move(root).value());
}

bool state_file_error_is_passing(const common::Error& error) {
  return error.kind() == common::ErrorKind::unavailable;
}

}  // namespace ostrane
