/*
 * Renders error chains as text, on one line, as a numbered cause list or as a quoted string.
 */
#include "common/error.h"

#include <fmt/format.h>

#include "common/text.h"

namespace common {

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  size_t start = 0;
  // The extra pass at i == text.size() flushes the run after the last quote or backslash.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '"' && text[i] != '\\') continue;
    out += escape_controls(text.substr(start, i - start));
    if (i < text.size()) {
      out.push_back('\\');
      out.push_back(text[i]);
    }
    start = i + 1;
  }
  out.push_back('"');
  return out;
}

std::string Error::chain_text() const {
  std::string out = chain_.front();
  for (size_t i = 1; i < chain_.size(); ++i) {
    if (chain_[i] != chain_[i - 1]) out += ": " + chain_[i];
  }
  return out;
}

std::string Error::debug() const {
  // context() clears `quoted_`, so a quoted error has a single message.
  if (quoted_) return quote_escaped(chain_.front());
  std::string out = chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
      out += "\n    " + chain_[1];
    } else {
      for (size_t i = 1; i < chain_.size(); ++i) {
        // Numbering starts at 0 for the first cause below the outermost message.
        out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
      }
    }
  }
  return out;
}

}  // namespace common
