// Follows the HTTP/2 frames of one connection, both ways, from the frame
// headers only (it never looks into a payload), for two purposes:
//
// The rules a client must keep, against floods grpc 1.51's HTTP/2 reader
// lets through (every limit from transport_limits.h):
//   - a header block continued without end (HEADERS without END_HEADERS,
//     then CONTINUATION frames): grpc buffers a header value that is not
//     yet complete however long it is declared, and checks the header-list
//     limit only once the client has acknowledged the server's settings;
//   - streams opened before the client acknowledges the settings: grpc
//     applies the concurrent-stream limit only after that acknowledgement,
//     so the guard applies it before (to the streams neither side has
//     ended);
//   - streams opened and reset at once, over and over (a "rapid reset"): a
//     reset stream no longer counts against the concurrent-stream limit,
//     but its call lives on until its cancellation has run; resets are
//     drawn from the connection's bucket and, beyond its share, from the
//     server's pool (ResetPool, transport_limits.h);
//   - PING and SETTINGS frames sent without reading the replies: grpc
//     queues an acknowledgement for each until it can write it; a client
//     may owe the server at most max_replies_unwritten of them.
// A client that breaks one loses the connection (client_bytes() is false).
//
// What the connection does, for the connection cap (connection_register.h):
// the calls it has open, whether each is still waiting for client bytes
// (its request not yet ended), the calls the server has ended, and when
// the client last sent anything for a call.
//
// Thread safety: none; the connection register locks a guard per
// connection. A test gives it its own clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "ostrane/dispatch/transport_limits.h"

namespace ostrane::dispatch {

// HTTP/2 frame types and flags.
inline constexpr uint8_t frame_data = 0x0, frame_headers = 0x1, frame_rst_stream = 0x3, frame_settings = 0x4,
                         frame_ping = 0x6, frame_goaway = 0x7, frame_continuation = 0x9;
inline constexpr uint8_t flag_ack = 0x1, flag_end_stream = 0x1, flag_end_headers = 0x4;

// Tokens counted in thousandths, refilled by the time elapsed (times wrap;
// only differences count).
struct TokenBucket {
  uint32_t thousandths;
  uint32_t ms;  // when last refilled
  // Refills to `now_ms` at `per_second` tokens a second, up to `cap` tokens;
  // true when a whole token is there to take.
  bool refill(uint32_t now_ms, uint32_t per_second, uint32_t cap);
  void take() { thousandths -= 1000; }
};

// The server's shared pool of resets (transport_limits.h), refilled in a
// tenth of a second. Thread safety: take() from any thread.
class ResetPool {
 public:
  // The process's pool.
  static ResetPool& server();
  // One reset from the pool at `now_ms`; false when it is empty.
  bool take(uint32_t now_ms);

 private:
  std::mutex mu_;
  TokenBucket bucket_{reset_pool * 1000, 0};  // guarded by mu_
  bool started_ = false;                      // guarded by mu_
};

// Splits a byte stream into HTTP/2 frame headers, skipping payloads.
class FrameReader {
 public:
  struct Header {
    uint32_t length;
    uint8_t type;
    uint8_t flags;
    uint32_t stream;
  };
  // `preface`: bytes to skip before the first frame (a client's 24).
  explicit FrameReader(size_t preface) : preface_left_(preface) {}

  // Calls `on_frame(header)` for every header completed by the `n` bytes;
  // stops, returning false, at the first call that returns false.
  template <class OnFrame>
  bool feed(const uint8_t* bytes, size_t n, OnFrame&& on_frame);

  // No frame begun and not ended: the next byte starts a frame.
  bool at_boundary() const { return preface_left_ == 0 && head_have_ == 0 && payload_left_ == 0; }

