/*
 * Serves small reads from a heap buffer and large ones straight into the caller's memory, all
 * through pread at explicit positions. The descriptor's own offset plays no part: position_ alone
 * says where the next byte comes from. read_exact and the little-endian helpers go through
 * read_up_to, which calls fill when the buffer runs dry. skip and seek change only the indices and
 * position_, so they make no system call.
 */
#include "routing_store/buffered_file_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace routing_store {

common::Error os_error(int err) {
  return common::Error(common::FileError{common::FileError::Step::read, err}.message_with_errno());
}

common::Result<size_t> pread_some(int fd, char* out, size_t n, uint64_t position) {
  // off_t is signed, so casting a larger position would yield a negative offset and an error from
  // pread instead of an end of file.
  if (position > uint64_t(std::numeric_limits<off_t>::max())) return size_t(0);
  for (;;) {
    const ssize_t got = ::pread(fd, out, n, off_t(position));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return os_error(errno);
  }
}

BufferedFileReader::BufferedFileReader(common::FileDescriptor fd, uint64_t size_bytes,
                                       size_t capacity_bytes)
    : fd_(std::move(fd)), size_bytes_(size_bytes), capacity_(std::max<size_t>(capacity_bytes, 1)) {}

common::Result<bool> BufferedFileReader::fill() {
  // Not value-initialised: only the bytes a read brings in are touched.
  if (!buffer_) buffer_.reset(new char[capacity_]);
  auto got = pread_some(fd_.get(), buffer_.get(), capacity_, position_);
  if (!got) return std::move(got).error();
  // fill runs only when begin_ == end_, so no unread byte is overwritten. After an error the range
  // is still empty and position_ unchanged.
  begin_ = 0;
  end_ = *got;
  return *got > 0;
}

common::Result<size_t> BufferedFileReader::read_up_to(void* out, size_t n) {
  char* dst = static_cast<char*>(out);
  size_t done = 0;
  // With capacity 8, 3 bytes buffered and n = 20, 3 bytes are copied and the other 17 are read
  // directly. If that read brings only 12, the last 5 come through fill.
  while (done < n) {
    if (begin_ < end_) {
      const size_t take = std::min(n - done, end_ - begin_);
      std::memcpy(dst + done, buffer_.get() + begin_, take);
      begin_ += take;
      position_ += take;
      done += take;
    } else if (n - done >= capacity_) {
      auto got = pread_some(fd_.get(), dst + done, n - done, position_);
      if (!got) return std::move(got).error();
      if (*got == 0) break;
      position_ += *got;
      done += *got;
    } else {
      auto more = fill();
      if (!more) return std::move(more).error();
      if (!*more) break;
    }
  }
  return done;
}

common::Result<void> BufferedFileReader::read_exact(void* out, size_t n) {
  auto got = read_up_to(out, n);
  if (!got) return std::move(got).error();
  // Nothing is rewound on failure: position_ stays behind the bytes that did arrive, and these are
  // already in out.
  if (*got < n) return common::Error(short_read_message);
  return common::Ok{};
}

void BufferedFileReader::skip(uint64_t n) {
  if (n <= end_ - begin_) {
    begin_ += size_t(n);
    position_ += n;
    return;
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // A plain sum could wrap round to a small offset and send the next read back into the file. The
  // position stops at the maximum instead, where pread_some reports the end of the file.
  position_ = n > max - position_ ? max : position_ + n;
  begin_ = end_ = 0;
}

void BufferedFileReader::seek(uint64_t offset) {
  const uint64_t buffer_start = position_ - begin_;
  if (offset >= buffer_start && offset - buffer_start <= end_) {
    begin_ = size_t(offset - buffer_start);
    position_ = offset;
    return;
  }
  position_ = offset;
  begin_ = end_ = 0;
}

common::Result<BufferedFileReader, common::FileError> open_buffered_file(const std::string& path,
                                                                         size_t capacity_bytes) {
  auto fd = common::open_regular_file(path);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return common::FileError{common::FileError::Step::stat, errno};
  return BufferedFileReader(std::move(*fd), uint64_t(st.st_size), capacity_bytes);
}

common::Result<uint32_t> read_u32_le(BufferedFileReader& reader) {
  unsigned char b[4];
  if (auto r = reader.read_exact(b, sizeof b); !r) return std::move(r).error();
  // Each byte is widened before its shift, because a promoted int would overflow for b[3] >= 0x80.
  // The bytes 78 56 34 12 give 0x12345678.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

common::Result<uint16_t> read_u16_le(BufferedFileReader& reader) {
  unsigned char b[2];
  if (auto r = reader.read_exact(b, sizeof b); !r) return std::move(r).error();
  return uint16_t(b[0] | b[1] << 8);
}

}  // namespace routing_store
