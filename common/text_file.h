// Long texts written durably without being held whole: a writer hands its
// text to a TextSink piece by piece, and the sink of write_text_durably
// passes it to the temporary file through a buffer of its own, so that a
// state file of many megabytes costs one piece and the buffer in memory,
// not its whole text (and not twice that while a string grows).
//
// Thread safety: a sink belongs to one writer. Ownership: none kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace common {

// Where a writer puts its text, in order.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void append(std::string_view text) = 0;
};

// A sink that keeps the text in memory (small files, tests).
class StringTextSink final : public TextSink {
 public:
  void append(std::string_view text) override { text_ += text; }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// write_file_durably for the text that `produce` hands to the sink it is
// given. Text past `max_bytes` (its reader's bound) fails the write with
// too_large, so no write succeeds whose file would not read back. When
// `produce` returns false (its own failure, which it keeps), the write
// fails with Step::write and no errno. On any failure the temporary file
// is removed and the old file stays as it was.
Result<void, FileError> write_text_durably(const std::string& path, size_t max_bytes, unsigned mode,
                                           const std::function<bool(TextSink&)>& produce);

}  // namespace common
