// Plain sockets to the server as a flooding peer holds them: connected,
// fed bytes without ever reading an answer (or reading only to see the
// end), and opened again once the server closes them. Header-only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/raw_http2.h"

namespace ostrane_bench {

using ostrane_test::connect_loopback;

// True once the server has ended `fd` (its end of the stream, or a
// reset); with `drain` what it sent is read and dropped first.
inline bool ended_by_server(int fd, bool drain) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  if (!drain) return false;
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

inline bool send_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

}  // namespace ostrane_bench
