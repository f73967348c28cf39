/*
 * Follows the connections handed to grpc and makes room by closing some of them when connections
 * or open calls reach their bounds. admit() enters a socket in live_ and in the process's table,
 * first beginning the close of another if need be; after that client_read() and server_write()
 * feed its traffic to its guard and move a close under way along. Steps that fall due by time
 * alone are taken by advance(), which next_step_in_ms() schedules. Graceful closes go through
 * act(), while shed() cuts a connection at once. mu_ guards the list and is taken before a
 * connection's own mu, never while one is held.
 */
#include "ostrane/transport/connection_register.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include "ostrane/transport/connection.h"
#include "ostrane/transport/transport_limits.h"

namespace ostrane::transport {
namespace {

// A descriptor of our own for a connection's socket, for acting on it from
// outside grpc's calls: -1 when none could be had or the number is another
// socket by now (the connection is gone).
class OwnDescriptor {
 public:
  explicit OwnDescriptor(const Connection& c) : fd_(::fcntl(c.fd, F_DUPFD_CLOEXEC, 0)) {
    if (fd_ >= 0 && socket_id(fd_) != c.id) {
      ::close(fd_);
      fd_ = -1;
      gone_ = true;
    }
  }
  ~OwnDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
  int fd() const { return fd_; }
  bool gone() const { return gone_; }

