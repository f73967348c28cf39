#include "ostrane/transport/connection_drain.h"

#include "ostrane/transport/transport_limits.h"

namespace ostrane::transport {
namespace {

// Whether the connection has something a close could lose: a call in
// progress, or a request still arriving.
bool has_work(const Standing& s, uint32_t now_ms) {
  return s.calls_in_progress > 0 || (s.calls_waiting > 0 && now_ms - s.newest_waiting_ms < stalled_call_ms);
}

void frame_header(std::string& out, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream = 0) {
  out += {char(length >> 16),        char(length >> 8),  char(length),      char(type),  char(flags),
          char(stream >> 24 & 0x7f), char(stream >> 16), char(stream >> 8), char(stream)};
}

// HTTP/2's error code of a stream refused before any of it was processed.
constexpr char refused_stream = 0x7;

}  // namespace

void ConnectionDrain::queue_goaway(uint32_t last_stream) {
  // NO_ERROR, no debug data.
  frame_header(pending_, 8, frame_goaway, 0);
  pending_ += {char(last_stream >> 24 & 0x7f), char(last_stream >> 16), char(last_stream >> 8), char(last_stream),
               0, 0, 0, 0};
}

void ConnectionDrain::queue_refusals(FrameGuard& guard) {
  // Once the socket is shut for writing, or about to be both ways, the
  // client learns of them from the end of the connection.
  for (const uint32_t stream : guard.take_refused()) {
    if (phase_ != Phase::told) continue;
    frame_header(pending_, 4, frame_rst_stream, 0, stream);
    pending_ += {0, 0, 0, refused_stream};
  }
}

void ConnectionDrain::begin(FrameGuard& guard, uint32_t now_ms, bool client_bytes_unread, Reason reason) {
  if (closing()) return;
  reason_ = reason;
  // A connection that has had no call answered and has none in progress a
  // while after it opened, its client sending nothing just then, or one
  // stalling a call, is told and cut at once: no call of its client's is
  // lost by it. Any other client may be starting a call right now, and a
  // grpc client that reads the final GOAWAY first fails the calls it has
  // just started (grpc 1.51), where one that reads the first GOAWAY takes
  // new calls elsewhere.
  const Standing s = guard.standing();
  const bool stranger = s.calls_completed == 0 && s.calls_in_progress == 0 && !client_bytes_unread &&
                        now_ms - s.opened_ms >= close_ack_wait_ms;
  if (stranger || (s.calls_waiting > 0 && now_ms - s.oldest_waiting_ms >= stalled_call_ms)) {
    tell(guard, now_ms);
    deadline_ms_ = now_ms;
    return;
  }
  phase_ = Phase::asked;
  deadline_ms_ = now_ms + close_ack_wait_ms;
  queue_goaway(0x7fffffff);
  frame_header(pending_, 8, frame_ping, 0);
  pending_ += "goingnow";
  ping_end_ = pending_.size();
}

void ConnectionDrain::end_now(FrameGuard& guard) {
  if (phase_ == Phase::open || phase_ == Phase::asked) tell(guard, 0);
  phase_ = Phase::cut;
}

void ConnectionDrain::tell(FrameGuard& guard, uint32_t now_ms) {
  phase_ = Phase::told;
  deadline_ms_ = now_ms + close_grace_ms;
  const uint32_t last = guard.last_client_stream();
  queue_goaway(last);
  guard.refuse_streams_above(last);
}

void ConnectionDrain::wrote(FrameGuard& guard, size_t n) {
  guard.server_bytes(reinterpret_cast<const uint8_t*>(pending_.data()), n);
  pending_.erase(0, n);
  mid_frame_ = !guard.server_at_frame_boundary();
  if (ping_end_ == 0) return;
  if (n < ping_end_) {
    ping_end_ -= n;
  } else {
    ping_end_ = 0;
    ping_number_ = guard.server_pings();  // ours, the last written
  }
}

ConnectionDrain::Shut ConnectionDrain::step(FrameGuard& guard, uint32_t now_ms) {
  switch (phase_) {
    case Phase::open:
    case Phase::cut:
      return Shut::none;
    case Phase::asked:
      if (ping_number_ != 0 && guard.client_ping_acks() >= ping_number_) {
        answered_ = true;
        tell(guard, now_ms);
      } else if (expired(now_ms)) {
        tell(guard, now_ms);
        // No answer yet: a client that does not read, or one slowed by its
        // machine or its link, which may have sent calls before it read the
        // GOAWAY. Those in progress keep the grace, unless the client was
        // closed for leaving its replies unread; with none, nothing is lost.
        owed_ = reason_ == Reason::room && guard.standing().calls_in_progress > 0;
        if (!owed_) deadline_ms_ = now_ms;
      }
      return Shut::none;
    case Phase::told: {
      const bool delivered = pending_.empty() && !has_work(guard.standing(), now_ms);
      if (delivered || expired(now_ms)) {
        pending_.clear();
        // A client that reads gets everything, then the end, and closes its
        // end itself; so does a slow one whose calls have ended. One that
        // does not read has nothing to lose.
        if (!answered_ && !(owed_ && delivered)) {
          phase_ = Phase::cut;
          return Shut::both;
        }
        phase_ = Phase::shut;
        deadline_ms_ = now_ms + close_linger_ms;
        return Shut::write;
      }
      return Shut::none;
    }
    case Phase::shut:
      if (!expired(now_ms)) return Shut::none;
      phase_ = Phase::cut;
      return Shut::both;
  }
  return Shut::none;
}

std::optional<uint32_t> ConnectionDrain::deadline_ms() const {
  if (phase_ == Phase::open || phase_ == Phase::cut) return std::nullopt;
  return deadline_ms_;
}

}  // namespace ostrane::transport
