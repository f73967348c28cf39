// Lossy UTF-8 decoding, for texts read from files or child processes that
// are shown to clients as they are but must be valid UTF-8 on the wire.
//
// Thread safety: a pure function.
#pragma once

#include <string>

namespace common {

// `text` as UTF-8 with every invalid sequence (each maximal ill-formed
// subpart) replaced by U+FFFD. A valid text is returned unchanged, without
// a copy.
std::string decode_utf8_lossy(std::string text);

}  // namespace common
