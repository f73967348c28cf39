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
//     from 2 s on (14).
// Targets: every newcomer answered, no Ping of the other client lost, peak
// at most 256 MB. Run by hand:
// taskset -c 2-7 build/bench/limits/connection_lockout --server-cpus=0,1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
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

// The lock-out peer: `per_kind` connections of each kind, each opened
// again within 0.2 s once the server has closed it.
class ReopeningKinds {
 public:
  ReopeningKinds(int port, int per_kind) {
    for (const Kind kind : {Kind::silent, Kind::half_open, Kind::ping_then_idle}) {
      threads_.emplace_back([this, port, per_kind, kind] {
        const std::string bytes = opening(kind);
        std::vector<int> fds(per_kind, -1);
        while (!stop_.load()) {
          for (int& fd : fds) {
            if (fd >= 0 && !ended_by_server(fd, true)) continue;
            if (fd >= 0) {
              ::close(fd);
              closed_.fetch_add(1);
            }
            fd = connect_loopback(port);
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
// answered. The note is added to `note`.
bool newcomers(FloodBench& bench, int count, std::chrono::seconds from, std::string& note) {
  std::this_thread::sleep_for(from);
  PingTally tally;
  for (int i = 0; i < count; ++i) {
    const auto next = std::chrono::steady_clock::now() + 2s;
    auto stub = ::navigation::PingService::NewStub(own_channel(bench.port()));
    const TimedPing ping = timed_ping(*stub, "newcomer", 3s);
    tally.count(ping.status, ping.ms);
    std::this_thread::sleep_until(next);
  }
  note = "new clients: " + tally.answered_text() + note;
  if (tally.failed > 0) bench.missed();
  return tally.failed == 0;
}

std::string lockout(FloodBench& bench) {
  constexpr int per_kind = int(ostrane::transport::max_connections) / 3 + 13;
  ReopeningKinds peer(bench.port(), per_kind);
  std::string note;
  newcomers(bench, 14, 2s, note);
  return note + "; " + std::to_string(peer.closed()) + " of the peer's connections closed by the server";
}

std::string trickle(FloodBench& bench) {
  const size_t count = ostrane::transport::max_connections + 32;
  ostrane_test::ReopeningPeer peer("127.0.0.1", bench.port(), count, 200ms,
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
      {"trickle, 160 reopening", [&] { return trickle(bench); }},
      {"held streams, 200 at .2", [&] { return held_streams(bench); }},
  };
  return bench.run(steps);
}
