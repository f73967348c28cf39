#include "ostrane/base/host_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "ostrane/base/bind_address.h"
#include "ostrane/runtime/blocking_pool.h"

namespace ostrane {
namespace {

// A failed name lookup, and why.
common::Error lookup_failed(std::string_view why) {
  return common::Error("failed to lookup address information: " + std::string(why));
}

// A port as a standard unsigned parser reads it: an optional "+", then
// decimal digits, at most 65535.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 16) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

HostPortAddress from_literal(const BindAddress& literal) {
  if (!literal.is_ipv6) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), literal.address.data(), bytes.size());
    return {asio::ip::address_v4(bytes), literal.port};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), literal.address.data(), bytes.size());
  return {asio::ip::address_v6(bytes, literal.scope_id), literal.port};
}

// getaddrinfo in the calling thread; blocks for as long as the name server
// takes.
common::Result<std::vector<HostPortAddress>> lookup(const std::string& host, unsigned short port) {
  if (host.find('\0') != std::string::npos) {
    return lookup_failed("host name contains a NUL byte");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return lookup_failed(why);
  }
  std::vector<HostPortAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin.sin_addr, bytes.size());
      out.push_back({asio::ip::address_v4(bytes), port});
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6.sin6_addr, bytes.size());
      out.push_back({asio::ip::address_v6(bytes, sin6.sin6_scope_id), port});
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return common::Error("could not resolve to any address");
  return out;
}

}  // namespace

asio::awaitable<common::Result<std::vector<HostPortAddress>>> resolve_host_port(std::string host_port) {
  if (auto literal = parse_bind_address(host_port); literal.ok()) {
    co_return std::vector<HostPortAddress>{from_literal(*literal)};
  }
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) co_return common::Error("invalid socket address");
  const auto port = parse_port(std::string_view(host_port).substr(colon + 1));
  if (!port) co_return common::Error("invalid port value");
  const std::string host = host_port.substr(0, colon);
  try {
    // Captures by reference only, and the result lands in a named local
    // before it is returned: g++ 12 may destroy a temporary of a co_await
    // operand, or of `co_return co_await`, twice.
    common::Result<std::vector<HostPortAddress>> found = common::Error("not looked up");
    found = co_await runtime::run_blocking([&host, &port] { return lookup(host, *port); });
    co_return found;
  } catch (const std::exception& e) {
    // The pool could not run the lookup (no thread could be started).
    co_return lookup_failed(e.what());
  }
}

}  // namespace ostrane
