// The real server with a road graph loaded, as the reply benchmarks of
// bench/limits drive it: spawned on a free loopback port with temporary
// directories, its memory read from /proc, and route requests through
// routable points of the graph drawn with a fixed seed.
//
// Header-only; start() forks, so call it before the benchmark starts
// threads of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/process_stats.h"
#include "bench/support/spawned_server.h"
#include "proto/routing.grpc.pb.h"
#include "velmora-routing/graph.h"

namespace ostrane_bench {

// A route request through `count` routable points of `g` drawn with `seed`.
inline ::routing::CalculateRouteByCoordinatesRequest routable_points_request(const velmora_routing::MappedGraph& g,
                                                                           int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint32_t> any(0, g.node_count() - 1);
  ::routing::CalculateRouteByCoordinatesRequest request;
  while (request.waypoints_size() < count) {
    const uint32_t n = any(rng);
    if (!g.is_routable(n)) continue;
    auto* w = request.add_waypoints();
    w->set_latitude(g.node_lat_deg(n));
    w->set_longitude(g.node_lon_deg(n));
  }
  request.set_profile("ev-default");
  return request;
}

struct GraphServer {
  pid_t pid = 0;
  int port = 0;
  double rss_mb() const { return status_kib(pid, "VmRSS") / 1024.0; }
  double peak_mb() const { return status_kib(pid, "VmHWM") / 1024.0; }
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  void stop() const {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // `binary` with `graph_path` loaded, its directories under `dir`
  // (admin, telemetry, tiles, state), pinned to `cpus`; none when it does
  // not listen within 30 s.
  static std::optional<GraphServer> start(const std::string& binary, const std::string& dir,
                                          const std::string& graph_path, const std::vector<int>& cpus) {
    for (const char* sub : {"admin", "telemetry", "tiles", "state"}) std::filesystem::create_directories(dir + "/" + sub);
    GraphServer server{0, free_loopback_port()};
    server.pid = spawn_server({.binary = binary,
                               .dir = dir,
                               .port = server.port,
                               .args = {"--graph-file", graph_path},
                               .env = {{"OSTRANE_EDGE_ONLY", "false"}},
                               .cpus = cpus,
                               .edge_only = false});
    if (wait_for_port(server.port, std::chrono::seconds(30))) return server;
    std::fprintf(stderr, "server did not start\n");
    server.stop();
    return std::nullopt;
  }

  // The first route of `request`, asked until the graph is loaded and it
  // is found (at most 100 tries): its reply.
  ::routing::CalculateRouteByCoordinatesResponse first_route(
      const ::routing::CalculateRouteByCoordinatesRequest& request) const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    auto stub = ::routing::RoutingService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
    ::routing::CalculateRouteByCoordinatesResponse reply;
    for (int attempt = 0; attempt < 100 && !reply.success(); ++attempt) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      if (!stub->CalculateRouteByCoordinates(&context, request, &reply).ok()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return reply;
  }
};

}  // namespace ostrane_bench
