// The connection register's two pure parts: which connection is closed to
// make room at the cap, and how a socket is told from whatever a closed
// descriptor's number is reused for.
#include "ostrane/dispatch/connection_register.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ostrane::dispatch::connection_register {
namespace {

constexpr uint32_t now = 100'000;

Standing silent(uint32_t age_ms) {
  Standing s;
  s.opened_ms = s.last_activity_ms = s.last_client_ms = now - age_ms;
  return s;
}
Standing half_open(uint32_t age_ms) {
  Standing s = silent(age_ms);
  s.calls_open = 1;
  return s;
}
Standing idle(uint32_t idle_ms) {
  Standing s = silent(60'000);
  s.calls_completed = 3;
  s.last_activity_ms = s.last_client_ms = now - idle_ms;
  return s;
}
Standing waiting(uint32_t since_ms) {  // calls done before, one now waits for the client
  Standing s = idle(since_ms);
  s.calls_open = 2;
  return s;
}
Standing busy(Standing s) {
  s.call_in_progress = true;
  s.calls_open += 1;
  return s;
}

TEST(ConnectionRegisterTest, ClosesTheConnectionThatDoesTheLeast) {
  struct Case {
    const char* name;
    std::vector<Standing> standing;
    std::optional<size_t> chosen;
  };
  const Case cases[] = {
      {"no call ever ended goes first, the oldest, however young",
       {idle(50'000), silent(3), half_open(5), waiting(30'000), silent(1)}, 2},
      {"then one whose calls have waited for the client past the deadline, longest first",
       {idle(50'000), waiting(stalled_call_ms + 10), waiting(stalled_call_ms + 500), waiting(stalled_call_ms - 1)}, 2},
      {"then the one idle longest", {idle(10), idle(4'000), waiting(stalled_call_ms - 1), idle(300)}, 1},
      {"never one with a call in progress, whatever else it is",
       {busy(silent(90'000)), busy(idle(90'000)), busy(waiting(90'000)), idle(5)}, 3},
      {"none when each has a call in progress or waits less than the deadline",
       {busy(silent(90'000)), waiting(stalled_call_ms - 1), busy(idle(1))}, std::nullopt},
      {"ages across the clock's wrap", {idle(now + 20), idle(now - 20)}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_to_close(c.standing, now), c.chosen) << c.name;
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

}  // namespace
}  // namespace ostrane::dispatch::connection_register
