// The names the reply budget knows connections by, and their addresses.
#include "ostrane/dispatch/reply_connection_name.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace ostrane::dispatch {
namespace {

// Checks that a name built from a live descriptor stays the same while its socket is open and
// changes once the number belongs to another socket, then how peer strings map to addresses.
TEST(ReplyConnectionNameTest, ConnectionsAreToldApartByTheirSocketNotTheirDescriptorNumber) {
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  const std::string peer = "fd:" + std::to_string(first);
  const std::string first_name = reply_connection_name(peer);
  EXPECT_TRUE(first_name.starts_with(peer + ":")) << first_name;
  EXPECT_EQ(reply_connection_name(peer), first_name);
  ::close(first);
  // POSIX hands out the lowest free descriptor, so closing the first socket before this call makes
  // the number, and thus `peer`, repeat.
  const int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(second, first) << "the descriptor number is given out again";
  EXPECT_NE(reply_connection_name(peer), first_name);
  ::close(second);
  for (const char* other : {"ipv4:127.0.0.1:5000", "fd:", "fd:x", "unix:/tmp/s"}) {
    EXPECT_EQ(reply_connection_name(other), other);
  }
  transport::PeerAddress v4{};
  v4[10] = v4[11] = 0xff;
  v4[12] = 10;
  v4[15] = 7;
  EXPECT_EQ(reply_peer_address("ipv4:10.0.0.7:5000"), v4);
  for (const char* unknown : {"unix:/tmp/s", "ipv4:nonsense:1", "fd:x"}) {
    EXPECT_EQ(reply_peer_address(unknown), transport::PeerAddress{}) << unknown;
  }
}

}  // namespace
}  // namespace ostrane::dispatch