 private:
  int fd_;
  bool gone_ = false;
};

// Writes what of `c`'s own frames the server's output allows through
// `fd`. Requires: c.mu held.
void flush(Connection& c, int fd) {
  c.drain.flush(c.guard, [fd](const uint8_t* bytes, size_t n) {
    // send(2) is not wrapped.
    return ::send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

// Takes the steps of `c`'s close that its state allows at `now`, writing
// and shutting through `fd`. Requires: c.mu held.
void act(Connection& c, int fd, uint32_t now) {
  // One step can make the next possible, so one call may need several rounds. When the client has
  // answered the PING, the first round queues the final GOAWAY, the second writes it and, with no
  // calls left, shuts the socket for writing, and the third finds the linger still running. What
  // the socket doesn't take now stays queued for a later call.
  for (int round = 0; round < 3; ++round) {
    flush(c, fd);
    switch (c.drain.step(c.guard, now)) {
      case ConnectionDrain::Shut::write:
        ::shutdown(fd, SHUT_WR);
        break;
      case ConnectionDrain::Shut::both:
        ::shutdown(fd, SHUT_RDWR);
        return;
      case ConnectionDrain::Shut::none:
        break;
    }
  }
}

// Each part of `message`'s first `n` bytes, in order.
template <class Feed>
bool each_part(const msghdr* message, size_t n, Feed&& feed) {
  // `n` is what the system call moved, which may be less than the parts can hold: with three parts
  // of 10 bytes and n = 15, feed gets 10, then 5, and the third part is not touched.
  for (size_t i = 0; i < message->msg_iovlen && n > 0; ++i) {
    const size_t part = std::min(n, message->msg_iov[i].iov_len);
    if (!feed(static_cast<uint8_t*>(message->msg_iov[i].iov_base), part)) return false;
    n -= part;
  }
  return true;
}

}  // namespace

SocketId socket_id(int fd) {
  struct stat st {};
  // The zero id matches no admitted connection, since admit() refuses it, so a closed descriptor
  // compares as gone.
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

ConnectionRegister::ConnectionRegister()
    : steps_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), pool_(FrameGuard::steady_ms()) {}

ConnectionRegister::~ConnectionRegister() {
  if (steps_fd_ >= 0) ::close(steps_fd_);
}

std::shared_ptr<ConnectionRegister> ConnectionRegister::make() {
  return std::shared_ptr<ConnectionRegister>(new ConnectionRegister());
}

// Entries hold bare pointers, so this must run before the table's replaced connection is
// destroyed. It takes mu_ itself: the caller must not hold it, as the connection may belong to the
// same register.
void ConnectionRegister::forget(const Connection* c) {
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const Entry& e) {
    if (e.connection != c) return false;
    shed_ -= e.shed;
    return true;
  });
}

void ConnectionRegister::forget_gone() {
  // Requires: mu_ held. Only the entry goes; the connection itself stays in the table. Dropping a
  // shed entry also lowers shed_, which lets shed_for_calls() shed another.
  std::erase_if(live_, [this](const Entry& e) {
    Connection& c = *e.connection;
    if (!c.gone()) return false;
    std::lock_guard lock(c.mu);
    c.guard.release_load();
    shed_ -= e.shed;
    return true;
  });
}

// The two vectors run in step, so an index chosen among the candidates also picks the entry. The
// pointers lead into live_ and hold only while mu_ is held and no entry is added or erased.
struct ConnectionRegister::OpenSet {
  std::vector<Candidate> candidates;
  std::vector<Entry*> entries;  // beside them
};

ConnectionRegister::OpenSet ConnectionRegister::open_set() {
  OpenSet open;
  for (Entry& e : live_) {
    if (e.leaving) continue;
    std::lock_guard connection_lock(e.connection->mu);
    open.candidates.push_back({e.connection->guard.standing(), e.connection->address});
    open.entries.push_back(&e);
  }
  return open;
}

size_t ConnectionRegister::open_count() const {
  return size_t(std::count_if(live_.begin(), live_.end(), [](const Entry& e) { return !e.leaving; }));
}

bool ConnectionRegister::begin_close(Entry& e, ConnectionDrain::Reason reason) {
  Connection& c = *e.connection;
  std::lock_guard lock(c.mu);
  const OwnDescriptor own(c);
  if (own.fd() < 0 && !own.gone()) return false;  // out of descriptors: nothing changed
  e.leaving = true;
  if (own.gone()) return true;  // it went by itself: room all the same
  int unread = 0;
  ::ioctl(own.fd(), FIONREAD, &unread);
  c.drain.begin(c.guard, FrameGuard::steady_ms(), unread > 0, reason);
  // Sends the first frames now, without waiting for a deadline or for grpc's next call on the
  // connection.
  act(c, own.fd(), FrameGuard::steady_ms());
  return true;
}

ConnectionRegister::Admission ConnectionRegister::admit(int fd) {
  const SocketId id = socket_id(fd);
  if (!connection_table::fits(fd) || id == SocketId{}) return Admission::refused;
  const PeerAddress address = peer_address(fd);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(room_wait_ms);
  for (bool room = false; !room;) {
    {
      std::lock_guard lock(mu_);
      forget_gone();
      // Two bounds apply: live_ counts closing connections too, open_count() leaves them out. If
      // the bounds were 100 open and 120 in all, then with 100 open and 5 closing a newcomer gets
      // in as soon as one more close has begun; with 120 in all it must wait until one is really
      // gone.
      const bool below_all = live_.size() < max_connections_at_once;
      room = below_all && open_count() < max_connections;
      if (!room && below_all) {
        const OpenSet open = open_set();
        const std::optional<size_t> chosen = choose_for_room(open.candidates, address, FrameGuard::steady_ms());
        if (!chosen || !begin_close(*open.entries[*chosen], ConnectionDrain::Reason::room)) return Admission::refused;
        room = true;
      }
    }
    // Every close under way: wait for one to be gone.
    if (!room) {
      if (std::chrono::steady_clock::now() >= give_up) return Admission::refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // This thread is the one that runs advance(), so while it waits here nobody else would take
      // the steps that are due by time. The call takes mu_ itself and so stands outside the locked
      // block.
      advance();
    }
  }
  auto c = std::make_unique<Connection>(fd, id, address, shared_from_this(), load_, pool_);
  Connection* added = c.get();
  // The one replaced may be another register's (a listener before this
  // one): its register forgets it under its own lock, not ours.
  if (const std::unique_ptr<Connection> replaced = connection_table::install(std::move(c))) {
    replaced->owner->forget(replaced.get());
  }
  // The room found above still holds though the lock was let go: entries are added here alone, on
  // the listener's thread, and other threads can only remove them or mark them leaving.
  std::lock_guard lock(mu_);
  live_.push_back({added, false, false});
  return Admission::admitted;
}

ConnectionRegister::Entry* ConnectionRegister::named(const std::string& name) {
  // "fd:<descriptor>:<inode>"
  const std::string_view text(name);
  int fd = -1;
  uint64_t inode = 0;
  if (!text.starts_with("fd:")) return nullptr;
  const char* end = text.data() + text.size();
  auto at = std::from_chars(text.data() + 3, end, fd);
  if (at.ec != std::errc() || at.ptr == end || *at.ptr != ':') return nullptr;
  if (std::from_chars(at.ptr + 1, end, inode).ptr != end) return nullptr;
  for (Entry& e : live_) {
    if (!e.leaving && e.connection->fd == fd && e.connection->id.inode == inode) return &e;
  }
  return nullptr;
}

std::optional<uint32_t> ConnectionRegister::ms_since_taken(const std::string& name) {
  std::lock_guard lock(mu_);
  const Entry* e = named(name);
  if (e == nullptr) return std::nullopt;
  return FrameGuard::steady_ms() - e->connection->last_taken_ms.load(std::memory_order_relaxed);
}

bool ConnectionRegister::close_for_replies(const std::string& name) {
  bool began = false;
  {
    std::lock_guard lock(mu_);
    if (Entry* e = named(name)) began = begin_close(*e, ConnectionDrain::Reason::unread_replies);
  }
  if (began && steps_fd_ >= 0) {
    const uint64_t one = 1;
    // The result can be ignored: a non-blocking eventfd turns a write away only when its counter
    // is full, and then it is readable already.
    [[maybe_unused]] ssize_t written = ::write(steps_fd_, &one, sizeof one);
  }
  return began;
}

void ConnectionRegister::advance() {
  std::lock_guard lock(mu_);
  const uint32_t now = FrameGuard::steady_ms();
  for (Entry& e : live_) {
    if (!e.leaving || e.shed) continue;
    Connection& c = *e.connection;
    std::lock_guard connection_lock(c.mu);
    const std::optional<uint32_t> due = c.drain.deadline_ms();
    // The signed difference keeps the order right when the 32-bit clock wraps: with due = 5 and
    // now = 4294967290 it is -11, so the step is not yet due, where a plain comparison would call
    // it long past.
    if (!due || int32_t(now - *due) < 0) continue;
    const OwnDescriptor own(c);
    if (own.fd() >= 0) act(c, own.fd(), now);
  }
}

int ConnectionRegister::next_step_in_ms() {
  std::lock_guard lock(mu_);
  const uint32_t now = FrameGuard::steady_ms();
  int soonest = -1;
  for (Entry& e : live_) {
    if (!e.leaving || e.shed) continue;
    std::lock_guard connection_lock(e.connection->mu);
    const std::optional<uint32_t> due = e.connection->drain.deadline_ms();
    if (!due) continue;
    const int in = std::max(0, int(int32_t(*due - now)));
    if (soonest < 0 || in < soonest) soonest = in;
  }
  return soonest;
}

void ConnectionRegister::shed(Entry& e) {
  Connection& c = *e.connection;
  std::lock_guard lock(c.mu);
  // The load is given back now, not when grpc closes the descriptor, so that the loop in
  // shed_for_calls() sees the total fall and doesn't shed more than it must.
  c.guard.release_load();
  e.leaving = e.shed = true;
  ++shed_;
  const OwnDescriptor own(c);
  if (own.fd() < 0) return;
  // The GOAWAY of a close at once: whatever is open ends now.
  c.drain.end_now(c.guard);
  flush(c, own.fd());
  ::shutdown(own.fd(), SHUT_RDWR);
}

// Requires: no connection's lock held, the asker's included, since open_set() and shed() lock each
// connection in turn. True means the total is back within max_server_calls; on false the asker's
// read fails.
bool ConnectionRegister::shed_for_calls(Connection& asker) {
  std::lock_guard lock(mu_);
  forget_gone();
  while (load_.calls.load(std::memory_order_relaxed) > max_server_calls && shed_ < max_shed_at_once) {
    // Taken afresh each round, as the entry just shed is now leaving and must not be chosen again.
    // An asker that is itself leaving is not in the set, and then nothing is chosen.
    const OpenSet open = open_set();
    const auto asker_at = std::ranges::find(open.entries, &asker, &Entry::connection);
    const std::optional<size_t> chosen =
        asker_at != open.entries.end() ? choose_for_calls(open.candidates, size_t(asker_at - open.entries.begin()))
                                       : std::nullopt;
    if (!chosen) break;
    shed(*open.entries[*chosen]);
  }
  if (load_.calls.load(std::memory_order_relaxed) <= max_server_calls) return true;
  std::lock_guard connection_lock(asker.mu);
  asker.guard.fail_over_calls();
  return false;
}

bool ConnectionRegister::client_read(Connection& c, const msghdr* message, size_t n) {
  std::unique_lock lock(c.mu);
  const bool ok = each_part(message, n, [&](uint8_t* bytes, size_t part) {
    for (size_t at = 0; at < part;) {
      const FrameGuard::Fed fed = c.guard.client_bytes(bytes + at, part - at);
      // The guard may stop partway through a part. If it takes 40 of 100 bytes and reports
      // over_calls, the count moves on first, so that after the shedding the loop resumes at byte
      // 40 and feeds nothing twice.
      at += fed.bytes;
      if (fed.verdict == FrameGuard::Verdict::broke_rule) return false;
      if (fed.verdict == FrameGuard::Verdict::over_calls) {
        // Other threads may act on this connection while the lock is down, so nothing read from
        // its guard or drain before this point may be relied on after it.
        lock.unlock();
        const bool let_in = shed_for_calls(c);
        lock.lock();
        if (!let_in) return false;
      }
    }
    return true;
  });
  // The client's answer to our PING arrives through such a read, so the close can go on here ahead
  // of its deadline.
  if (ok && c.drain.closing()) act(c, c.fd, FrameGuard::steady_ms());
  return ok;
}

ssize_t ConnectionRegister::server_write(Connection& c, const msghdr* message, int flags) {
  std::lock_guard lock(c.mu);
  if (c.drain.mid_frame()) {
    // One of our frames is half written: it goes first.
    act(c, c.fd, FrameGuard::steady_ms());
    if (c.drain.mid_frame()) {
      errno = EAGAIN;
      return -1;
    }
  }
  // Made directly, because sendmsg() by name is the wrapped call. The connection's lock is held
  // throughout, so no frame of ours can slip in between these bytes and the guard's account of
  // them.
  const ssize_t n = ::syscall(SYS_sendmsg, c.fd, message, flags);
  const int error = errno;
  if (n > 0) {
    c.last_taken_ms.store(FrameGuard::steady_ms(), std::memory_order_relaxed);
    // Only the bytes taken are followed, as grpc sends the rest again. This comes before act(),
    // which needs to know whether the output now stands between two frames.
    each_part(message, size_t(n), [&](const uint8_t* bytes, size_t part) {
      c.guard.server_bytes(bytes, part);
      return true;
    });
  }
  if (c.drain.closing()) act(c, c.fd, FrameGuard::steady_ms());
  // act() makes system calls of its own that may change errno, and grpc must see the one from its
  // own write.
  errno = error;
  return n;
}

}  // namespace ostrane::transport
