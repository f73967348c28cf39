// Connections to the server on 127.0.0.1 from other addresses of the
// loopback (Linux takes all of 127.0.0.0/8 as its own): a second peer, or
// many, as the server tells peers apart. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrane_test {

inline constexpr const char* second_address = "127.0.0.2";

// `count` other addresses, one for each of as many peers: 127.0.0.2 on
// (at most 253).
inline std::vector<std::string> other_addresses(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count && i < 253; ++i) out.push_back("127.0.0." + std::to_string(2 + i));
  return out;
}

// A TCP connection from `source` (a numeric IPv4 address, any port) to
// 127.0.0.1:`port` with TCP_NODELAY; -1 when refused. A
// `receive_buffer_bytes` above 0 sets the socket's receive buffer before
// it connects.
inline int connect_from(const char* source, int port, int receive_buffer_bytes = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer_bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace ostrane_test
