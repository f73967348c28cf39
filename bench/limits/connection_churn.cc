// Whether closing connections for room costs innocent clients their calls
// or their connection (bench/support/flood_client.h):
//   churn: a head unit's one raw connection at 127.0.0.1, its first Ping
//     answered, polls (a Ping) every 3 s for 30 s beside a peer at
//     127.0.0.2 of 200 connections (more than the cap) that each Ping
//     every 0.5 s and are opened again at once when the server closes
//     them: every poll answered within 3 s, the head unit's connection
//     never closed;
//   churn of 128 addresses: 4 grpc clients at 127.0.0.1 (a head unit's
//     channels), each on a connection of its own, Ping every 50 ms for
//     60 s; once each has had its first answer, a peer of one connection
//     from each of 128 addresses (127.0.0.2 to 127.0.0.129) that each Ping
//     every 0.5 s, opened again at once when the server closes them: at
//     most 1 % of the 4 clients' calls lost;
//   busy clients: 40 grpc clients, each on a connection of its own, Ping
//     every 20 ms for 10 s: no call lost;
//   busy clients at the cap: the cap and 8 more, every 100 ms for 10 s, so
//     the server closes connections for room all along and each client
//     connects again on its next call: no call lost;
//   a slow client closed for room: 3 rounds of a client whose call is in
//     progress (its window closed) that, closed for room at a cap held by
//     its address, sends one more call after the final GOAWAY, then opens
//     its window (tests/support/slow_client_close.h): the call in progress
//     answered and the later one refused alone (RST_STREAM REFUSED_STREAM)
//     in each round.
// Beside each, the client connected before pings every 50 ms. Targets as
// above, no Ping of that client lost, peak at most 256 MB. Run by hand:
// taskset -c 2,3 build/bench/limits/connection_churn --server-cpus=2,3.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/flood_client.h"
#include "ostrane/transport/transport_limits.h"
#include "tests/support/reopening_peer.h"
#include "tests/support/slow_client_close.h"

namespace {

using namespace ostrane_bench;
using ostrane_test::RawHttp2Connection;

// A Ping on `stream` of a raw connection.
void raw_ping(RawHttp2Connection& c, uint32_t stream) {
  c.send_bytes(RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, stream,
                                               ostrane_test::grpc_request_block("/navigation.PingService/Ping")) +
               RawHttp2Connection::frame_bytes(h2::data, h2::end_stream, stream, std::string(5, '\0')));
}

