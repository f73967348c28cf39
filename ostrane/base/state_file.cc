#include "ostrane/base/state_file.h"

#include <cerrno>

#include <sys/stat.h>

#include "common/env.h"
#include "common/file.h"

namespace ostrane {

common::Result<std::optional<std::string>> read_state_file(const std::string& path, size_t max_bytes) {
  common::Result<std::string, common::FileError> text =
      common::read_regular_file(path, max_bytes, common::FinalLink::refuse);
  if (!text) {
    const common::FileError& e = text.error();
    if (e.step == common::FileError::Step::open && e.os_errno == ENOENT) return std::optional<std::string>();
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
  if (!common::is_valid_utf8(*text)) return common::Error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text).value());
}

bool state_file_error_is_passing(const common::Error& error) {
  return error.kind() == common::ErrorKind::unavailable;
}

}  // namespace ostrane
