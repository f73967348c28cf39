#include "ostrane/transport/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include "common/log.h"
#include "ostrane/transport/transport_limits.h"

namespace ostrane::transport {
namespace {

constexpr int listen_backlog = 4096;  // the kernel caps it at somaxconn
// How long the loop waits before trying again when not even the spare
// descriptor could be had (another thread took the one it freed), or after
// an error that is not about one connection.
constexpr int out_of_descriptors_pause_ms = 100;

std::string os_reason(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

bool is_wildcard(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  return std::memcmp(&v6.sin6_addr, &in6addr_any, sizeof in6addr_any) == 0;
}

struct ParsedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

common::Result<ParsedAddress> parse_numeric(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return common::Error("invalid address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return common::Error("invalid address");
  }
  ParsedAddress parsed;
  std::memcpy(&parsed.storage, found->ai_addr, found->ai_addrlen);
  parsed.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return parsed;
}

// A listening socket on `a`; with `dual_stack` an IPv6 socket that also
// takes IPv4. Returns the descriptor or -errno.
int open_listening(const sockaddr* a, socklen_t length, bool dual_stack) {
  const int fd = ::socket(a->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a->sa_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &zero : &one, sizeof one);
  }
  if (::bind(fd, a, length) != 0 || ::listen(fd, listen_backlog) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// Errors that end one waiting connection only (accept(2)): go on with the
// next one at once.
bool concerns_one_connection(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void pause(int& wait_ms, bool& watch_listener) {
  wait_ms = out_of_descriptors_pause_ms;
  watch_listener = false;
}

}  // namespace

common::Result<std::unique_ptr<Listener>> Listener::bind(std::string_view address) {
  auto parsed = parse_numeric(address);
  if (!parsed.ok()) return std::move(parsed).error();
  const auto& requested = parsed.value();
  int fd = -EAFNOSUPPORT;
  if (is_wildcard(requested.storage)) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = requested.storage.ss_family == AF_INET
                         ? reinterpret_cast<const sockaddr_in&>(requested.storage).sin_port
                         : reinterpret_cast<const sockaddr_in6&>(requested.storage).sin6_port;
    fd = open_listening(reinterpret_cast<const sockaddr*>(&any6), sizeof any6, true);
  }
  // Not a wildcard, or a host without IPv6.
  if (fd == -EAFNOSUPPORT || fd == -EADDRNOTAVAIL) {
    fd = open_listening(reinterpret_cast<const sockaddr*>(&requested.storage), requested.length, false);
  }
  if (fd < 0) return common::Error(os_reason(-fd));

  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  const int port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                                    : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int error = errno;
    ::close(fd);
    return common::Error(os_reason(error));
  }
  std::unique_ptr<Listener> listener(new Listener(fd, wake, port));
  listener->reserve_fd_ = open_reserve();
  return listener;
}

Listener::~Listener() {
  stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
}

void Listener::start(grpc::Server& server) {
  thread_ = std::thread([this, &server] { accept_loop(server); });
  ::pthread_setname_np(thread_.native_handle(), "grpc-accept");  // its role in a thread list
}

void Listener::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

Listener::Shed Listener::shed_one() {
  if (reserve_fd_ < 0) reserve_fd_ = open_reserve();
  if (reserve_fd_ < 0) return Shed::no_spare;
  // accept4 fails EMFILE before it looks at the queue: free the spare only
  // for a connection that is there, or the loop would free and take it
  // again as fast as it can.
  pollfd waiting{listen_fd_, POLLIN, 0};
  if (::poll(&waiting, 1, 0) <= 0) return Shed::queue_empty;
  ::close(reserve_fd_);
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The client gave up, or another thread took the freed descriptor
    // first; then the spare comes back once any descriptor closes.
    reserve_fd_ = open_reserve();
    return reserve_fd_ < 0 ? Shed::no_spare : Shed::shed;
  }
  // Closes the connection and keeps its descriptor as the spare in one
  // step, so no other thread can take the slot in between.
  // (Any open file will do for the spare; the eventfd is at hand.)
  if (::dup3(wake_fd_, fd, O_CLOEXEC) == fd) {
    reserve_fd_ = fd;
  } else {
    ::close(fd);
    reserve_fd_ = open_reserve();
  }
  shed_count_.fetch_add(1, std::memory_order_relaxed);
  return Shed::shed;
}

void Listener::hand_over(grpc::Server& server, int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  grpc::AddInsecureChannelFromFd(&server, fd);
}

void Listener::accept_loop(grpc::Server& server) {
  bool shedding = false;  // log once per run of refused connections
  bool at_cap = false;    // likewise
  int wait_ms = -1;
  bool watch_listener = true;
  for (;;) {
    // A pause after a failure does not watch the listening socket: with
    // connections waiting it is readable at once, and the pause would be
    // none.
    pollfd fds[3] = {{watch_listener ? listen_fd_ : -1, POLLIN, 0},
                     {wake_fd_, POLLIN, 0},
                     {register_->steps_fd(), POLLIN, 0}};
    // Closes under way have steps of their own to take, and a close begun
    // on another thread (for the replies' room) makes the loop look again.
    const int step_ms = register_->next_step_in_ms();
    const int ready = ::poll(fds, 3, step_ms >= 0 && (wait_ms < 0 || step_ms < wait_ms) ? step_ms : wait_ms);
    if (ready > 0 && fds[1].revents != 0) return;
    if (ready > 0 && fds[2].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t got = ::read(register_->steps_fd(), &count, sizeof count);
    }
    register_->advance();
    wait_ms = -1;
    watch_listener = true;
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        shedding = false;
        if (register_->admit(fd) == ConnectionRegister::Admission::admitted) {
          at_cap = false;
          hand_over(server, fd);
          continue;
        }
        if (!at_cap) {
          LOG_WARN("ostrane::dispatch",
                   "Connection limit reached: closing new connections until one is free to close",
                   {{"limit", std::to_string(max_connections)}});
          at_cap = true;
        }
        ::close(fd);
        shed_count_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        if (!shedding) {
          LOG_WARN("ostrane::dispatch", "Out of descriptors: closing new connections until some close",
                   {{"reason", os_reason(error)}});
          shedding = true;
        }
        const Shed shed = shed_one();
        if (shed == Shed::shed) continue;
        // With the queue empty, wait for the next connection (or the
        // stop): poll needs no descriptor of its own.
        if (shed == Shed::no_spare) pause(wait_ms, watch_listener);
        break;
      }
      if (!concerns_one_connection(error)) {
        LOG_WARN("ostrane::dispatch", "Accepting a connection failed", {{"reason", os_reason(error)}});
        pause(wait_ms, watch_listener);
        break;
      }
    }
  }
}

}  // namespace ostrane::transport
