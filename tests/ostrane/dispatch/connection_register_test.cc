// The connection register in this process, over sockets of its own: how a
// socket is told from whatever a closed descriptor's number is reused for;
// a read of the error queue passes untouched; and running out of
// descriptors while making room changes nothing, so the next newcomer gets
// in once they are back.
#include "ostrane/dispatch/connection_register.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/dispatch/transport_limits.h"
#include "tests/support/raw_http2.h"

namespace ostrane::dispatch {
namespace {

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
  for (size_t i = 0; i < max_connections; ++i) {
    ASSERT_EQ(reg->admit(pair()), ConnectionRegister::Admission::admitted) << i;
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
  ASSERT_GE(n, 17) << std::strerror(errno);
  EXPECT_EQ(buffer[3], char(ostrane_test::h2::goaway));
  for (int fd : clients) ::close(fd);
  for (int fd : servers) ::close(fd);
}

}  // namespace
}  // namespace ostrane::dispatch
