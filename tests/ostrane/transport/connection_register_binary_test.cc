// The real server's connection cap against peers that would hold it: a
// call whose request never ends stalls by its age however it is fed, and
// silent or stalled connections keep no one out, from one address or from
// one address each; a peer at another address holding more connections
// than the cap, each with a call in progress, makes room for every
// newcomer; a head unit's one connection is never closed for a churning
// peer's newcomers, nor a few clients' connections of one address for
// newcomers of as many addresses as the cap; and clients that keep
// calling while the server closes their connections for room lose no
// call; nor does a slow client closed for room that sends more calls
// before it has read the final GOAWAY.
#include "ostrane/transport/connection_register.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/transport/transport_limits.h"
#include "tests/support/cap_clients.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/raw_http2.h"
#include "tests/support/reopening_peer.h"
#include "tests/support/second_address.h"
#include "tests/support/slow_client_close.h"
#include "tests/support/time_scale.h"

namespace ostrane::testing {
namespace {

using namespace std::chrono_literals;
using ostrane_test::RawHttp2Connection;
namespace h2 = ostrane_test::h2;
using Raw = std::unique_ptr<RawHttp2Connection>;

Raw raw_from(const char* source, int port) {
  return std::make_unique<RawHttp2Connection>(RawHttp2Connection::Connected{ostrane_test::connect_from(source, port)});
}

// Every newcomer, a grpc client on a connection of its own, is answered
// within `deadline`; the failures are described. Their channels are kept
// connected to the end, in `kept` when given.
std::string newcomers_failing(int port, int count, std::chrono::milliseconds deadline,
                              std::vector<std::shared_ptr<grpc::Channel>>* kept_out = nullptr) {
  std::string failed;
  std::vector<std::shared_ptr<grpc::Channel>> own;
  std::vector<std::shared_ptr<grpc::Channel>>& kept = kept_out != nullptr ? *kept_out : own;
  for (int i = 0; i < count; ++i) {
    kept.push_back(ostrane_test::own_connection(port));
    const grpc::Status status = ostrane_test::ping(kept.back(), deadline);
    if (!status.ok()) failed += " newcomer " + std::to_string(i) + ": " + ostrane_test::status_text(status) + ";";
  }
  return failed;
}

// The cap held by connections from `sources` (connection i from the i-th,
// in turn) that each had a Ping answered, then began one whose request
// never ends and feed it an empty DATA frame a second: once the calls are
// older than the stall, whatever came since, every newcomer gets in.
void stalled_calls_keep_no_one_out(const std::vector<std::string>& sources) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  std::vector<Raw> held;
  for (size_t i = 0; i < transport::max_connections; ++i) {
    auto fresh = raw_from(sources[i % sources.size()].c_str(), server.port());
    if (!ostrane_test::taken(*fresh)) continue;  // the cap came sooner
    held.push_back(std::move(fresh));
    RawHttp2Connection& c = *held.back();
    ostrane_test::start_call(c, ostrane_test::ping_path, true, 1);
    ASSERT_TRUE(c.read_until([&] { return ostrane_test::answered(c, 1); }, ostrane_test::scaled(5s))) << c.summary();
    ostrane_test::start_call(c, ostrane_test::ping_path, false, 3);
    ASSERT_TRUE(ostrane_test::read_by_server(c)) << i << ": " << c.summary();
  }
  ASSERT_FALSE(held.empty());
  const auto trickled_from = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (auto& c : held) c->send_frame(h2::data, 0, 3, "");
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_until(trickled_from + std::chrono::milliseconds(transport::stalled_call_ms) + 500ms);
  const std::string failed = newcomers_failing(server.port(), 12, ostrane_test::scaled(3s));
  stop.store(true);
  trickle.join();
  EXPECT_EQ(failed, "");
}

TEST(ConnectionRegisterBinaryTest, ACallWhoseRequestNeverEndsStallsByItsAgeWhateverFramesCome) {
  stalled_calls_keep_no_one_out({"127.0.0.1"});
}

TEST(ConnectionRegisterBinaryTest, StalledCallsOfAsManyAddressesAsTheCapKeepNoOneOut) {
  stalled_calls_keep_no_one_out(ostrane_test::other_addresses(transport::max_connections));
}

// Whether the server has taken `fd`, a socket that sends nothing: grpc
// greets it with its SETTINGS at once.
bool greeted(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return fd >= 0 && ::poll(&p, 1, int(ostrane_test::scaled(5s).count())) == 1 &&
         ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

TEST(ConnectionRegisterBinaryTest, SilentConnectionsOfAsManyAddressesAsTheCapKeepNoOneOut) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  // One TCP connection from each of 128 other addresses, sending nothing.
  std::vector<int> silent;
  size_t taken = 0;
  for (const std::string& source : ostrane_test::other_addresses(transport::max_connections)) {
    silent.push_back(ostrane_test::connect_from(source.c_str(), server.port()));
    ASSERT_GE(silent.back(), 0) << "no connection from " << source;
    taken += greeted(silent.back());
  }
  EXPECT_GE(taken, transport::max_connections - 2);
  // Each newcomer at 127.0.0.1 closes one of them, not one of the
  // newcomers before it.
  std::vector<std::shared_ptr<grpc::Channel>> newcomers;
  EXPECT_EQ(newcomers_failing(server.port(), 14, ostrane_test::scaled(3s), &newcomers), "");
  for (size_t i = 0; i < newcomers.size(); ++i) {
    EXPECT_EQ(newcomers[i]->GetState(false), GRPC_CHANNEL_READY) << "newcomer " << i << " lost its connection";
  }
  for (int fd : silent) ::close(fd);
}

TEST(ConnectionRegisterBinaryTest, APeerHoldingMoreThanTheCapMakesRoomForAnotherAddress) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  auto head_unit = ostrane_test::own_connection(server.port());
  ASSERT_TRUE(ostrane_test::ping(head_unit).ok());
  // From 127.0.0.2, more connections than the cap, each holding a stream
  // (its request whole, its answer going on): those beyond are refused.
  std::vector<Raw> held;
  size_t taken = 0;
  for (size_t i = 0; i < transport::max_connections + 40; ++i) {
    held.push_back(raw_from(ostrane_test::second_address, server.port()));
    RawHttp2Connection& c = *held.back();
    ASSERT_TRUE(c.connected()) << "no connection from " << ostrane_test::second_address;
    if (!ostrane_test::taken(c)) continue;
    ostrane_test::start_call(c, ostrane_test::stream_gps_path, true);
    taken += ostrane_test::read_by_server(c);
  }
  EXPECT_LT(taken, held.size());
  // Each newcomer at 127.0.0.1 closes one of the peer's, busy as they are.
  EXPECT_EQ(newcomers_failing(server.port(), 14, ostrane_test::scaled(3s)), "");
  const grpc::Status still = ostrane_test::ping(head_unit);
  EXPECT_TRUE(still.ok()) << ostrane_test::status_text(still);
}

