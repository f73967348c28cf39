// The error values the admin code builds from OS failures, worded by the
// OS alone so that each caller adds its own context.
//
// Thread safety: pure functions.
#pragma once

#include <system_error>

#include "common/error.h"
#include "common/file.h"

namespace ostrane::admin {

// The OS's text for `error_number` ("No such file or directory").
inline common::Error os_error(int error_number) {
  return common::Error(std::generic_category().message(error_number));
}

// The failure's text with its errno ("... (os error N)").
inline common::Error file_error(const common::FileError& e) { return common::Error(e.message_with_errno()); }

}  // namespace ostrane::admin
