/*
 * Interposes on recvmsg() to check what clients send before the caller sees it. watch() puts a
 * follower in the slot of a descriptor number; each later read finds it there, confirms by cookie
 * that the socket is the same, and feeds it the bytes received. The follower keeps its place
 * between reads, so frames may be split anywhere. Once it reports a broken rule, the read is
 * turned into an error.
 */
#include "ostrane/dispatch/header_guard.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace ostrane::dispatch::header_guard {
namespace {

constexpr uint8_t frame_headers = 0x1;
constexpr uint8_t frame_rst_stream = 0x3;
constexpr uint8_t frame_settings = 0x4;
constexpr uint8_t frame_continuation = 0x9;
constexpr uint8_t flag_ack = 0x1;
constexpr uint8_t flag_end_headers = 0x4;

struct Watched {
  uint64_t cookie;
  FrameFollower follower;
};

// One slot per descriptor number, allocated once (untouched pages cost no
// memory); slots of closed connections stay until their number is watched
// again.
std::atomic<Watched*>* slots = nullptr;
size_t slot_count = 0;
std::once_flag slots_made;

Watched* watched(int fd) {
  if (slots == nullptr || fd < 0 || static_cast<size_t>(fd) >= slot_count) return nullptr;
  // The acquire pairs with the exchange in watch(), so a reader that sees the pointer also sees
  // the finished object behind it.
  return slots[fd].load(std::memory_order_acquire);
}

}  // namespace

uint64_t socket_cookie(int fd) {
  uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0) return 0;
  return cookie;
}

uint32_t FrameFollower::steady_ms() {
  // The coarse clock (a few milliseconds' resolution) is a read of shared
  // memory, cheap enough for a read of a connection.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1'000'000);
}

// Each pass uses up bytes of the preface, a payload or a nine-byte frame header, in whatever
// pieces they come: a header split 4 and 5 is gathered in head_ and judged when its last byte
// arrives.
bool FrameFollower::feed(const uint8_t* bytes, size_t n) {
  while (n > 0 && !failed_) {
    if (preface_left_ > 0) {
      const size_t skip = std::min(preface_left_, n);
      preface_left_ -= skip;
      bytes += skip;
      n -= skip;
    } else if (payload_left_ > 0) {
      const size_t skip = std::min(payload_left_, n);
      payload_left_ -= skip;
      bytes += skip;
      n -= skip;
    } else {
      const size_t take = std::min(sizeof head_ - head_have_, n);
      std::copy_n(bytes, take, head_ + head_have_);
      head_have_ += take;
      bytes += take;
      n -= take;
      if (head_have_ < sizeof head_) break;
      head_have_ = 0;
      const uint32_t length = uint32_t(head_[0]) << 16 | uint32_t(head_[1]) << 8 | head_[2];
      const uint32_t stream =
          (uint32_t(head_[5]) << 24 | uint32_t(head_[6]) << 16 | uint32_t(head_[7]) << 8 | head_[8]) & 0x7fffffff;
      // Judged on the declared length, before the payload has arrived. A length of zero makes the
      // next byte start a new header.
      failed_ = !frame(length, head_[3], head_[4], stream);
      payload_left_ = length;
    }
  }
  return !failed_;
}

bool FrameFollower::frame(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  if (type == frame_settings && (flags & flag_ack) != 0) settings_acknowledged_ = true;
  if (type == frame_rst_stream && !reset_allowed()) return false;
  if (type == frame_headers) {
    block_bytes_ = 0;
    in_block_ = true;
    // Stream ids only grow: a HEADERS frame on a lower one (trailers)
    // opens no stream.
    const bool opens = stream > last_stream_;
    if (opens) last_stream_ = stream;
    // The count grows only until the acknowledgement, since the test stops at
    // settings_acknowledged_. With a limit of 100, the 101st stream fails.
    if (opens && !settings_acknowledged_ && ++streams_before_ack_ > max_streams_before_ack_) return false;
  }
  if (type == frame_headers || (type == frame_continuation && in_block_)) {
    // Adds up the whole block, so many small CONTINUATION frames weigh as much as one large frame.
    block_bytes_ += length;
    if ((flags & flag_end_headers) != 0) in_block_ = false;
    if (block_bytes_ > max_header_block_bytes) return false;
  }
  return true;
}

bool FrameFollower::reset_allowed() {
  const uint32_t now = now_ms_();
  uint32_t& oldest = reset_ms_[next_reset_];
  // With room for 3 resets in 1000 ms and resets at 0, 100 and 200, one at 900 is refused and one
  // at 1000 is allowed, replacing the entry for 0. Until the ring has filled once its slots hold
  // no real times, hence resets_full_.
  if (resets_full_ && now - oldest < reset_window_ms) return false;
  oldest = now;
  if (++next_reset_ == max_resets_in_window) {
    next_reset_ = 0;
    resets_full_ = true;
  }
  return true;
}

void watch(int fd, uint32_t max_streams_before_ack) {
  std::call_once(slots_made, [] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Sized by the hard limit, because the soft one can be raised while the process runs; at most
    // 1,048,576 slots. Descriptors beyond the table are not followed.
    slot_count = std::min<size_t>(limit.rlim_max, size_t{1} << 20);
    // Zeroed pages straight from the kernel: only slots in use take memory.
    slots = static_cast<std::atomic<Watched*>*>(std::calloc(slot_count, sizeof(std::atomic<Watched*>)));
    if (slots == nullptr) slot_count = 0;
  });
  if (slots == nullptr || fd < 0 || static_cast<size_t>(fd) >= slot_count) return;
  // Replaces and deletes the follower left by the number's previous connection, so no read may
  // still be using that one.
  delete slots[fd].exchange(new Watched{socket_cookie(fd), FrameFollower(max_streams_before_ack)},
                            std::memory_order_acq_rel);
}

}  // namespace ostrane::dispatch::header_guard

// grpc's reads of its connections come here (see header_guard.h).
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  // Goes straight to the kernel, as a call to recvmsg() would come back to this function.
  const ssize_t n = ::syscall(SYS_recvmsg, fd, message, flags);
  using ostrane::dispatch::header_guard::Watched;
  // Peeked bytes will be read again and would be counted twice; an error or end of stream brings
  // no bytes to follow.
  Watched* w = n > 0 && (flags & MSG_PEEK) == 0 ? ostrane::dispatch::header_guard::watched(fd) : nullptr;
  if (w == nullptr || w->cookie != ostrane::dispatch::header_guard::socket_cookie(fd)) return n;
  size_t left = static_cast<size_t>(n);
  bool ok = true;
  for (size_t i = 0; i < message->msg_iovlen && left > 0 && ok; ++i) {
    // Only the first n bytes of the buffers were filled: 10 bytes over two buffers of 8 are fed as
    // 8 and 2.
    const size_t part = std::min(left, message->msg_iov[i].iov_len);
    ok = w->follower.feed(static_cast<const uint8_t*>(message->msg_iov[i].iov_base), part);
    left -= part;
  }
  if (ok) return n;
  // The bytes are already taken from the socket but withheld from the caller. The follower stays
  // failed, so later reads that bring data fail too.
  errno = ECONNRESET;
  return -1;
}
