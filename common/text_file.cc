#include "common/text_file.h"

#include <cerrno>

namespace common {
namespace {

// Large enough that the system calls cost nothing beside the text's making.
constexpr size_t buffer_bytes = size_t{64} << 10;

// What the write's callback returns for its own two failures; which one
// it was is kept beside.
constexpr int own_failure_errno = ECANCELED;

// Collects the text in a buffer and writes it to the descriptor whenever
// the buffer is full; counts every byte against the bound.
class FileTextSink final : public TextSink {
 public:
  FileTextSink(int fd, size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) { buffer_.reserve(buffer_bytes); }

  void append(std::string_view text) override {
    if (error_ != 0) return;
    appended_ += text.size();
    if (appended_ > max_bytes_) {
      error_ = own_failure_errno;
      too_large_ = true;
      return;
    }
    if (buffer_.size() + text.size() > buffer_bytes) flush();
    if (text.size() >= buffer_bytes) {
      if (error_ == 0) error_ = write_all(fd_, text);
      return;
    }
    buffer_ += text;
  }

  bool too_large() const { return too_large_; }
  // 0, or the errno of the write that failed (own_failure_errno when the
  // text was too large).
  int finish() {
    flush();
    return error_;
  }

 private:
  void flush() {
    if (error_ == 0 && !buffer_.empty()) error_ = write_all(fd_, buffer_);
    buffer_.clear();
  }

  const int fd_;
  const size_t max_bytes_;
  std::string buffer_;
  size_t appended_ = 0;
  int error_ = 0;
  bool too_large_ = false;
};

}  // namespace

Result<void, FileError> write_text_durably(const std::string& path, size_t max_bytes, unsigned mode,
                                           const std::function<bool(TextSink&)>& produce) {
  bool too_large = false, produce_failed = false;
  Result<void, FileError> written = write_file_durably_with(
      path,
      [&](int fd) {
        FileTextSink sink(fd, max_bytes);
        if (!produce(sink)) {
          produce_failed = true;
          return own_failure_errno;
        }
        const int error_number = sink.finish();
        too_large = sink.too_large();
        return error_number;
      },
      mode);
  if (written) return written;
  if (too_large) return FileError{FileError::Step::too_large, 0, max_bytes};
  if (produce_failed) return FileError{FileError::Step::write, 0};
  return written;
}

}  // namespace common