TEST(ConnectionRegisterBinaryTest, AHeadUnitsOneConnectionIsNeverClosedForAChurningPeer) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  RawHttp2Connection head_unit(server.port());
  ASSERT_TRUE(ostrane_test::taken(head_unit)) << head_unit.summary();
  // It connects to call: its first call is answered before the peer comes.
  ostrane_test::start_call(head_unit, ostrane_test::ping_path, true, 1);
  ASSERT_TRUE(head_unit.read_until([&] { return ostrane_test::answered(head_unit, 1); }, ostrane_test::scaled(3s)))
      << head_unit.summary();
  // From another address, more connections than the cap, each pinging
  // every 0.5 s and opened again at once when the server closes it.
  ostrane_test::ReopeningPeer peer(ostrane_test::second_address, server.port(), transport::max_connections + 32, 500ms,
                                   {.tick = [](RawHttp2Connection& c, uint32_t n) {
                                     ostrane_test::start_call(c, ostrane_test::ping_path, true, 2 * n + 1);
                                   }});
  // The head unit polls, idle longer between its polls than any of the
  // peer's connections.
  uint32_t stream = 3;
  for (int poll = 0; poll < 8; ++poll, stream += 2) {
    std::this_thread::sleep_for(1s);
    head_unit.clear_frames();
    ostrane_test::start_call(head_unit, ostrane_test::ping_path, true, stream);
    EXPECT_TRUE(head_unit.read_until([&] { return ostrane_test::answered(head_unit, stream); },
                                     ostrane_test::scaled(3s)))
        << "poll " << poll << ": " << head_unit.summary();
    ASSERT_EQ(head_unit.find_type(h2::goaway), nullptr) << "poll " << poll << ": " << head_unit.summary();
    ASSERT_TRUE(head_unit.open()) << "poll " << poll;
  }
  EXPECT_GT(peer.reopened(), 0u) << "the peer never had a connection closed: no churn to show";
}