std::string churn(FloodBench& bench) {
  RawHttp2Connection head_unit(bench.port());
  head_unit.read_until([&] { return head_unit.find_type(h2::settings) != nullptr; }, 3000ms);
  head_unit.acknowledge_settings();
  const auto answered_on = [&](uint32_t stream) {
    return head_unit.read_until(
        [&] {
          for (const auto& f : head_unit.frames()) {
            if (f.type == h2::headers && f.stream == stream && (f.flags & h2::end_stream) != 0) return true;
          }
          return false;
        },
        3000ms);
  };
  // A head unit connects to call: its first before the peer comes.
  raw_ping(head_unit, 1);
  answered_on(1);
  ostrane_test::ReopeningPeer peer(ostrane_test::second_address, bench.port(), 200, 500ms,
                                   {.tick = [](RawHttp2Connection& c, uint32_t n) { raw_ping(c, 2 * n + 1); }});
  int answered = 0;
  int64_t slowest_ms = 0;
  bool told_to_go = false;
  uint32_t stream = 3;
  for (int poll = 0; poll < 10; ++poll, stream += 2) {
    std::this_thread::sleep_for(3s);
    head_unit.clear_frames();
    const auto start = std::chrono::steady_clock::now();
    raw_ping(head_unit, stream);
    const bool ok = answered_on(stream);
    slowest_ms = std::max<int64_t>(
        slowest_ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    answered += ok;
    told_to_go = told_to_go || head_unit.find_type(h2::goaway) != nullptr || !head_unit.open();
  }
  if (answered < 10 || told_to_go) bench.missed();
  return "head unit: " + std::to_string(answered) + " of 10 polls answered (slowest " + std::to_string(slowest_ms) +
         " ms), " + (told_to_go ? "its connection CLOSED" : "its connection kept") + "; " +
         std::to_string(peer.reopened()) + " of the peer's connections closed by the server";
}

// A peer run beside the busy clients, and what it tells of itself.
using Beside = std::function<std::unique_ptr<ostrane_test::ReopeningPeer>()>;

// `clients` grpc clients, each on a connection of its own, Ping every
// `every` for `length`; `beside`, if any, runs once each has had its first
// Ping answered. Target: at most `lost_permille` of their calls lost.
std::string busy_clients(FloodBench& bench, size_t clients, std::chrono::milliseconds every,
                         std::chrono::seconds length = 10s, const Beside& beside = {}, uint64_t lost_permille = 0) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> answered{0};  // clients that have had a Ping answered
  std::mutex mu;
  PingTally tally;  // guarded by mu
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      auto stub = ::navigation::PingService::NewStub(own_channel(bench.port()));
      bool answered_once = false;
      for (auto next = std::chrono::steady_clock::now(); !stop.load(); next += every) {
        const TimedPing ping = timed_ping(*stub, "busy", 5s);
        {
          std::lock_guard lock(mu);
          tally.count(ping.status, ping.ms);
        }
        if (ping.status.ok() && !std::exchange(answered_once, true)) answered.fetch_add(1);
        std::this_thread::sleep_until(next + every);
      }
    });
  }
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       answered.load() < clients && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(10ms);
  }
  const std::unique_ptr<ostrane_test::ReopeningPeer> peer = beside ? beside() : nullptr;
  std::this_thread::sleep_for(length);
  stop.store(true);
  for (auto& t : threads) t.join();
  if (tally.failed * 1000 > tally.sent * lost_permille) bench.missed();
  std::string note = std::to_string(clients) + " clients' Pings: " + tally.answered_text();
  if (peer) note += "; " + std::to_string(peer->reopened()) + " of the peer's connections closed by the server";
  return note;
}

std::string slow_clients(FloodBench& bench) {
  constexpr int rounds = 3;
  int kept = 0;
  int refused = 0;
  std::string seen;
  for (int round = 0; round < rounds; ++round) {
    // The last round's connections gone, none of them holds a call.
    if (round > 0) std::this_thread::sleep_for(2s);
    const ostrane_test::SlowClientClosed slow = ostrane_test::slow_client_closed_for_room(bench.port(), 1);
    kept += slow.answered;
    refused += slow.later == "stream 3: RST_STREAM 7;";
    if (!slow.answered || !slow.closed_for_room) seen += " round " + std::to_string(round) + ": " + slow.frames + ";";
  }
  if (kept < rounds || refused < rounds) bench.missed();
  return "slow clients closed for room: " + std::to_string(kept) + " of " + std::to_string(rounds) +
         " kept their call in progress, " + std::to_string(refused) + " of " + std::to_string(rounds) +
         " later calls refused alone" + seen;
}

}  // namespace

int main(int argc, char** argv) {
  FloodBench bench(argc, argv);
  const std::vector<Step> steps = {
      {"churn, 200 pinging at .2", [&] { return churn(bench); }},
      {"busy clients, 40", [&] { return busy_clients(bench, 40, 20ms); }},
      {"busy clients, cap + 8",
       [&] { return busy_clients(bench, ostrane::transport::max_connections + 8, 100ms); }},
      {"churn of 128 addresses, 4",
       [&] {
         return busy_clients(bench, 4, 50ms, 60s, [&] {
           return std::make_unique<ostrane_test::ReopeningPeer>(
               ostrane_test::other_addresses(ostrane::transport::max_connections), bench.port(),
               ostrane::transport::max_connections, 500ms,
               ostrane_test::ReopeningPeer::Actions{.tick = [](RawHttp2Connection& c, uint32_t n) {
                 raw_ping(c, 2 * n + 1);
               }});
         }, 10);
       }},
      {"slow clients closed for room", [&] { return slow_clients(bench); }},
  };
  return bench.run(steps);
}
