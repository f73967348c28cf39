// Text helpers for printing outside input safely.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` with its control characters (C0, DEL and C1) escaped, so that
// outside input printed into a console or log line cannot start a new line
// or send terminal escapes: "\n", "\r", "\t" and "\0" by name, others as
// "\u{1b}". Everything else, backslashes and quotes included, is unchanged.
std::string escape_controls(std::string_view text);

// `url` with the password of its user-info part replaced by "***"
// ("http://user:***@host/"); any other text is returned unchanged.
std::string mask_url_password(std::string_view url);

}  // namespace common
