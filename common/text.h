// Text helpers for printing outside input safely.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// `text` with its control characters (C0, DEL and C1) escaped, so that
// outside input printed into a console or log line cannot start a new line
// or send terminal escapes: "\n", "\r", "\t" and "\0" by name, others as
// "\u{1b}". Everything else, backslashes and quotes included, is unchanged.
std::string escape_controls(std::string_view text);

// `text` itself when it has at most `max_bytes` bytes, else its longest
// prefix of at most `max_bytes` bytes that does not end inside a UTF-8
// character (the cut moves down over continuation bytes 0x80..0xBF).
std::string_view truncate_utf8(std::string_view text, size_t max_bytes);

// `text` itself when it has at most `max_bytes` bytes, else its
// truncate_utf8 prefix followed by a marker that says how much was cut
// (" [... 123 more bytes]"). For client text echoed into a status message
// or a log line: the reader sees where it came from without the server
// holding or sending megabytes of it.
std::string clip_text(std::string_view text, size_t max_bytes);

// `url` with the password of its user-info part replaced by "***"
// ("http://user:***@host/"); any other text is returned unchanged.
std::string mask_url_password(std::string_view url);

}  // namespace common
