// CalculateRouteByCoordinates through the real server binary, in two modes:
//
// 1. Per-route cost (default): the server is started on Andorra with its
//    turn restrictions (andorra-v5) and one client sends, profile
//    ev-default, routes between fixed random pairs of routable nodes
//    (fixed seed) and the same number of same-point routes (from and to the
//    pair's origin), interleaved in batches. Per kind: the server's CPU per
//    route (its CPU clock read before and after each batch) and the
//    client's latency p50/p95; then the ratio of the CPU per route to that
//    of a same-point route (target at most 3). A same-point route costs the
//    call, the handler, the snapping and the reply, so the ratio is what
//    the search adds on top of the service.
// 2. First route after start (--first-route): writes the routing
//    benchmark's synthetic grid of about 4 million nodes, starts the server
//    on it and times fork -> port accepting -> the first route's reply
//    (target 0.5 s), per round and as min/median/max.
//
// Run it also pinned (`taskset -c 0,1 route_by_coordinates_bench`): the
// server inherits the CPU set, and its worker count follows it.
//
// Usage: route_by_coordinates_bench [--pairs N] [--batch N] [--graph FILE]
//        route_by_coordinates_bench --first-route [--rounds N] [--grid SIDE] [--dir DIR]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/routing/synthetic_grid.h"
#include "bench/support/percentiles.h"
#include "bench/support/process_stats.h"
#include "bench/support/spawned_server.h"
#include "proto/routing.grpc.pb.h"
#include "velmora-routing/graph.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using ostrane_bench::seconds_since;

struct Point {
  double lat = 0;
  double lon = 0;
};

