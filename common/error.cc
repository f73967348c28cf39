#include "common/error.h"

#include <fmt/format.h>

namespace common {

std::string quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Error::debug() const {
  if (quoted_) return quote_escaped(chain_.front());
  std::string out = chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
      out += "\n    " + chain_[1];
    } else {
      for (size_t i = 1; i < chain_.size(); ++i) {
        out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
      }
    }
  }
  return out;
}

}  // namespace common
