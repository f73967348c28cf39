// The graceful close of one connection, as well-kept HTTP/2 servers close
// one: a GOAWAY that still admits the streams in flight (last stream
// 2^31-1) and a PING behind it; once the client has answered the PING it
// has read the GOAWAY and opens no more streams, so the final GOAWAY names
// the last stream it opened, and the guard refuses any above it, each
// alone, answered with RST_STREAM (REFUSED_STREAM): a client that did not
// read in time retries those on a new connection, as not processed, and
// its calls in progress go on. Once the calls in progress have ended, the
// socket is shut for writing (the client reads everything, then the end),
// and once the client has closed its end, or a linger has passed, both
// ways. Every step has a deadline (transport_limits.h). A client that has
// not answered the PING in time gets the final GOAWAY all the same. Closed for room, it may
// only be slow (a loaded machine, a poor link): calls it has in progress
// still have the grace to end, as for one that answered; with none, or
// closed because it leaves its replies unread, its socket is shut both
// ways at once. So is one that has had no call answered and has none in
// progress a while after it opened, or that stalls a call.
//
// Our frames go into the server's output only after grpc's SETTINGS (a
// newcomer may be closed before grpc has greeted it) and between grpc's
// frames, and once one is begun grpc's writes wait until it is out (the
// register's sendmsg says EAGAIN meanwhile). No I/O here: the connection
// register writes what flush() hands it and shuts the socket as step()
// says.
//
// Thread safety: none; the register locks it with its connection's guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ostrane/transport/frame_guard.h"
#include "ostrane/transport/transport_limits.h"

namespace ostrane::transport {

// The longest a close takes, from its beginning to the socket shut both
// ways, whatever the client does: the wait for the PING's answer, the
// calls' grace and the linger.
inline constexpr uint32_t close_takes_at_most_ms = close_ack_wait_ms + close_grace_ms + close_linger_ms;

class ConnectionDrain {
 public:
  enum class Shut { none, write, both };
  // Why the connection is closed: for a newcomer's room at the cap, or
  // because its client leaves the replies it holds unread.
  enum class Reason { room, unread_replies };

  // Whether a close has begun.
  bool closing() const { return phase_ != Phase::open; }
  // Begins the close at `now_ms`; `client_bytes_unread`: the socket holds
  // bytes of the client grpc has not read yet.
  void begin(FrameGuard& guard, uint32_t now_ms, bool client_bytes_unread, Reason reason);
  // Or closes at once: the final GOAWAY to flush, then the socket is to be
  // shut both ways.
  void end_now(FrameGuard& guard);

  // Writes our frames where the server's output allows, through
  // `send(bytes, n)` (what it took, or <= 0 for nothing), following them
  // in `guard`: the refusals of the streams `guard` has refused too.
  template <class Send>
  void flush(FrameGuard& guard, Send&& send);
  // True while one of our frames is half written and the socket is still
  // open for writing: grpc must not write.
  bool mid_frame() const { return mid_frame_ && (phase_ == Phase::asked || phase_ == Phase::told); }

  // The next step at `now_ms`, after flush(): what to shut now, if
  // anything. May queue the final GOAWAY (flush again after it).
  Shut step(FrameGuard& guard, uint32_t now_ms);
  // When step() must next be called, however the connection is doing.
  std::optional<uint32_t> deadline_ms() const;

 private:
  enum class Phase { open, asked, told, shut, cut };
  void queue_goaway(uint32_t last_stream);
  void queue_refusals(FrameGuard& guard);
  void tell(FrameGuard& guard, uint32_t now_ms);
  bool expired(uint32_t now_ms) const { return int32_t(now_ms - deadline_ms_) >= 0; }
  void wrote(FrameGuard& guard, size_t n);

  Phase phase_ = Phase::open;
  uint32_t deadline_ms_ = 0;
  std::string pending_;  // our frames not yet written
  bool mid_frame_ = false;
  // Where our PING ends in pending_ (0: written, or none), and its number
  // among the server's PINGs once written (0: not yet).
  size_t ping_end_ = 0;
  uint32_t ping_number_ = 0;
  bool answered_ = false;  // the client answered our PING
  Reason reason_ = Reason::room;
  // Not answered in time, with calls in progress that still have the grace.
  bool owed_ = false;
};

template <class Send>
void ConnectionDrain::flush(FrameGuard& guard, Send&& send) {
  queue_refusals(guard);
  while (!pending_.empty() && (mid_frame_ || (guard.server_greeted() && guard.server_at_frame_boundary()))) {
    const long n = long(send(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size()));
    if (n <= 0) return;
    wrote(guard, size_t(n));
  }
}

}  // namespace ostrane::transport