 private:
  size_t preface_left_;
  uint8_t head_[9] = {};
  size_t head_have_ = 0;
  size_t payload_left_ = 0;
};

// What a connection is doing, as the connection cap judges it.
struct Standing {
  uint32_t opened_ms = 0;         // when the connection was accepted
  uint32_t last_activity_ms = 0;  // the last frame of a call, either way
  uint32_t last_client_ms = 0;    // the last frame of a call from the client
  uint32_t calls_completed = 0;   // calls the server has ended
  uint32_t calls_open = 0;
  bool call_in_progress = false;  // a call whose request has ended, not its answer
};

class FrameGuard {
 public:
  // A steady clock in milliseconds (times wrap; only differences count).
  using Clock = uint32_t (*)();
  static uint32_t steady_ms();

  // `max_streams_before_ack` is the server's concurrent-stream limit.
  // `pool` must outlive the guard.
  explicit FrameGuard(uint32_t max_streams_before_ack, Clock now_ms = steady_ms,
                      ResetPool& pool = ResetPool::server());

  // Follows `n` more bytes the client sent; false once it broke a rule
  // (and for every call after).
  bool client_bytes(const uint8_t* bytes, size_t n);
  // Follows `n` more bytes the server wrote.
  void server_bytes(const uint8_t* bytes, size_t n);

  // True when the server's output is between frames, so a frame of our
  // own may be written.
  bool server_at_frame_boundary() const { return server_.at_boundary(); }
  // The highest stream the client has opened (for a GOAWAY).
  uint32_t last_client_stream() const { return last_stream_; }

  Standing standing() const;

 private:
  struct Call {
    uint32_t stream;
    bool request_ended;
  };
  bool client_frame(const FrameReader::Header& h);
  void server_frame(const FrameReader::Header& h);
  bool reset_allowed();
  Call* find(uint32_t stream);
  void close(uint32_t stream);

  const uint32_t max_streams_before_ack_;
  const Clock now_ms_;
  ResetPool& pool_;
  FrameReader client_{24};  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  FrameReader server_{0};
  size_t block_bytes_ = 0;
  bool in_block_ = false;
  bool settings_acknowledged_ = false;
  bool failed_ = false;
  uint32_t last_stream_ = 0;  // the highest stream id opened
  // The connection's resets.
  TokenBucket reset_bucket_{reset_burst * 1000, 0};
  // PINGs and SETTINGS received whose acknowledgement grpc has not written.
  uint32_t pings_owed_ = 0;
  uint32_t settings_owed_ = 0;
  // Open calls; beyond the array a call goes untracked (grpc refuses a
  // stream beyond max_open_calls once the settings are acknowledged, and
  // the guard before).
  Call calls_[2 * max_open_calls] = {};
  uint32_t calls_open_ = 0;
  Standing standing_;
};

template <class OnFrame>
bool FrameReader::feed(const uint8_t* bytes, size_t n, OnFrame&& on_frame) {
  while (n > 0) {
    size_t skip = 0;
    if (preface_left_ > 0) {
      skip = preface_left_ < n ? preface_left_ : n;
      preface_left_ -= skip;
    } else if (payload_left_ > 0) {
      skip = payload_left_ < n ? payload_left_ : n;
      payload_left_ -= skip;
    } else {
      skip = sizeof head_ - head_have_ < n ? sizeof head_ - head_have_ : n;
      for (size_t i = 0; i < skip; ++i) head_[head_have_ + i] = bytes[i];
      head_have_ += skip;
      if (head_have_ == sizeof head_) {
        head_have_ = 0;
        const Header h{uint32_t(head_[0]) << 16 | uint32_t(head_[1]) << 8 | head_[2], head_[3], head_[4],
                       (uint32_t(head_[5]) << 24 | uint32_t(head_[6]) << 16 | uint32_t(head_[7]) << 8 | head_[8]) &
                           0x7fffffff};
        payload_left_ = h.length;
        if (!on_frame(h)) return false;
      }
    }
    bytes += skip;
    n -= skip;
  }
  return true;
}

}  // namespace ostrane::dispatch
