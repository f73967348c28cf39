/*
 * Judges a client by its frame headers and keeps account of its calls. Client and server bytes go
 * through separate readers, which hand each finished header to client_frame() or server_frame().
 * Both work on one table of open calls and on the same counts of owed replies: the client's frames
 * fill them, the server's drain them, so the two directions must be fed to the same guard. Resets
 * also draw on token buckets, one per connection and one shared under a mutex.
 */
#include "ostrane/dispatch/frame_guard.h"

#include <time.h>

#include <algorithm>
#include <iterator>

namespace ostrane::dispatch {

uint32_t FrameGuard::steady_ms() {
  // The coarse clock (a few milliseconds' resolution) is a read of shared
  // memory, cheap enough for every frame of a call.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1'000'000);
}

ResetPool& ResetPool::server() {
  static ResetPool pool;
  return pool;
}

// At 100 tokens a second, 5 ms add 500 thousandths, half a token. The product is a whole number of
// thousandths, so frequent refills lose nothing to rounding; it is taken in 64 bits because a long
// idle time would overflow 32.
bool TokenBucket::refill(uint32_t now_ms, uint32_t per_second, uint32_t cap) {
  // Thousandths of a token: elapsed ms x tokens a second.
  const uint64_t refilled = thousandths + uint64_t(now_ms - ms) * per_second;
  ms = now_ms;
  thousandths = static_cast<uint32_t>(std::min<uint64_t>(refilled, uint64_t{cap} * 1000));
  return thousandths >= 1000;
}

bool ResetPool::take(uint32_t now_ms) {
  std::lock_guard lock(mu_);
  if (!started_) {
    started_ = true;
    bucket_.ms = now_ms;
  }
  if (!bucket_.refill(now_ms, reset_pool * 10, reset_pool)) return false;
  bucket_.take();
  return true;
}

FrameGuard::FrameGuard(uint32_t max_streams_before_ack, Clock now_ms, ResetPool& pool)
    : max_streams_before_ack_(max_streams_before_ack), now_ms_(now_ms), pool_(pool) {
  const uint32_t now = now_ms_();
  reset_bucket_.ms = now;
  standing_.opened_ms = standing_.last_activity_ms = standing_.last_client_ms = now;
}

bool FrameGuard::client_bytes(const uint8_t* bytes, size_t n) {
  // A refused header stops the reader in the middle of its input, so its position no longer
  // matches the stream; failed_ keeps it from being fed again.
  if (!failed_) failed_ = !client_.feed(bytes, n, [this](const FrameReader::Header& h) { return client_frame(h); });
  return !failed_;
}

void FrameGuard::server_bytes(const uint8_t* bytes, size_t n) {
  // The callback returns true for every header, so the reader follows all the output and
  // server_at_frame_boundary() stays exact.
  server_.feed(bytes, n, [this](const FrameReader::Header& h) {
    server_frame(h);
    return true;
  });
}

bool FrameGuard::client_frame(const FrameReader::Header& h) {
  switch (h.type) {
    case frame_settings:
      if ((h.flags & flag_ack) != 0) {
        settings_acknowledged_ = true;
        return true;
      }
      return ++settings_owed_ <= max_replies_unwritten;
    case frame_ping:
      return (h.flags & flag_ack) != 0 || ++pings_owed_ <= max_replies_unwritten;
    case frame_rst_stream:
      // The token is charged before the stream is looked up, so a reset of a stream already closed
      // or untracked costs one too.
      if (!reset_allowed()) return false;
      close(h.stream);
      standing_.last_client_ms = standing_.last_activity_ms = now_ms_();
      return true;
    case frame_data:
      if (Call* call = find(h.stream); call != nullptr) {
        call->request_ended = call->request_ended || (h.flags & flag_end_stream) != 0;
        standing_.last_client_ms = standing_.last_activity_ms = now_ms_();
      }
      return true;
    case frame_headers: {
      block_bytes_ = 0;
      in_block_ = true;
      const bool ended = (h.flags & flag_end_stream) != 0;
      // Stream ids only grow: a HEADERS frame on a lower one (trailers)
      // opens no stream.
      if (h.stream > last_stream_) {
        // Raised before the limits are checked, so it also covers streams that get no entry in
        // calls_. With a limit of 100 and 100 calls open, one more before the acknowledgement
        // fails the connection.
        last_stream_ = h.stream;
        if (!settings_acknowledged_ && calls_open_ >= max_streams_before_ack_) return false;
        if (calls_open_ < std::size(calls_)) calls_[calls_open_++] = Call{h.stream, ended};
      } else if (Call* call = find(h.stream); call != nullptr) {
        call->request_ended = call->request_ended || ended;
      }
      standing_.last_client_ms = standing_.last_activity_ms = now_ms_();
      break;
    }
    case frame_continuation:
      if (!in_block_) return true;
      break;
    default:
      return true;
  }
  // HEADERS or CONTINUATION of the block in progress.
  block_bytes_ += h.length;
  // The size is still checked on the frame that ends the block, so a single oversized HEADERS
  // frame is refused as well.
  if ((h.flags & flag_end_headers) != 0) in_block_ = false;
  return block_bytes_ <= max_header_block_bytes;
}

void FrameGuard::server_frame(const FrameReader::Header& h) {
  switch (h.type) {
    case frame_settings:
      // An acknowledgement with nothing owed is ignored, which keeps the unsigned count from
      // wrapping below zero.
      if ((h.flags & flag_ack) != 0 && settings_owed_ > 0) --settings_owed_;
      return;
    case frame_ping:
      if ((h.flags & flag_ack) != 0 && pings_owed_ > 0) --pings_owed_;
      return;
    case frame_rst_stream:
      close(h.stream);
      return;
    case frame_data:
      if (find(h.stream) != nullptr) standing_.last_activity_ms = now_ms_();
      return;
    case frame_headers:
      // Only a tracked call counts as completed. One the client has already reset is gone from the
      // table, and one the server resets is closed without being counted.
      if ((h.flags & flag_end_stream) != 0 && find(h.stream) != nullptr) {
        close(h.stream);
        ++standing_.calls_completed;
      }
      if (h.stream != 0) standing_.last_activity_ms = now_ms_();
      return;
    default:
      return;
  }
}

bool FrameGuard::reset_allowed() {
  const uint32_t now = now_ms_();
  if (!reset_bucket_.refill(now, resets_per_second, reset_burst)) return false;
  // Within its share a connection needs nothing of the pool.
  const bool within_share = uint32_t{reset_burst} * 1000 - reset_bucket_.thousandths < uint32_t{reset_share} * 1000;
  if (!within_share && !pool_.take(now)) return false;
  // Taken last, so a reset the pool refuses leaves the connection's own bucket unspent.
  reset_bucket_.take();
  return true;
}

FrameGuard::Call* FrameGuard::find(uint32_t stream) {
  for (uint32_t i = 0; i < calls_open_; ++i) {
    if (calls_[i].stream == stream) return &calls_[i];
  }
  return nullptr;
}

void FrameGuard::close(uint32_t stream) {
  // The last call moves into the gap, so the table has no order and a pointer from find() must not
  // be used after a close. An unknown stream changes nothing.
  if (Call* call = find(stream); call != nullptr) *call = calls_[--calls_open_];
}

Standing FrameGuard::standing() const {
  Standing s = standing_;
  s.calls_open = calls_open_;
  s.call_in_progress = std::any_of(calls_, calls_ + calls_open_, [](const Call& c) { return c.request_ended; });
  return s;
}

}  // namespace ostrane::dispatch
