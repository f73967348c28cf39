// A loopback TCP port for a server that a test or benchmark starts, and
// one where nothing listens.
//
// Header-only; safe from any thread. The port of free_port() was free when
// asked for: another process may take it before the server binds it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrane_test {

// Binds the socket `fd` to 127.0.0.1 on a port the kernel picks, and
// returns that port.
inline int bind_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A loopback port where nothing listens, held for the object's life by a
// socket bound to it that does not listen: a connect to it is refused, and
// no other process can be given the port meanwhile. A port closed again at
// once is soon handed out anew, and a test connecting to it over and over
// would reach another test's server.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_)) {}
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// A loopback port that nothing listens on right now.
inline int free_port() { return ClosedPort().port(); }

}  // namespace ostrane_test
