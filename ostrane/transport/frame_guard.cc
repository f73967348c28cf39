#include "ostrane/transport/frame_guard.h"

#include <time.h>

#include <iterator>
#include <utility>

namespace ostrane::transport {

uint32_t FrameGuard::steady_ms() {
  // The coarse clock (a few milliseconds' resolution) is a read of shared
  // memory, cheap enough for every frame of a call.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1'000'000);
}

FrameGuard::FrameGuard(TransportLoad& load, ResetPool& pool, Clock now_ms)
    : load_(load), now_ms_(now_ms), resets_(pool, now_ms()) {
  standing_.opened_ms = standing_.last_activity_ms = now_ms_();
}

FrameGuard::Fed FrameGuard::client_bytes(uint8_t* bytes, size_t n) {
  if (failed_) return {0, Verdict::broke_rule};
  bool over_calls = false;
  size_t read = 0;
  for (uint32_t refused = 1; refused != 0 && read < n;) {
    refused = 0;
    read += client_.feed(bytes + read, n - read, [&](const FrameReader::Header& h) {
      if (h.stream > refuse_above_) refused = h.stream;
      failed_ = !client_frame(h, over_calls);
      return !failed_ && !over_calls && refused == 0;
    });
    // A frame of a refused stream. grpc knows nothing of our GOAWAY and
    // would serve the stream, and it must still decode the header block
    // (its HPACK state is the client's from now on), so grpc gets the frame
    // on the even stream below: a client never opens one, and grpc skips
    // HEADERS on it with the block decoded, and any other frame on a
    // stream it does not know. So it never writes on the refused stream.
    // The feed stopped right after the frame's header, whose last byte is
    // the low byte of the stream id; stream 1 becomes 2 (0 is the
    // connection's own).
    if (refused != 0 && !failed_) bytes[read - 1] = refused == 1 ? 2 : bytes[read - 1] & 0xfe;
  }
  if (failed_) return {read, Verdict::broke_rule};
  return {read, over_calls ? Verdict::over_calls : Verdict::ok};
}

void FrameGuard::server_bytes(const uint8_t* bytes, size_t n) {
  server_.feed(bytes, n, [this](const FrameReader::Header& h) {
    server_frame(h);
    return true;
  });
}

bool FrameGuard::client_frame(const FrameReader::Header& h, bool& over_calls) {
  switch (h.type) {
    case frame_settings:
      if ((h.flags & flag_ack) != 0) {
        settings_acknowledged_ = true;
        return true;
      }
      return ++settings_owed_ <= max_replies_unwritten;
    case frame_ping:
      if ((h.flags & flag_ack) != 0) {
        ++client_ping_acks_;
        return true;
      }
      return ++pings_owed_ <= max_replies_unwritten;
    case frame_rst_stream:
      if (!resets_.take(now_ms_())) return false;
      close(h.stream);
      standing_.last_activity_ms = now_ms_();
      return true;
    case frame_data:
      if (Call* call = find(h.stream); call != nullptr) {
        call->request_ended = call->request_ended || (h.flags & flag_end_stream) != 0;
        standing_.last_activity_ms = now_ms_();
      }
      return true;
    case frame_headers: {
      if (in_block_) return false;  // a block must end before the next begins
      block_bytes_ = 0;
      const bool ended = (h.flags & flag_end_stream) != 0;
      // Stream ids only grow: a HEADERS frame on a lower one (trailers)
      // opens no stream.
      if (h.stream > last_stream_) {
        last_stream_ = h.stream;
        if (h.stream > refuse_above_) {
          if (refused_count_ == max_open_calls) return false;
          refused_[refused_count_++] = h.stream;
        } else {
          if (!settings_acknowledged_ && calls_open_ >= max_open_calls) return false;
          open_call(h.stream, ended, over_calls);
        }
      } else if (Call* call = find(h.stream); call != nullptr) {
        call->request_ended = call->request_ended || ended;
      }
      standing_.last_activity_ms = now_ms_();
      if ((h.flags & flag_end_headers) == 0 && !begin_block()) return false;
      break;
    }
    case frame_continuation:
      if (!in_block_) return true;
      if ((h.flags & flag_end_headers) != 0) block_ended();
      break;
    default:
      return true;
  }
  // HEADERS or CONTINUATION of the block in progress.
  block_bytes_ += h.length;
  return block_bytes_ <= max_header_block_bytes;
}

void FrameGuard::open_call(uint32_t stream, bool ended, bool& over_calls) {
  if (calls_open_ >= std::size(calls_)) return;
  calls_[calls_open_++] = Call{stream, now_ms_(), ended};
  if (!released_) over_calls = load_.calls.fetch_add(1, std::memory_order_relaxed) >= max_server_calls;
}

bool FrameGuard::begin_block() {
  // Counted only when within the bound: a block beyond it never reaches
  // grpc, whose connection closes.
  uint32_t blocks = load_.blocks.load(std::memory_order_relaxed);
  do {
    if (!released_ && blocks >= max_blocks_in_progress) return false;
  } while (!released_ && !load_.blocks.compare_exchange_weak(blocks, blocks + 1, std::memory_order_relaxed));
  in_block_ = true;
  return true;
}

void FrameGuard::block_ended() {
  in_block_ = false;
  if (!released_) load_.blocks.fetch_sub(1, std::memory_order_relaxed);
}

void FrameGuard::server_frame(const FrameReader::Header& h) {
  switch (h.type) {
    case frame_settings:
      if ((h.flags & flag_ack) == 0) server_greeted_ = true;
      if ((h.flags & flag_ack) != 0 && settings_owed_ > 0) --settings_owed_;
      return;
    case frame_ping:
      if ((h.flags & flag_ack) == 0) {
        ++server_pings_;
      } else if (pings_owed_ > 0) {
        --pings_owed_;
      }
      return;
    case frame_rst_stream:
      close(h.stream);
      return;
    case frame_data:
      if (find(h.stream) != nullptr) standing_.last_activity_ms = now_ms_();
      return;
    case frame_headers:
      if ((h.flags & flag_end_stream) != 0 && find(h.stream) != nullptr) {
        close(h.stream);
        ++standing_.calls_completed;
        standing_.last_answered_ms = now_ms_();
      }
      if (h.stream != 0) standing_.last_activity_ms = now_ms_();
      return;
    default:
      return;
  }
}

void FrameGuard::fail_over_calls() {
  close(last_stream_);
  failed_ = true;
}

std::span<const uint32_t> FrameGuard::take_refused() {
  const uint32_t from = std::exchange(refused_taken_, refused_count_);
  return {refused_ + from, refused_count_ - from};
}

void FrameGuard::release_load() {
  if (released_) return;
  released_ = true;
  load_.calls.fetch_sub(calls_open_, std::memory_order_relaxed);
  if (in_block_) load_.blocks.fetch_sub(1, std::memory_order_relaxed);
}

FrameGuard::Call* FrameGuard::find(uint32_t stream) {
  for (uint32_t i = 0; i < calls_open_; ++i) {
    if (calls_[i].stream == stream) return &calls_[i];
  }
  return nullptr;
}

void FrameGuard::close(uint32_t stream) {
  Call* call = find(stream);
  if (call == nullptr) return;
  *call = calls_[--calls_open_];
  if (!released_) load_.calls.fetch_sub(1, std::memory_order_relaxed);
}

Standing FrameGuard::standing() const {
  Standing s = standing_;
  s.calls_open = calls_open_;
  bool first = true;
  for (uint32_t i = 0; i < calls_open_; ++i) {
    const Call& c = calls_[i];
    if (c.request_ended) {
      ++s.calls_in_progress;
      continue;
    }
    ++s.calls_waiting;
    // Times wrap: compare by difference.
    if (first || int32_t(c.opened_ms - s.oldest_waiting_ms) < 0) s.oldest_waiting_ms = c.opened_ms;
    if (first || int32_t(c.opened_ms - s.newest_waiting_ms) > 0) s.newest_waiting_ms = c.opened_ms;
    first = false;
  }
  return s;
}

}  // namespace ostrane::transport
