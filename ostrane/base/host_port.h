// Sockets towards a "host:port" text from a setting (a gpsd address, a
// head-unit destination): the socket addresses to try, in the order the
// resolver gives them, and a socket opened close-on-exec for one of them.
//
// An address literal ("127.0.0.1:2947", "[::1]:2947") is taken directly,
// without a lookup. Anything else is split at its last colon into a host
// name and a decimal port and looked up with the system resolver on the
// blocking pool, so a slow name server never holds a runtime worker.
//
// Thread safety: free functions without shared state.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "common/error.h"

namespace ostrane {

struct HostPortAddress {
  asio::ip::address address;
  unsigned short port = 0;
};

// The addresses of `host_port`, never empty on success. Errors: "invalid
// socket address" (no colon), "invalid port value", "failed to lookup
// address information: ..." (the resolver's text) and "could not resolve to
// any address".
asio::awaitable<common::Result<std::vector<HostPortAddress>>> resolve_host_port(std::string host_port);

// Opens `socket` for `protocol` with close-on-exec set atomically, so that
// no child process (admin jobs) inherits the descriptor.
template <class Socket>
std::error_code open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return std::error_code(errno, std::system_category());
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace ostrane
