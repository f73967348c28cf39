// A guard on the bytes clients send over the listener's connections,
// against two floods that grpc 1.51's HTTP/2 reader lets through:
//   - a header block continued without end (HEADERS without END_HEADERS,
//     then CONTINUATION frames): grpc buffers a header value that is not
//     yet complete however long it is declared (copying the whole buffer
//     again for every frame), and checks the header-list limit only once
//     the client has acknowledged the server's settings;
//   - streams opened before the client acknowledges the settings: grpc
//     applies the concurrent-stream limit only after that acknowledgement.
// The guard follows the frame headers of what grpc reads from a watched
// connection (it never looks into a payload) and fails the read (as a
// reset connection) once a header block passes 64 KiB, or once a client
// that has not acknowledged the settings opens more streams than the
// server allows, so grpc closes the connection.
//
// It works by wrapping recvmsg(2), the one call grpc reads a connection
// with: the process's own definition takes precedence over the C
// library's for grpc's shared library. Reads of other descriptors pass
// through untouched; a watched descriptor number reused for another
// socket is told apart by the socket's cookie.
//
// Thread safety: watch() from the accept thread; the wrapped recvmsg from
// any thread, one reader at a time per connection (as grpc reads).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrane::dispatch::header_guard {

// The largest header block (HEADERS and its CONTINUATION frames, encoded)
// a connection may send: four times the 16 KiB header-list limit, as
// encoded fields are at most a few bytes longer than their text.
inline constexpr size_t max_header_block_bytes = 64 << 10;

// Starts following the connection `fd`, accepted just now, before grpc
// reads from it. `max_streams_before_ack` is the server's concurrent-stream
// limit.
void watch(int fd, uint32_t max_streams_before_ack);

// The frame follower itself, over the bytes a connection sends.
class FrameFollower {
 public:
  explicit FrameFollower(uint32_t max_streams_before_ack) : max_streams_before_ack_(max_streams_before_ack) {}
  // Follows `n` more bytes; false once the connection broke a rule (and
  // for every call after).
  bool feed(const uint8_t* bytes, size_t n);

 private:
  bool frame(uint32_t length, uint8_t type, uint8_t flags);

  const uint32_t max_streams_before_ack_;
  size_t preface_left_ = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  uint8_t head_[9] = {};
  size_t head_have_ = 0;
  size_t payload_left_ = 0;
  size_t block_bytes_ = 0;
  bool in_block_ = false;
  bool settings_acknowledged_ = false;
  uint32_t streams_before_ack_ = 0;
  bool failed_ = false;
};

}  // namespace ostrane::dispatch::header_guard
