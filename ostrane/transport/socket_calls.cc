// The process's table of connections, and the wrapped socket calls grpc
// reads and writes them with (connection_register.h).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "ostrane/transport/connection.h"

namespace ostrane::transport::connection_table {
namespace {

// One lookup place per descriptor number, allocated once as zeroed pages
// straight from the kernel (untouched pages cost no memory), and the
// owners beside it, changed only by install().
struct Table {
  Table() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    count = std::min<size_t>(limit.rlim_max, size_t{1} << 20);
    places = static_cast<std::atomic<Connection*>*>(std::calloc(count, sizeof(std::atomic<Connection*>)));
    if (places == nullptr) count = 0;
  }
  size_t count = 0;
  std::atomic<Connection*>* places = nullptr;
  std::mutex mu;
  std::unordered_map<int, std::unique_ptr<Connection>> owners;  // guarded by mu
};

Table& table() {
  // Made once, at the first connection, and never destroyed: grpc's
  // threads may read and write connections until the process ends.
  static Table* const t = new Table();
  return *t;
}

}  // namespace

bool fits(int fd) { return fd >= 0 && static_cast<size_t>(fd) < table().count; }

Connection* find(int fd) {
  const Table& t = table();
  if (fd < 0 || static_cast<size_t>(fd) >= t.count) return nullptr;
  return t.places[fd].load(std::memory_order_acquire);
}

void install(std::unique_ptr<Connection> c) {
  Table& t = table();
  const int fd = c->fd;
  std::unique_ptr<Connection> replaced;
  {
    std::lock_guard lock(t.mu);
    std::unique_ptr<Connection>& owner = t.owners[fd];
    replaced = std::move(owner);
    owner = std::move(c);
    t.places[fd].store(owner.get(), std::memory_order_release);
  }
  // No thread is in a wrapped call with it: its number is a socket just
  // accepted, which no one else has yet.
  if (replaced) replaced->owner->forget(replaced.get());
}

}  // namespace ostrane::transport::connection_table

namespace {

using ostrane::transport::Connection;

// The connection `fd` is, if it is one.
Connection* connection_of(int fd) {
  Connection* c = ostrane::transport::connection_table::find(fd);
  return c != nullptr && !c->gone() ? c : nullptr;
}

}  // namespace

// grpc's reads of its connections come here (see connection_register.h).
extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
  const ssize_t n = ::syscall(SYS_recvmsg, fd, message, flags);
  // A peek reads the same bytes again later; the error queue holds no
  // bytes of the peer's.
  if (n <= 0 || (flags & (MSG_PEEK | MSG_ERRQUEUE)) != 0) return n;
  Connection* c = connection_of(fd);
  if (c == nullptr || c->owner->client_read(*c, message, size_t(n))) return n;
  errno = ECONNRESET;
  return -1;
}

// And its writes.
extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  Connection* c = connection_of(fd);
  if (c == nullptr) return ::syscall(SYS_sendmsg, fd, message, flags);
  return c->owner->server_write(*c, message, flags);
}
