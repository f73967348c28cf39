// A loopback TCP port for a server that a test or benchmark starts, one
// where nothing listens, and a loopback address for a server whose UDP
// ports are fixed.
//
// Header-only; safe from any thread. The port of free_port() was free when
// asked for: another process may take it before the server binds it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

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

// UDP `host`:`port` bound for the object's life, as another program
// holding the port would; bound() says whether the bind succeeded.
class HeldUdpPort {
 public:
  HeldUdpPort(const std::string& host, uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    bound_ = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HeldUdpPort() { ::close(fd_); }
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;

  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Whether UDP ports `first_port` to `first_port + count - 1` of `host` can
// all be bound right now.
inline bool udp_ports_free(const std::string& host, uint16_t first_port, int count) {
  for (int i = 0; i < count; ++i) {
    if (!HeldUdpPort(host, static_cast<uint16_t>(first_port + i)).bound()) return false;
  }
  return true;
}

// A loopback address (in 127.1.0.0 to 127.254.255.255) on which UDP ports
// `first_port` to `first_port + count - 1` are free: for a server that
// binds fixed ports on the host it is given, the address is what the test
// chooses. It comes from the process id and a count of the calls, so two
// processes running at once (two suites on one machine) ask for different
// addresses, and one that is taken anyway is skipped.
inline std::string free_udp_host(uint16_t first_port, int count) {
  constexpr uint32_t first = (127u << 24) | (1u << 16);
  constexpr uint32_t span = (254u << 16);  // up to 127.254.255.255, never the broadcast address
  static std::atomic<uint32_t> calls{0};
  const uint32_t start = static_cast<uint32_t>(::getpid()) * 16u + calls.fetch_add(1);
  std::string host;
  for (uint32_t attempt = 0; attempt < 64; ++attempt) {
    in_addr addr{htonl(first + (start + attempt * 7919u) % span)};
    char text[INET_ADDRSTRLEN] = {};
    host = ::inet_ntop(AF_INET, &addr, text, sizeof text);
    if (udp_ports_free(host, first_port, count)) return host;
  }
  return host;  // the server's bind fails and says so
}

}  // namespace ostrane_test
