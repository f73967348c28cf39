// Resident memory of the real server through a rapid reset: HEADERS then
// RST_STREAM(CANCEL), stream after stream, as fast as 3 connections can
// send them, 15 s on Ping and 15 s on a method no service has (a
// connection the server closes is opened again at once); then resets paced
// just under the server's reset rate (each connection's share of the
// burst, then one every 1/300 s, header lists near the limit) from 31
// connections at once for 15 s, the most they may send together without
// losing a connection while the server reads them as they come (one that
// falls behind reads them in bursts, which may close some). Peak during
// each, size ten seconds after, and the Pings of another client pinging
// every 50 ms (bench/support/flood_client.h). Targets: peak at most
// 256 MB, after at most idle + 64 MB, no failed Ping. Run by hand:
// taskset -c 2-7 build/bench/limits/rapid_reset_memory --server-cpus=0,1.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/flood_client.h"
#include "ostrane/transport/transport_limits.h"

namespace {

using namespace ostrane_bench;

std::string rapid_reset(int port, const std::string& path, std::chrono::seconds duration) {
  constexpr int connections = 3;
  constexpr int pairs_per_send = 100;
  const std::string block = ostrane_test::grpc_request_block(path);
  std::atomic<uint64_t> resets{0};
  std::atomic<uint64_t> opened{0};
  const auto end = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        auto c = acknowledged_connection(port);
        if (!c->open()) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        opened.fetch_add(1);
        for (uint32_t id = 1; c->open() && std::chrono::steady_clock::now() < end && id < (1u << 30);) {
          std::string batch;
          for (int i = 0; i < pairs_per_send; ++i, id += 2) {
            batch += ostrane_test::RawHttp2Connection::open_and_reset(id, block);
          }
          if (c->send_bytes(batch)) resets.fetch_add(pairs_per_send);
          c->clear_frames();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::to_string(resets.load()) + " resets written on " + std::to_string(opened.load()) + " connections";
}

// 31 connections, each resetting its share of the burst, then one stream
// every 1/300 s, each with a header list near the limit: the most they may
// send at once without losing a connection while the server, on two
// cores, keeps up with reading them.
std::string paced_resets(int port, std::chrono::seconds duration) {
  namespace transport = ostrane::transport;
  constexpr int connections = 31;
  std::string block = ostrane_test::grpc_request_block("/navigation.PingService/Ping");
  for (int i = 0; block.size() + 1100 < transport::max_metadata_bytes - 600; ++i) {
    block += ostrane_test::hpack_literal("x-pad-" + std::to_string(i), std::string(1000, 'm'));
  }
  std::atomic<uint64_t> resets{0};
  std::atomic<uint64_t> cut{0};
  const auto end = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      auto c = acknowledged_connection(port);
      uint32_t id = 1;
      auto reset_one = [&] {
        const bool ok = c->send_bytes(ostrane_test::RawHttp2Connection::open_and_reset(id, block));
        id += 2;
        c->clear_frames();
        if (ok) resets.fetch_add(1);
        return ok;
      };
      for (uint32_t i = 0; i < transport::reset_share && reset_one(); ++i) {
      }
      auto next = std::chrono::steady_clock::now();
      while (c->open() && std::chrono::steady_clock::now() < end) {
        next += std::chrono::microseconds(1'000'000 / 300);
        std::this_thread::sleep_until(next);
        reset_one();
      }
      c->read_available(std::chrono::milliseconds(100));
      cut.fetch_add(!c->open());
    });
  }
  for (auto& t : threads) t.join();
  return std::to_string(resets.load()) + " resets written on " + std::to_string(connections) + " connections, " +
         std::to_string(cut.load()) + " closed by the server";
}

}  // namespace

int main(int argc, char** argv) {
  FloodBench bench(argc, argv);
  const std::vector<Step> steps = {
      {"rapid reset, 3 connections",
       [&] {
         return "Ping: " + rapid_reset(bench.port(), "/navigation.PingService/Ping", 15s) +
                "; unknown method: " + rapid_reset(bench.port(), "/nowhere.NoService/Nothing", 15s);
       }},
      {"paced resets, 31 connections", [&] { return paced_resets(bench.port(), 15s); }},
  };
  return bench.run(steps);
}
