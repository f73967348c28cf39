#include "ostrane/dispatch/connection_register.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrane::dispatch::connection_register {
namespace {

struct Connection {
  Connection(int fd, SocketId id, uint32_t max_streams_before_ack) : fd(fd), id(id), guard(max_streams_before_ack) {}
  const int fd;
  const SocketId id;
  std::mutex mu;      // every read of `guard`, and grpc's writes
  FrameGuard guard;   // guarded by mu
  bool closing = false;  // guarded by mu
};

// One slot per descriptor number, allocated once (untouched pages cost no
// memory). A slot keeps its connection, live or gone, until the listener
// accepts a newer one on the same number: another thread may still be in a
// wrapped call with it, and by then the number is the listener's.
std::atomic<Connection*>* slots = nullptr;
size_t slot_count = 0;
std::once_flag slots_made;

// The connections handed over and not yet seen gone; the accept thread's.
std::vector<Connection*> live;

Connection* watched(int fd) {
  if (slots == nullptr || fd < 0 || static_cast<size_t>(fd) >= slot_count) return nullptr;
  return slots[fd].load(std::memory_order_acquire);
}

bool gone(const Connection* c) { return socket_id(c->fd) != c->id; }

void forget_gone() {
  std::erase_if(live, gone);
}

// Writes a GOAWAY between grpc's frames (if grpc is not half-way through
// one) and shuts the socket.
void close_for_room(Connection& c) {
  std::lock_guard lock(c.mu);
  c.closing = true;
  // Through a descriptor of our own: grpc may close its number at any
  // moment and another thread open something else under it, while the
  // duplicate holds on to whatever it was taken from, which its identity
  // then tells.
  const int mine = ::fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
  if (mine < 0) return;
  if (socket_id(mine) == c.id) {
    if (c.guard.server_at_frame_boundary()) {
      const uint32_t last = c.guard.last_client_stream();
      const uint8_t goaway[17] = {0, 0, 8, frame_goaway, 0, 0, 0, 0, 0,
                                  uint8_t(last >> 24 & 0x7f), uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last),
                                  0, 0, 0, 0};
      // send(2) is not wrapped; what does not fit now is not sent at all.
      [[maybe_unused]] const ssize_t sent = ::send(mine, goaway, sizeof goaway, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::shutdown(mine, SHUT_RDWR);
  }
  ::close(mine);
}

// Waits for a connection closed for room to be gone.
bool room_came(size_t max_connections) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(room_wait_ms);
  for (;;) {
    forget_gone();
    if (live.size() < max_connections) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

bool make_room(size_t max_connections) {
  forget_gone();
  if (live.size() < max_connections) return true;
  std::vector<Standing> standing;
  std::vector<Connection*> open;
  standing.reserve(live.size());
  open.reserve(live.size());
  bool one_closing = false;
  for (Connection* c : live) {
    std::lock_guard lock(c->mu);
    if (c->closing) {
      one_closing = true;
      continue;
    }
    standing.push_back(c->guard.standing());
    open.push_back(c);
  }
  // A connection already closing makes the room; otherwise close one.
  if (!one_closing) {
    const std::optional<size_t> chosen = pick_to_close(standing, FrameGuard::steady_ms());
    if (!chosen) return false;
    close_for_room(*open[*chosen]);
  }
  return room_came(max_connections);
}

// The rank of a connection for closing: lower first, then larger `key`.
struct Rank {
  int order;
  uint32_t key;
};

std::optional<Rank> rank(const Standing& s, uint32_t now) {
  if (s.call_in_progress) return std::nullopt;
  if (s.calls_completed == 0) return Rank{1, now - s.opened_ms};
  if (s.calls_open > 0) {
    const uint32_t waiting = now - s.last_client_ms;
    return waiting >= stalled_call_ms ? std::optional<Rank>(Rank{2, waiting}) : std::nullopt;
  }
  return Rank{3, now - s.last_activity_ms};
}

}  // namespace

SocketId socket_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

std::optional<size_t> pick_to_close(std::span<const Standing> standing, uint32_t now_ms) {
  std::optional<size_t> chosen;
  Rank best{};
  for (size_t i = 0; i < standing.size(); ++i) {
    const std::optional<Rank> r = rank(standing[i], now_ms);
    if (!r) continue;
    if (!chosen || r->order < best.order || (r->order == best.order && r->key > best.key)) {
      chosen = i;
      best = *r;
    }
  }
  return chosen;
}

Admission admit(int fd, uint32_t max_streams_before_ack, size_t max_connections) {
  std::call_once(slots_made, [] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    slot_count = std::min<size_t>(limit.rlim_max, size_t{1} << 20);
    // Zeroed pages straight from the kernel: only slots in use take memory.
    slots = static_cast<std::atomic<Connection*>*>(std::calloc(slot_count, sizeof(std::atomic<Connection*>)));
    if (slots == nullptr) slot_count = 0;
  });
  if (!make_room(max_connections)) return Admission::refused;
  const SocketId id = socket_id(fd);
  if (slots == nullptr || fd < 0 || static_cast<size_t>(fd) >= slot_count || id == SocketId{}) {
    return Admission::refused;
  }
  auto* c = new Connection(fd, id, max_streams_before_ack);
  live.push_back(c);
  delete slots[fd].exchange(c, std::memory_order_acq_rel);
  return Admission::admitted;
}

}  // namespace ostrane::dispatch::connection_register

namespace {

using ostrane::dispatch::connection_register::Connection;

// The connection `fd` is, if it is one.
Connection* connection_of(int fd) {
  Connection* c = ostrane::dispatch::connection_register::watched(fd);
  return c != nullptr && !ostrane::dispatch::connection_register::gone(c) ? c : nullptr;
}

template <class Feed>
void each_part(const msghdr* message, size_t n, Feed&& feed) {
  for (size_t i = 0; i < message->msg_iovlen && n > 0; ++i) {
    const size_t part = std::min(n, message->msg_iov[i].iov_len);
    if (!feed(static_cast<const uint8_t*>(message->msg_iov[i].iov_base), part)) return;
    n -= part;
  }
}

}  // namespace

// grpc's reads of its connections come here (see connection_register.h).
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  const ssize_t n = ::syscall(SYS_recvmsg, fd, message, flags);
  if (n <= 0 || (flags & MSG_PEEK) != 0) return n;
  Connection* c = connection_of(fd);
  if (c == nullptr) return n;
  bool ok = true;
  {
    std::lock_guard lock(c->mu);
    each_part(message, size_t(n), [&](const uint8_t* bytes, size_t part) {
      ok = c->guard.client_bytes(bytes, part);
      return ok;
    });
  }
  if (ok) return n;
  errno = ECONNRESET;
  return -1;
}

// And its writes: only what the kernel took is followed.
extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  Connection* c = connection_of(fd);
  if (c == nullptr) return ::syscall(SYS_sendmsg, fd, message, flags);
  std::lock_guard lock(c->mu);
  const ssize_t n = ::syscall(SYS_sendmsg, fd, message, flags);
  if (n > 0) {
    each_part(message, size_t(n), [&](const uint8_t* bytes, size_t part) {
      c->guard.server_bytes(bytes, part);
      return true;
    });
  }
  return n;
}
