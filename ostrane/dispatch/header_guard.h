// A guard on the bytes clients send over the listener's connections,
// against three floods that grpc 1.51's HTTP/2 reader lets through:
//   - a header block continued without end (HEADERS without END_HEADERS,
//     then CONTINUATION frames): grpc buffers a header value that is not
//     yet complete however long it is declared (copying the whole buffer
//     again for every frame), and checks the header-list limit only once
//     the client has acknowledged the server's settings;
//   - streams opened before the client acknowledges the settings: grpc
//     applies the concurrent-stream limit only after that acknowledgement;
//   - streams opened and reset at once, over and over (a "rapid reset"):
//     a stream the client has reset no longer counts against the
//     concurrent-stream limit, but its call lives on in grpc and in the
//     dispatch pipeline until they have run its cancellation, and grpc
//     1.51 has no limit of its own on the rate of resets, so the calls
//     pile up by the hundred thousand.
// The guard follows the frame headers of what grpc reads from a watched
// connection (it never looks into a payload) and fails the read (as a
// reset connection) once a header block passes max_header_block_bytes,
// once a client that has not acknowledged the settings has opened more
// streams than the server allows at once, or once a client resets more
// than max_resets_in_window streams within reset_window_ms
// (transport_limits.h), so grpc closes the connection.
// It sees only what the client sends, so it cannot tell when the server
// ends a stream: before the acknowledgement it counts every stream
// opened, ended or not (a real client acknowledges at once).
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

#include "ostrane/dispatch/transport_limits.h"

namespace ostrane::dispatch::header_guard {

// Starts following the connection `fd`, accepted just now, before grpc
// reads from it. `max_streams_before_ack` is the server's concurrent-stream
// limit.
void watch(int fd, uint32_t max_streams_before_ack);

// The kernel's cookie of the socket `fd`, unique for the system's uptime;
// 0 when `fd` is not an open socket.
uint64_t socket_cookie(int fd);

// The frame follower itself, over the bytes a connection sends.
class FrameFollower {
 public:
  // A steady clock in milliseconds; read only when a reset arrives.
  using Clock = uint32_t (*)();
  static uint32_t steady_ms();

  explicit FrameFollower(uint32_t max_streams_before_ack, Clock now_ms = steady_ms)
      : max_streams_before_ack_(max_streams_before_ack), now_ms_(now_ms) {}
  // Follows `n` more bytes; false once the connection broke a rule (and
  // for every call after).
  bool feed(const uint8_t* bytes, size_t n);

 private:
  bool frame(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream);
  bool reset_allowed();

  const uint32_t max_streams_before_ack_;
  const Clock now_ms_;
  size_t preface_left_ = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  uint8_t head_[9] = {};
  size_t head_have_ = 0;
  size_t payload_left_ = 0;
  size_t block_bytes_ = 0;
  bool in_block_ = false;
  bool settings_acknowledged_ = false;
  uint32_t streams_before_ack_ = 0;
  uint32_t last_stream_ = 0;  // the highest stream id opened
  // The times of the last max_resets_in_window resets, oldest at
  // next_reset_ once the ring is full (times wrap; only differences count).
  uint32_t reset_ms_[max_resets_in_window] = {};
  uint32_t next_reset_ = 0;
  bool resets_full_ = false;
  bool failed_ = false;
};

}  // namespace ostrane::dispatch::header_guard
