// Sequential reading of an index file through a buffer of a fixed capacity,
// with skips and seeks, for the place-search bucket files and their
// companions.
//
// Failures are plain I/O errors: an OS failure reads "<text> (os error N)",
// and an exact read that meets the end of the file reads
// `short_read_message`. A read larger than the buffer goes straight into
// the caller's memory.
//
// Thread safety: one reader per thread; distinct readers may read the same
// file at once. The reader owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/file.h"

namespace routing_store {

inline constexpr const char* short_read_message = "failed to fill whole buffer";

// An OS failure as a plain I/O error.
common::Error os_error(int err);

// One positioned read of up to `n` bytes, resumed after an interruption;
// returns the count, 0 at the end of the file (also for positions a signed
// offset cannot reach).
common::Result<size_t> pread_some(int fd, char* out, size_t n, uint64_t position);

class BufferedFileReader {
 public:
  // `size_bytes` is the file's size when it was opened; exact reads and
  // lengths read from the file are checked against it.
  BufferedFileReader(common::FileDescriptor fd, uint64_t size_bytes, size_t capacity_bytes);

  BufferedFileReader(BufferedFileReader&&) = default;
  BufferedFileReader& operator=(BufferedFileReader&&) = default;

  uint64_t position() const { return position_; }
  // Bytes between the position and the file's size at open (0 past it).
  uint64_t remaining_bytes() const { return position_ < size_bytes_ ? size_bytes_ - position_ : 0; }

  // Reads exactly `n` bytes into `out`; fewer available is an error.
  common::Result<void> read_exact(void* out, size_t n);
  // Reads up to `n` bytes, fewer only at the end of the file; returns the
  // count.
  common::Result<size_t> read_up_to(void* out, size_t n);
  // Moves the position forward by `n` bytes without reading them; moving past
  // the end of the file is not an error.
  void skip(uint64_t n);
  // Moves to the absolute byte `offset`.
  void seek(uint64_t offset);

 private:
  // Refills the buffer at the position; false at the end of the file.
  common::Result<bool> fill();

  common::FileDescriptor fd_;
  uint64_t size_bytes_;
  size_t capacity_;
  std::unique_ptr<char[]> buffer_;  // allocated on first use
  size_t begin_ = 0;                // unread bytes are [begin_, end_)
  size_t end_ = 0;
  uint64_t position_ = 0;  // file position of buffer_[begin_]
};

// Opens the regular file `path` (common::open_regular_file) for buffered
// reading.
common::Result<BufferedFileReader, common::FileError> open_buffered_file(const std::string& path,
                                                                         size_t capacity_bytes);

// The next four bytes as an unsigned 32-bit little-endian number.
common::Result<uint32_t> read_u32_le(BufferedFileReader& reader);
// The next two bytes as an unsigned 16-bit little-endian number.
common::Result<uint16_t> read_u16_le(BufferedFileReader& reader);

}  // namespace routing_store
