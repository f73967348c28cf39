// Resident memory of the real server through floods of frames that oblige
// an answer, sent without ever reading one: 31 connections sending PING
// frames in batches of 1,000, each opened again at once when the server
// closes it, for 30 s; then the same with SETTINGS frames. Peak during
// each, size ten seconds after, and the Pings of the client pinging every
// 50 ms (bench/support/flood_client.h). Targets: peak at most 256 MB,
// after at most idle + 64 MB, no failed Ping. Run the flooders on cores of
// their own:
// taskset -c 2-7 build/bench/limits/ping_flood_memory --server-cpus=0,1.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/flood_client.h"
#include "bench/support/raw_peer.h"

namespace {

using namespace ostrane_bench;

std::string unread_flood(int port, uint8_t type, size_t payload) {
  using ostrane_test::RawHttp2Connection;
  const std::string start = RawHttp2Connection::opening_bytes();
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += RawHttp2Connection::frame_bytes(type, 0, 0, std::string(payload, '\0'));
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> connections{0};
  const auto end = std::chrono::steady_clock::now() + 30s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 31; ++t) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        const int fd = connect_loopback(port);
        if (fd < 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        connections.fetch_add(1);
        const timeval patience{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        bool ok = send_all(fd, start);
        while (ok && std::chrono::steady_clock::now() < end && !ended_by_server(fd, false)) {
          const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
          ok = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
          if (n > 0) bytes.fetch_add(uint64_t(n));
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::to_string(bytes.load() / 1'000'000) + " MB written on " + std::to_string(connections.load()) +
         " connections";
}

}  // namespace

int main(int argc, char** argv) {
  FloodBench bench(argc, argv);
  const std::vector<Step> steps = {
      {"PING flood, unread", [&] { return unread_flood(bench.port(), h2::ping, 8); }},
      {"SETTINGS flood, unread", [&] { return unread_flood(bench.port(), h2::settings, 0); }},
  };
  return bench.run(steps);
}