struct Pair {
  Point from;
  Point to;
};

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::unique_ptr<::routing::RoutingService::Stub> connect(int port) {
  return ::routing::RoutingService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

// One CalculateRouteByCoordinates call; true for a found route.
bool route(::routing::RoutingService::Stub& stub, const Point& from, const Point& to, std::string* why = nullptr) {
  ::routing::CalculateRouteByCoordinatesRequest request;
  for (const Point& p : {from, to}) {
    auto* w = request.add_waypoints();
    w->set_latitude(p.lat);
    w->set_longitude(p.lon);
  }
  request.set_profile("ev-default");
  ::routing::CalculateRouteByCoordinatesResponse reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  const grpc::Status status = stub.CalculateRouteByCoordinates(&context, request, &reply);
  if (why != nullptr) *why = status.ok() ? reply.message() : status.error_message();
  return status.ok() && reply.success();
}

ostrane_bench::ServerLaunch launch_on(const std::string& dir, const std::string& graph) {
  ostrane_bench::ServerLaunch launch;
  launch.binary = OSTRANE_BINARY;
  launch.dir = dir;
  launch.port = ostrane_bench::free_loopback_port();
  launch.args = {"--graph-file", graph};
  launch.env = {{"OSTRANE_EDGE_ONLY", "false"}};  // the map stack on, so the graph loads at start
  return launch;
}

// ---- 1. Per-route cost ----

// Pairs of distinct routable nodes' positions, drawn with a fixed seed.
std::vector<Pair> pick_pairs(const velmora_routing::MappedGraph& g, int count) {
  std::mt19937_64 rng(20261217);
  std::uniform_int_distribution<uint32_t> any(0, g.node_count() - 1);
  auto routable_point = [&] {
    for (;;) {
      const uint32_t n = any(rng);
      if (g.is_routable(n)) return Point{g.node_lat_deg(n), g.node_lon_deg(n)};
    }
  };
  std::vector<Pair> pairs(static_cast<size_t>(count));
  for (Pair& p : pairs) p = {routable_point(), routable_point()};
  return pairs;
}

struct Series {
  double cpu_s = 0;
  std::vector<double> latency_ms;
  int failed = 0;
};

// Sends pairs[begin, end) as routes (or as same-point routes from each
// pair's origin), adding the server's CPU over the batch and every call's
// latency to `out`.
void batch(::routing::RoutingService::Stub& stub, pid_t server, const std::vector<Pair>& pairs, size_t begin,
           size_t end, bool same_point, Series& out) {
  const double cpu0 = ostrane_bench::cpu_seconds(server);
  for (size_t i = begin; i < end; ++i) {
    const auto t = Clock::now();
    const bool ok = route(stub, pairs[i].from, same_point ? pairs[i].from : pairs[i].to);
    out.latency_ms.push_back(seconds_since(t) * 1e3);
    out.failed += ok ? 0 : 1;
  }
  out.cpu_s += ostrane_bench::cpu_seconds(server) - cpu0;
}

void print_series(const char* name, const Series& s) {
  const ostrane_bench::Percentiles p = ostrane_bench::percentiles(s.latency_ms);
  std::printf("  %-18s %zu calls (%d without a route): server CPU %.3f ms per route; latency p50 %.3f ms, "
              "p95 %.3f ms\n",
              name, s.latency_ms.size(), s.failed, 1e3 * s.cpu_s / double(s.latency_ms.size()), p.p50, p.p95);
}

int per_route_cost(const std::string& dir, const std::string& graph_path, int pair_count, int batch_size) {
  auto graph = velmora_routing::MappedGraph::open(graph_path);
  if (!graph) {
    std::fprintf(stderr, "%s: %s\n", graph_path.c_str(), graph.error().debug().c_str());
    return 1;
  }
  const std::vector<Pair> pairs = pick_pairs(**graph, pair_count);
  graph->reset();

  const ostrane_bench::ServerLaunch launch = launch_on(dir, graph_path);
  const pid_t pid = ostrane_bench::spawn_server(launch);
  if (!ostrane_bench::wait_for_port(launch.port, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the server did not start\n");
    stop(pid);
    return 1;
  }
  auto stub = connect(launch.port);
  // Warm-up: the connection, the server's first search workspaces.
  std::string why;
  if (!route(*stub, pairs[0].from, pairs[0].to, &why)) {
    std::fprintf(stderr, "the first route failed: %s\n", why.c_str());
    stop(pid);
    return 1;
  }
  for (size_t i = 1; i < std::min<size_t>(20, pairs.size()); ++i) route(*stub, pairs[i].from, pairs[i].to);
  Series routes;
  Series same;
  for (size_t begin = 0; begin < pairs.size(); begin += size_t(batch_size)) {
    const size_t end = std::min(pairs.size(), begin + size_t(batch_size));
    batch(*stub, pid, pairs, begin, end, false, routes);
    batch(*stub, pid, pairs, begin, end, true, same);
  }
  stop(pid);

  std::printf("CalculateRouteByCoordinates, ev-default, %s, %zu pairs in batches of %d, one client:\n",
              fs::path(graph_path).filename().c_str(), pairs.size(), batch_size);
  print_series("route", routes);
  print_series("same-point route", same);
  std::printf("  ratio of server CPU per route: %.2f (target <= 3)\n", routes.cpu_s / same.cpu_s);
  return 0;
}

// ---- 2. First route after start on a 4-million-node graph ----

int first_route_after_start(const std::string& dir, uint32_t side, int rounds) {
  using namespace velmora_routing::bench;
  SyntheticGridSpec spec;
  spec.rows = spec.cols = side;
  const std::string path = dir + "/grid.bin";
  auto t0 = Clock::now();
  auto grid = write_synthetic_grid(path, spec);
  if (!grid) {
    std::fprintf(stderr, "%s\n", grid.error().debug().c_str());
    return 1;
  }
  std::printf("wrote the %ux%u grid (%u nodes) in %.1f s\n", side, side, side * side, seconds_since(t0));
  // About 20 km across the middle of the grid, diagonally.
  const uint32_t mid = side / 2;
  auto at = [&](uint32_t row, uint32_t col) {
    return Point{grid->lat0_deg + grid->dlat_deg * row, grid->lon0_deg + grid->dlon_deg * col};
  };
  const Point from = at(mid - 40, mid - 40);
  const Point to = at(mid + 40, mid + 40);

  std::vector<double> port_s, route_s, call_s;
  std::printf("start to first route (CalculateRouteByCoordinates, ev-default, about 20 km), %d rounds:\n",
              rounds);
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir + "/state");  // each start as the first
    const ostrane_bench::ServerLaunch launch = launch_on(dir, path);
    t0 = Clock::now();
    const pid_t pid = ostrane_bench::spawn_server(launch);
    if (!ostrane_bench::wait_for_port(launch.port, std::chrono::seconds(60))) {
      std::printf("  round %d: the server did not start\n", r + 1);
      stop(pid);
      continue;
    }
    const double port = seconds_since(t0);
    const auto c0 = Clock::now();
    auto stub = connect(launch.port);
    std::string why;
    const bool ok = route(*stub, from, to, &why);
    const double done = seconds_since(t0);
    const double call = seconds_since(c0);
    stop(pid);
    std::printf("  round %d: port %.3f s, first route %.3f s (call %.3f s)%s%s\n", r + 1, port, done, call,
                ok ? "" : " FAILED: ", ok ? "" : why.c_str());
    if (!ok) continue;
    port_s.push_back(port);
    route_s.push_back(done);
    call_s.push_back(call);
  }
  for (auto& [name, v] : {std::pair{"port accepting", &port_s}, std::pair{"first route (target 0.5)", &route_s},
                          std::pair{"the call alone", &call_s}}) {
    if (v->empty()) continue;
    std::sort(v->begin(), v->end());
    std::printf("  %-26s min %.3f s, median %.3f s, max %.3f s\n", name, v->front(), (*v)[v->size() / 2],
                v->back());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool first_route = false;
  int pairs = 1000;
  int batch_size = 100;
  int rounds = 5;
  uint32_t side = 2048;
  std::string graph = std::string(OSTRANE_SHARED_DATA_DIR) + "/andorra-v5.bin";
  std::string parent = fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--first-route") first_route = true;
    else if (a == "--pairs" && has_value) pairs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--batch" && has_value) batch_size = std::max(1, std::atoi(argv[++i]));
    else if (a == "--rounds" && has_value) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--grid" && has_value) side = uint32_t(std::max(100, std::atoi(argv[++i])));
    else if (a == "--graph" && has_value) graph = argv[++i];
    else if (a == "--dir" && has_value) parent = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--pairs N] [--batch N] [--graph FILE]\n"
                   "       %s --first-route [--rounds N] [--grid SIDE] [--dir DIR]\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  if (!first_route && !fs::exists(graph)) {
    std::fprintf(stderr, "no graph at %s (use --graph FILE)\n", graph.c_str());
    return 2;
  }
  std::string dir_template = parent + "/route-by-coordinates-bench-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) return 1;
  const std::string dir = dir_template;
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::printf("server: %s, %d CPUs usable\n", OSTRANE_BINARY, CPU_COUNT(&set));
  const int rc = first_route ? first_route_after_start(dir, side, rounds)
                             : per_route_cost(dir, graph, pairs, batch_size);
  fs::remove_all(dir);
  return rc;
}
