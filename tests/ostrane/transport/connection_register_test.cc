// The connection register in this process, over sockets of its own: how a
// socket is told from whatever a closed descriptor's number is reused for;
// a read of the error queue passes untouched; running out of descriptors
// while making room changes nothing, so the next newcomer gets in once
// they are back; and the wrapped calls of many threads go on beside
// admissions that close connections for room.
#include "ostrane/transport/connection_register.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/transport/transport_limits.h"
#include "tests/support/raw_http2.h"

namespace ostrane::transport {
namespace {

// Writes `bytes` as grpc does, through sendmsg (which the register wraps).
ssize_t send_as_grpc(int fd, const std::string& bytes) {
  iovec out{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr write{};
  write.msg_iov = &out;
  write.msg_iovlen = 1;
  return ::sendmsg(fd, &write, MSG_NOSIGNAL);
}

TEST(ConnectionRegisterTest, TellsASocketFromAnotherOnTheSameDescriptorNumber) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const SocketId first = socket_id(pair[0]);
  EXPECT_NE(first, SocketId{});
  EXPECT_NE(first, socket_id(pair[1]));
  EXPECT_EQ(first, socket_id(pair[0]));
  // The number closed, then reused by another socket and by a file.
  const int number = pair[0];
  ::close(number);
  EXPECT_EQ(socket_id(number), SocketId{});
  const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(again, number);
  EXPECT_NE(socket_id(again), SocketId{});
  EXPECT_NE(socket_id(again), first);
  ::close(again);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(file, number);
  EXPECT_EQ(socket_id(file), SocketId{});
  ::close(file);
  ::close(pair[1]);
}

// A read of the error queue holds what this side sent (here a datagram
// that came back refused), not what the peer did: the guard never sees it.
TEST(ConnectionRegisterTest, AReadOfTheErrorQueuePassesUntouched) {
  const int closed_port = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof to;
  ASSERT_EQ(::bind(closed_port, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::getsockname(closed_port, reinterpret_cast<sockaddr*>(&to), &length), 0);
  ::close(closed_port);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto reg = ConnectionRegister::make();
  ASSERT_EQ(reg->admit(fd), ConnectionRegister::Admission::admitted);
  // Bytes that break the guard's rules, were they the peer's: more PINGs
  // than a client may leave unanswered.
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  for (uint32_t i = 0; i <= max_replies_unwritten; ++i) {
    bytes += ostrane_test::RawHttp2Connection::frame_bytes(ostrane_test::h2::ping, 0, 0, std::string(8, 'p'));
  }
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  pollfd p{fd, POLLERR, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buffer[512];
  char control[512];
  iovec part{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  EXPECT_EQ(::recvmsg(fd, &message, MSG_ERRQUEUE), ssize_t(bytes.size())) << std::strerror(errno);
  ::close(fd);
}

// Fills `fds` with descriptors until the soft limit, lowered to just above
// those in use, is reached; the limit as it was comes back with restore().
struct DescriptorsUsedUp {
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &before);
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    const rlimit lowered{rlim_t(probe) + 8, before.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  }
  void restore() {
    for (int fd : fds) ::close(fd);
    fds.clear();
    ::setrlimit(RLIMIT_NOFILE, &before);
  }
  ~DescriptorsUsedUp() { restore(); }
  rlimit before{};
  std::vector<int> fds;
};

TEST(ConnectionRegisterTest, OutOfDescriptorsWhileMakingRoomChangesNothing) {
  auto reg = ConnectionRegister::make();
  std::vector<int> clients;
  std::vector<int> servers;
  auto pair = [&] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    clients.push_back(fds[0]);
    servers.push_back(fds[1]);
    return fds[1];
  };
  // Each greeted by the server, as grpc does at once: its SETTINGS.
  const std::string settings = ostrane_test::RawHttp2Connection::frame_bytes(ostrane_test::h2::settings, 0, 0, "");
  for (size_t i = 0; i < max_connections; ++i) {
    const int server = pair();
    ASSERT_EQ(reg->admit(server), ConnectionRegister::Admission::admitted) << i;
    ASSERT_EQ(send_as_grpc(server, settings), ssize_t(settings.size())) << std::strerror(errno);
  }
  const int newcomer = pair();
  {
    DescriptorsUsedUp used_up;
    ASSERT_FALSE(used_up.fds.empty());
    // No descriptor to close one through: refused at once, nothing begun.
    EXPECT_EQ(reg->admit(newcomer), ConnectionRegister::Admission::refused);
  }
  // Descriptors back: room is made (the oldest silent connection, told by
  // a GOAWAY) and the newcomer gets in.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reg->admit(newcomer), ConnectionRegister::Admission::admitted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(room_wait_ms / 2));
  char buffer[64];
  const ssize_t n = ::recv(clients[0], buffer, sizeof buffer, 0);
  ASSERT_GE(n, ssize_t(settings.size()) + 17) << std::strerror(errno);
  EXPECT_EQ(buffer[settings.size() + 3], char(ostrane_test::h2::goaway));
  for (int fd : clients) ::close(fd);
  for (int fd : servers) ::close(fd);
}

// Threads that read and write their connections through the wrapped calls,
// as grpc's do, while newcomers at the cap have connections closed for
// room and the listener's steps run.
TEST(ConnectionRegisterTest, WrappedCallsOfManyThreadsGoOnBesideClosesForRoom) {
  namespace h2 = ostrane_test::h2;
  using ostrane_test::RawHttp2Connection;
  auto reg = ConnectionRegister::make();
  struct Pair {
    int client;
    int server;
  };
  auto pair = [] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    return Pair{fds[0], fds[1]};
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < max_connections; ++i) {
    pairs.push_back(pair());
    ASSERT_EQ(reg->admit(pairs.back().server), ConnectionRegister::Admission::admitted) << i;
  }
  constexpr size_t threads = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> grpc_threads;
  for (size_t t = 0; t < threads; ++t) {
    grpc_threads.emplace_back([&, t] {
      std::vector<uint32_t> stream(pairs.size(), 1);
      char buffer[4096];
      std::vector<bool> closed(pairs.size(), false);
      for (bool first = true; !stop.load(); first = false) {
        for (size_t i = t; i < pairs.size(); i += threads) {
          if (closed[i]) continue;
          // The client: its opening once, then a call reset and one whose
          // request ends, and an answer to any PING of the server's.
          std::string bytes = first ? RawHttp2Connection::opening_bytes() : "";
          bytes += RawHttp2Connection::open_and_reset(stream[i], "") +
                   RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers | h2::end_stream, stream[i] + 2, "") +
                   RawHttp2Connection::frame_bytes(h2::ping, h2::ack, 0, std::string(8, 'a'));
          [[maybe_unused]] ssize_t sent = ::send(pairs[i].client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          while (::recv(pairs[i].client, buffer, sizeof buffer, 0) > 0) {
          }
          // The server: reads it, answers with the call's trailers; at the
          // end of its stream it closes the connection, as grpc does.
          iovec in{buffer, sizeof buffer};
          msghdr read{};
          read.msg_iov = &in;
          read.msg_iovlen = 1;
          ssize_t n;
          while ((n = ::recvmsg(pairs[i].server, &read, 0)) > 0) {
          }
          if (n == 0) {
            ::close(std::exchange(pairs[i].server, -1));
            closed[i] = true;
            continue;
          }
          send_as_grpc(pairs[i].server, RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers | h2::end_stream,
                                                                        stream[i] + 2, ""));
          stream[i] += 4;
        }
      }
    });
  }
  size_t admitted = 0;
  std::vector<Pair> newcomers;
  for (size_t n = 0; n < max_closing + 4; ++n) {
    newcomers.push_back(pair());
    admitted += reg->admit(newcomers.back().server) == ConnectionRegister::Admission::admitted;
    reg->advance();
  }
  stop.store(true);
  for (auto& t : grpc_threads) t.join();
  EXPECT_GT(admitted, 0u);
  for (const Pair& p : pairs) {
    ::close(p.client);
    if (p.server >= 0) ::close(p.server);
  }
  for (const Pair& p : newcomers) {
    ::close(p.client);
    ::close(p.server);
  }
}

}  // namespace
}  // namespace ostrane::transport