TEST(ConnectionRegisterBinaryTest, AFewClientsOfOneAddressLoseNoCallBesideAsManyChurningAddressesAsTheCap) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  // A head unit with four channels, each pinging every 50 ms (the machine's
  // scale) on a connection of its own, connected first.
  constexpr size_t clients = 4;
  const auto period = ostrane_test::scaled(50ms);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (size_t i = 0; i < clients; ++i) {
    channels.push_back(ostrane_test::own_connection(server.port()));
    ASSERT_TRUE(ostrane_test::ping(channels.back(), ostrane_test::scaled(3s)).ok()) << i;
  }
  // Beside them, one connection from each of 128 other addresses, pinging
  // every 0.5 s and opened again at once when the server closes it: with
  // the head unit's, more than the cap.
  ostrane_test::ReopeningPeer peer(ostrane_test::other_addresses(transport::max_connections), server.port(),
                                   transport::max_connections, 500ms,
                                   {.tick = [](RawHttp2Connection& c, uint32_t n) {
                                     ostrane_test::start_call(c, ostrane_test::ping_path, true, 2 * n + 1);
                                   }});
  std::atomic<bool> stop{false};
  std::mutex mu;
  size_t sent = 0;
  std::string failures;  // guarded by mu, with the count
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      for (auto next = std::chrono::steady_clock::now() + period; !stop.load(); next += period) {
        const grpc::Status status = ostrane_test::ping(channels[i], ostrane_test::scaled(3s));
        {
          std::lock_guard lock(mu);
          ++sent;
          if (!status.ok() && failures.size() < 2000) {
            failures += " client " + std::to_string(i) + ": " + ostrane_test::status_text(status) + ";";
          }
        }
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::this_thread::sleep_for(100 * period);
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, "") << "of " << sent << " Pings";
  EXPECT_GT(peer.reopened(), 0u) << "the peer never had a newcomer closed: the cap was not reached";
}

TEST(ConnectionRegisterBinaryTest, ClientsThatKeepCallingLoseNoCallToClosesForRoom) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  // More clients than the cap, each pinging on a connection of its own:
  // connections are closed for room all along, and each client connects
  // again on its next call. At most an eighth of the cap of them have a
  // call out at once, however slow the machine: with a call in progress on
  // every connection the server rightly refuses newcomers, and a call
  // queued behind many others for the server's few computing places can
  // outlast the grace of a close; neither is what this shows.
  constexpr size_t clients = transport::max_connections + 8;
  const auto period = ostrane_test::scaled(100ms);
  std::counting_semaphore<transport::max_connections> calling(transport::max_connections / 8);
  std::atomic<bool> stop{false};
  std::mutex mu;
  size_t sent = 0;
  size_t reconnected = 0;  // Pings that found their channel's connection gone
  std::string failures;    // guarded by mu, with the counts
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto channel = ostrane_test::own_connection(server.port());
      auto next = std::chrono::steady_clock::now();
      for (bool first = true; !stop.load(); first = false) {
        calling.acquire();
        const bool connected = channel->GetState(false) == GRPC_CHANNEL_READY;
        const grpc::Status status = ostrane_test::ping(channel, ostrane_test::scaled(5s));
        calling.release();
        {
          std::lock_guard lock(mu);
          ++sent;
          reconnected += !first && !connected;
          if (!status.ok() && failures.size() < 2000) {
            failures += " client " + std::to_string(i) + ": " + ostrane_test::status_text(status) + ";";
          }
        }
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::this_thread::sleep_for(50 * period);
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, "") << "of " << sent << " Pings";
  EXPECT_GT(reconnected, 0u) << "no connection closed for room: nothing shown";
}

// Its later calls are refused alone (the client retries them elsewhere as
// not processed); the call the close let finish is answered, and the
// server's HPACK decoder has taken the refused calls' header blocks.
TEST(ConnectionRegisterBinaryTest, ASlowClientClosedForRoomKeepsItsCallBesideLaterOnes) {
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready()) << server.stderr_text();
  const ostrane_test::SlowClientClosed slow = ostrane_test::slow_client_closed_for_room(server.port());
  EXPECT_TRUE(slow.newcomer_answered);
  ASSERT_TRUE(slow.closed_for_room) << slow.frames;
  EXPECT_TRUE(slow.answered) << slow.frames;
  EXPECT_EQ(slow.later, "stream 3: RST_STREAM 7;stream 5: RST_STREAM 7;") << slow.frames;
}

}  // namespace
}  // namespace ostrane::testing
