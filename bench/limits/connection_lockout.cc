// Whether one peer can shut every other client out at the connection cap.
// Each step: a peer holds more connections than the cap, opening again
// within 0.2 s every one the server closes, while new clients come one
// every 2 s, each on a connection of its own, pinging once with a 3 s
// deadline and without waiting for ready; the client connected before
// pings every 50 ms (bench/support/flood_client.h). The peers:
//   lock-out: connections of three kinds (silent TCP; a preface and one
//     call whose request never ends; one answered Ping and then nothing),
//     55 of each, for 30 s, the newcomers from 2 s on (14);
//   trickle: connections that each had a Ping answered, then began one
//     whose request never ends and feed it an empty DATA frame a second,
//     the cap and 32 more, the newcomers from 12 s on (12);
//   held streams: from 127.0.0.2, 200 connections each holding a StreamGps
//     (its request whole, its answer going on), the newcomers at 127.0.0.1
//     from 2 s on (14);
//   silent, an address each: one silent TCP connection from each of 128
//     addresses (127.0.0.2 to 127.0.0.129) for 30 s, the newcomers at
//     127.0.0.1 from 2 s on (14);
//   stalled, an address each: the trickle's connections, one from each of
//     the 128 addresses, the newcomers at 127.0.0.1 from 12 s on (12).
// Targets: every newcomer answered (beside the silent addresses each
// keeping its connection to the end: no newcomer's is closed for
// another), no Ping of the other client lost, peak at most 256 MB. Run by hand:
// taskset -c 2,3 build/bench/limits/connection_lockout --server-cpus=2,3.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/flood_client.h"
#include "bench/support/raw_peer.h"
#include "ostrane/transport/transport_limits.h"
#include "tests/support/reopening_peer.h"

namespace {

using namespace ostrane_bench;
using ostrane_test::RawHttp2Connection;

const std::string ping_path = "/navigation.PingService/Ping";

enum class Kind { silent, half_open, ping_then_idle };

std::string opening(Kind kind) {
  if (kind == Kind::silent) return {};
  std::string bytes = RawHttp2Connection::opening_bytes() +
                      RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, 1,
                                                      ostrane_test::grpc_request_block(ping_path));
  if (kind == Kind::ping_then_idle) {
    bytes += RawHttp2Connection::frame_bytes(h2::data, h2::end_stream, 1, std::string(5, '\0'));
  }
  return bytes;
}

