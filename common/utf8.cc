#include "common/utf8.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

namespace common {

std::string decode_utf8_lossy(std::string text) {
  const std::string_view bytes = text;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int64_t length = int64_t(bytes.size());
  int64_t i = 0;
  // Most texts are ASCII or valid: copy them unchanged.
  while (i < length && s[i] < 0x80) ++i;
  std::string out;
  int64_t copied = 0;  // bytes before this are in `out` already
  while (i < length) {
    const int64_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0) continue;
    if (out.empty()) out.reserve(bytes.size() + 16);
    out.append(bytes.substr(size_t(copied), size_t(begin - copied)));
    out.append("\xEF\xBF\xBD");
    copied = i;
  }
  if (copied == 0) return text;
  out.append(bytes.substr(size_t(copied)));
  return out;
}

}  // namespace common
