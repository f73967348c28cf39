// The real server binary under a flood of connections: while descriptors
// are exhausted the listener sheds newcomers (without spinning) and
// established connections go on, and it accepts again once connections
// close; at the connection cap a newcomer gets in by the closing of a
// connection that does nothing, and is refused only while every one has a
// call in progress; and the process starts with its soft descriptor limit
// raised to the hard one.
#include "ostrane/transport/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/transport/transport_limits.h"
#include "tests/support/cap_clients.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/raw_http2.h"
#include "tests/support/time_scale.h"

namespace ostrane::testing {
namespace {

using namespace std::chrono_literals;

using ostrane_test::connect_loopback;
using ostrane_test::own_connection;
using ostrane_test::ping;
using ostrane_test::ping_path;
using ostrane_test::read_by_server;
using ostrane_test::start_call;

size_t open_descriptor_count(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// CPU time (user and system, in clock ticks) of the server thread named
// `name`; nullopt when there is no such thread.
std::optional<long> thread_cpu_ticks(pid_t pid, const std::string& name) {
  std::error_code ec;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  for (auto it = std::filesystem::directory_iterator(task_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string comm;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(it->path() / "stat"), stat);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  return std::nullopt;
}

// True when the server ends the connection `fd` (end of stream or a reset)
// within `limit`.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A Ping over a fresh connection.
grpc::Status ping_once(int port) { return ping(own_connection(port)); }

TEST(ListenerBinaryTest, ShedsWithoutSpinningWhileOutOfDescriptorsAndAcceptsAgainAfter) {
  // Descriptors run out before the connection cap is reached: the server
  // holds more than a dozen of its own.
  constexpr rlim_t descriptor_limit = 40;
  static_assert(descriptor_limit <= transport::max_connections + 8);
  ServerProcess server({}, any_port, {}, descriptor_limit);
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();

  // Far more connections than descriptors; hold them until the server has
  // used up its limit on the ones it took.
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_loopback(server.port());
    if (fd >= 0) clients.push_back(fd);
  }
  ostrane_test::eventually([&] { return open_descriptor_count(server.pid()) >= descriptor_limit - 4; }, 5s);
  EXPECT_GE(open_descriptor_count(server.pid()), descriptor_limit - 4);

  // While they are held, the accept thread waits instead of spinning, and
  // a newcomer is still closed at once rather than left in the queue.
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const std::optional<long> cpu_before = thread_cpu_ticks(server.pid(), "grpc-accept");
  ASSERT_TRUE(cpu_before.has_value());
  std::this_thread::sleep_for(5s);
  const long cpu_ticks = thread_cpu_ticks(server.pid(), "grpc-accept").value_or(0) - *cpu_before;
  EXPECT_LE(cpu_ticks, ticks_per_second * 5 / 10) << "accept thread CPU over 5 s: " << cpu_ticks << " ticks of "
                                                  << ticks_per_second << " a second";
  for (int round = 0; round < 3; ++round) {
    const int newcomer = connect_loopback(server.port());
    EXPECT_TRUE(newcomer >= 0 && closed_by_server(newcomer, 5s)) << "round " << round;
    if (newcomer >= 0) ::close(newcomer);
  }
  for (int fd : clients) ::close(fd);

  grpc::Status status;
  const auto answered_by = std::chrono::steady_clock::now() + ostrane_test::scaled(6s);
  do {
    status = ping_once(server.port());
  } while (!status.ok() && std::chrono::steady_clock::now() < answered_by);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
}

// A raw connection the server has taken (it has sent its settings).
std::unique_ptr<ostrane_test::RawHttp2Connection> taken_connection(int port) {
  auto c = std::make_unique<ostrane_test::RawHttp2Connection>(port);
  ostrane_test::taken(*c);
  return c;
}

TEST(ListenerBinaryTest, AtTheCapNewcomersGetInByClosingConnectionsThatDoTheLeast) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  auto established = own_connection(server.port());
  ASSERT_TRUE(ping(established).ok());

  // The rest of the cap held by a peer that does nothing: silent
  // connections, calls whose request never ends, one Ping and then idle.
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> held;
  std::vector<std::shared_ptr<grpc::Channel>> idle;
  for (size_t i = 1; i < transport::max_connections; ++i) {
    if (i % 3 == 2) {
      idle.push_back(own_connection(server.port()));
      ASSERT_TRUE(ping(idle.back()).ok()) << "idle connection " << i << server.stderr_text();
      continue;
    }
    held.push_back(taken_connection(server.port()));
    ASSERT_NE(held.back()->find_type(ostrane_test::h2::settings), nullptr) << i << ": " << held.back()->summary();
    if (i % 3 == 1) start_call(*held.back(), ping_path, false);
  }
  // Every newcomer is served at once, on a connection of its own that
  // stays.
  std::vector<std::shared_ptr<grpc::Channel>> newcomers;
  for (int round = 0; round < 6; ++round) {
    newcomers.push_back(own_connection(server.port()));
    const grpc::Status status = ping(newcomers.back());
    EXPECT_TRUE(status.ok()) << "round " << round << ": " << status.error_code() << " " << status.error_message();
  }
  // The connections closed for them were the peer's, each told by a GOAWAY
  // (one with a call still arriving once its close has had its steps).
  size_t told = 0;
  const auto count_told = [&] {
    told = 0;
    for (auto& c : held) {
      c->read_available(0ms);
      told += c->find_type(ostrane_test::h2::goaway) != nullptr && !c->open();
    }
    return told == newcomers.size();
  };
  EXPECT_TRUE(ostrane_test::eventually(
      count_told, std::chrono::milliseconds(2 * (transport::close_ack_wait_ms + transport::close_grace_ms +
                                                 transport::close_linger_ms))))
      << told << " told of " << newcomers.size();
  const grpc::Status still = ping(established);
  EXPECT_TRUE(still.ok()) << still.error_code() << " " << still.error_message();
}

TEST(ListenerBinaryTest, WhenEveryConnectionHasACallInProgressNewcomersAreClosedUntilOneEnds) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> held;
  for (size_t i = 0; i < transport::max_connections; ++i) {
    held.push_back(taken_connection(server.port()));
    // A stream of fixes that never come: the request is whole, the answer
    // goes on. Until the server has read the request, the connection has
    // no call in progress and may be closed for a newcomer.
    start_call(*held.back(), ostrane_test::stream_gps_path, true);
    ASSERT_TRUE(read_by_server(*held.back())) << i << ": " << held.back()->summary();
  }
  for (int round = 0; round < 3; ++round) {
    const int newcomer = connect_loopback(server.port());
    EXPECT_TRUE(newcomer >= 0 && closed_by_server(newcomer, ostrane_test::scaled(5s))) << "round " << round;
    if (newcomer >= 0) ::close(newcomer);
  }
  for (auto& c : held) {
    c->read_available(0ms);
    EXPECT_TRUE(c->open()) << c->summary();
  }
  // Once one goes, newcomers are served again.
  held.pop_back();
  grpc::Status status;
  const auto answered_by = std::chrono::steady_clock::now() + ostrane_test::scaled(10s);
  do {
    status = ping_once(server.port());
  } while (!status.ok() && std::chrono::steady_clock::now() < answered_by);
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
}

TEST(ListenerBinaryTest, StartRaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to show the raise";
  // The child inherits a low soft limit; ours is put back at once.
  const rlimit lowered{256, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ServerProcess server;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();

  std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft;
  std::string hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
}

}  // namespace
}  // namespace ostrane::testing
