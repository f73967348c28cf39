// Whether one peer can shut every other client out at the connection cap.
// The peer holds 40 connections of each kind (silent TCP; a preface and
// one call whose request never ends; one answered Ping and then nothing)
// and opens again within 0.2 s every one the server closes, for 30 s.
// Meanwhile a new client every 2 s (14 in all, each on a connection of its
// own) pings once with a 3 s deadline and without waiting for ready, and
// the client connected before pings every 50 ms
// (bench/support/flood_client.h). Targets: every new client answered, no
// Ping of the other lost, peak at most 256 MB. Run by hand:
// taskset -c 2-7 build/bench/limits/connection_lockout --server-cpus=0,1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/flood_client.h"
#include "bench/support/raw_peer.h"

namespace {

using namespace ostrane_bench;

enum class Kind { silent, half_open, ping_then_idle };

std::string opening(Kind kind) {
  if (kind == Kind::silent) return {};
  using ostrane_test::RawHttp2Connection;
  std::string bytes = RawHttp2Connection::opening_bytes() +
                      RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, 1,
                                                      ostrane_test::grpc_request_block("/navigation.PingService/Ping"));
  if (kind == Kind::ping_then_idle) {
    bytes += RawHttp2Connection::frame_bytes(h2::data, h2::end_stream, 1, std::string(5, '\0'));
  }
  return bytes;
}

// The peer: `per_kind` connections of each kind, each opened again within
// 0.2 s once the server has closed it.
class ReopeningPeer {
 public:
  ReopeningPeer(int port, int per_kind) {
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
  ~ReopeningPeer() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  uint64_t closed() const { return closed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> closed_{0};
  std::vector<std::thread> threads_;
};

std::string lockout(FloodBench& bench) {
  const int port = bench.port();
  ReopeningPeer peer(port, 40);
  std::this_thread::sleep_for(2s);
  PingTally newcomers;
  for (int i = 0; i < 14; ++i) {
    const auto next = std::chrono::steady_clock::now() + 2s;
    auto stub = ::navigation::PingService::NewStub(own_channel(port));
    const TimedPing ping = timed_ping(*stub, "newcomer", 3s);
    newcomers.count(ping.status, ping.ms);
    std::this_thread::sleep_until(next);
  }
  if (newcomers.failed > 0) bench.missed();
  return std::to_string(newcomers.sent - newcomers.failed) + " of 14 new clients answered (slowest " +
         std::to_string(newcomers.slowest_ms) + " ms" +
         (newcomers.first_error.empty() ? "" : ", first failure: " + newcomers.first_error) + "), " +
         std::to_string(peer.closed()) + " of the peer's connections closed by the server";
}

}  // namespace

int main(int argc, char** argv) {
  FloodBench bench(argc, argv);
  const std::vector<Step> steps = {{"lock-out, 3 x 40 reopening", [&] { return lockout(bench); }}};
  return bench.run(steps);
}
