// The wrapped socket calls grpc reads and writes its connections with
// (connection_register.h).
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "ostrane/transport/connection.h"

// What the transport's library has the linker look for (ostrane's CMake
// file), so that every program takes this file in: no code of ours calls
// the wrapped calls by name, and a sanitizer's runtime defines them too,
// which would satisfy a look for them instead.
extern "C" [[gnu::used]] const char ostrane_socket_calls = 0;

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