// The lock-out peer: `per_kind` connections of each of `kinds`, each
// opened again within 0.2 s once the server has closed it; connection i
// of a kind from sources[i % sources.size()] (none: 127.0.0.1).
class ReopeningKinds {
 public:
  ReopeningKinds(int port, int per_kind, const std::vector<Kind>& kinds, std::vector<std::string> sources = {}) {
    for (const Kind kind : kinds) {
      threads_.emplace_back([this, port, per_kind, kind, sources] {
        const std::string bytes = opening(kind);
        std::vector<int> fds(per_kind, -1);
        while (!stop_.load()) {
          for (size_t i = 0; i < fds.size(); ++i) {
            int& fd = fds[i];
            if (fd >= 0 && !ended_by_server(fd, true)) continue;
            if (fd >= 0) {
              ::close(fd);
              closed_.fetch_add(1);
            }
            fd = sources.empty() ? connect_loopback(port)
                                 : ostrane_test::connect_from(sources[i % sources.size()].c_str(), port);
            if (fd >= 0 && !send_all(fd, bytes)) {
              ::close(fd);
              fd = -1;
            }
          }
          std::this_thread::sleep_for(100ms);
        }
        for (int fd : fds) {
          if (fd >= 0) ::close(fd);
        }
      });
    }
  }
  ~ReopeningKinds() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  uint64_t closed() const { return closed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> closed_{0};
  std::vector<std::thread> threads_;
};

// `count` newcomers, one every 2 s from `from` on; true when every one was
// answered (and, with `keep`, each kept its connection to the end, idle
// after its Ping). The note is added to `note`.
bool newcomers(FloodBench& bench, int count, std::chrono::seconds from, std::string& note, bool keep = false) {
  std::this_thread::sleep_for(from);
  PingTally tally;
  std::vector<std::shared_ptr<grpc::Channel>> kept;
  for (int i = 0; i < count; ++i) {
    const auto next = std::chrono::steady_clock::now() + 2s;
    auto channel = own_channel(bench.port());
    auto stub = ::navigation::PingService::NewStub(channel);
    const TimedPing ping = timed_ping(*stub, "newcomer", 3s);
    tally.count(ping.status, ping.ms);
    if (keep) kept.push_back(std::move(channel));
    std::this_thread::sleep_until(next);
  }
  const auto connected =
      std::ranges::count_if(kept, [](const auto& c) { return c->GetState(false) == GRPC_CHANNEL_READY; });
  note = "new clients: " + tally.answered_text() +
         (keep ? ", " + std::to_string(connected) + " of them still connected at the end" : "") + note;
  const bool within = tally.failed == 0 && connected == std::ssize(kept);
  if (!within) bench.missed();
  return within;
}

std::string lockout(FloodBench& bench) {
  constexpr int per_kind = int(ostrane::transport::max_connections) / 3 + 13;
  ReopeningKinds peer(bench.port(), per_kind, {Kind::silent, Kind::half_open, Kind::ping_then_idle});
  std::string note;
  newcomers(bench, 14, 2s, note);
  return note + "; " + std::to_string(peer.closed()) + " of the peer's connections closed by the server";
}

std::string silent_addresses(FloodBench& bench) {
  constexpr size_t count = ostrane::transport::max_connections;
  ReopeningKinds peer(bench.port(), int(count), {Kind::silent}, ostrane_test::other_addresses(count));
  std::string note;
  newcomers(bench, 14, 2s, note, true);
  return note + "; " + std::to_string(peer.closed()) + " of the peer's connections closed by the server";
}

// The trickling peer: `count` connections from `sources` in turn.
std::string trickle(FloodBench& bench, size_t count, std::vector<std::string> sources) {
  ostrane_test::ReopeningPeer peer(std::move(sources), bench.port(), count, 200ms,
                                   {.opened =
                                        [](RawHttp2Connection& c) {
                                          c.send_bytes(RawHttp2Connection::frame_bytes(
                                                           h2::headers, h2::end_headers, 1,
                                                           ostrane_test::grpc_request_block(ping_path)) +
                                                       RawHttp2Connection::frame_bytes(h2::data, h2::end_stream, 1,
                                                                                       std::string(5, '\0')));
                                          c.read_until([&] { return c.find(h2::headers, 1) != nullptr || !c.open(); },
                                                       3000ms);
                                          c.send_frame(h2::headers, h2::end_headers, 3,
                                                       ostrane_test::grpc_request_block(ping_path));
                                        },
                                    .tick =
                                        [](RawHttp2Connection& c, uint32_t n) {
                                          if (n % 5 == 4) c.send_frame(h2::data, 0, 3, "");
                                        }});
  std::string note;
  newcomers(bench, 12, 12s, note);
  return note + "; " + std::to_string(peer.reopened()) + " of the peer's connections closed by the server";
}

std::string held_streams(FloodBench& bench) {
  ostrane_test::ReopeningPeer peer(ostrane_test::second_address, bench.port(), 200, 100ms,
                                   {.opened = [](RawHttp2Connection& c) {
                                     c.send_bytes(RawHttp2Connection::frame_bytes(
                                                      h2::headers, h2::end_headers, 1,
                                                      ostrane_test::grpc_request_block("/navigation.GpsService/StreamGps")) +
                                                  RawHttp2Connection::frame_bytes(h2::data, h2::end_stream, 1,
                                                                                  std::string(5, '\0')));
                                   }});
  std::string note;
  newcomers(bench, 14, 2s, note);
  return note + "; " + std::to_string(peer.reopened()) + " of the peer's connections closed by the server";
}

}  // namespace

int main(int argc, char** argv) {
  FloodBench bench(argc, argv);
  const std::vector<Step> steps = {
      {"lock-out, 3 x 55 reopening", [&] { return lockout(bench); }},
      {"trickle, 160 reopening",
       [&] { return trickle(bench, ostrane::transport::max_connections + 32, {"127.0.0.1"}); }},
      {"held streams, 200 at .2", [&] { return held_streams(bench); }},
      {"silent, 128 addresses", [&] { return silent_addresses(bench); }},
      {"stalled, 128 addresses",
       [&] {
         return trickle(bench, ostrane::transport::max_connections,
                        ostrane_test::other_addresses(ostrane::transport::max_connections));
       }},
  };
  return bench.run(steps);
}
