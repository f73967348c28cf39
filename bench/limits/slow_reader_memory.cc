// Resident memory of the real server, with Andorra loaded, while clients
// read their replies slowly: 8 raw HTTP/2 connections from 127.0.0.2, a
// peer of its own (4 KiB receive buffers, flow-control windows opened
// wide) each send 32
// CalculateRouteByCoordinates calls of 200 waypoints (replies of a few MB)
// at once and then read 4 KiB a second, for 60 s; then they close. Then
// one grpc channel that reads as fast as it can makes 32 such calls at
// once, 3 rounds. Peak during each step, size ten seconds after, the
// server's CPU during the slow readers' last 30 s, and the Pings of
// another client pinging every 50 ms (bench/support/flood_client.h).
// Targets: peak at most 256 MB, after at most idle + 64 MB, no failed
// Ping, all 96 replies of the fast channel whole. Run the clients on cores
// of their own:
// taskset -c 2-7 build/bench/limits/slow_reader_memory --server-cpus=0,1 [--graph FILE].
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/flood_client.h"
#include "bench/support/graph_server.h"
#include "bench/support/raw_peer.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/raw_http2.h"
#include "tests/support/second_address.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/graph.h"

using namespace std::chrono_literals;

namespace {

using namespace ostrane_bench;
using ostrane_test::RawHttp2Connection;
constexpr const char* route_path = "/routing.RoutingService/CalculateRouteByCoordinates";
constexpr int slow_connections = 8;
constexpr int calls_per_connection = 32;
constexpr int waypoints = 200;
constexpr size_t read_per_second = 4096;

using Server = GraphServer;

// The bytes of `calls` calls of `message`, sent at once on a connection
// that acknowledges the settings unseen and opens its windows wide.
std::string slow_reader_bytes(const std::string& message, int calls) {
  namespace h2 = ostrane_test::h2;
  std::string bytes = RawHttp2Connection::opening_bytes() + RawHttp2Connection::wide_window_bytes();
  std::string framed(5, '\0');
  for (int shift = 24, i = 1; shift >= 0; shift -= 8, ++i) framed[i] = static_cast<char>(message.size() >> shift);
  framed += message;
  for (int i = 0; i < calls; ++i) {
    const uint32_t stream = 1 + 2 * uint32_t(i);
    bytes += RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, stream,
                                             ostrane_test::grpc_request_block(route_path));
    for (size_t at = 0; at < framed.size(); at += 16'000) {
      const bool last = at + 16'000 >= framed.size();
      bytes += RawHttp2Connection::frame_bytes(h2::data, last ? h2::end_stream : 0, stream, framed.substr(at, 16'000));
    }
  }
  return bytes;
}

std::string slow_readers(const Server& server, const std::string& message) {
  std::vector<int> fds;
  const std::string bytes = slow_reader_bytes(message, calls_per_connection);
  for (int i = 0; i < slow_connections; ++i) {
    const int fd = ostrane_test::connect_from(ostrane_test::second_address, server.port, int(read_per_second));
    if (fd >= 0 && send_all(fd, bytes)) fds.push_back(fd);
  }
  size_t read = 0;
  double cpu_at_half = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int second = 0; second < 60; ++second) {
    if (second == 30) cpu_at_half = cpu_seconds(server.pid);
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
    for (int fd : fds) {
      char buffer[read_per_second];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) read += size_t(n);
    }
  }
  const double cpu_late = cpu_seconds(server.pid) - cpu_at_half;
  const double rss_at_end = server.rss_mb();
  for (int fd : fds) ::close(fd);
  char note[200];
  std::snprintf(note, sizeof note, "%zu connections, %zu KB read in 60 s; %.1f MB at 60 s; server CPU %.2f s in the last 30 s",
                fds.size(), read / 1000, rss_at_end, cpu_late);
  return note;
}

std::string fast_channel(const Server& server, const ::routing::CalculateRouteByCoordinatesRequest& request,
                         bool& missed) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = ::routing::RoutingService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(server.port), grpc::InsecureChannelCredentials(), args));
  int whole = 0;
  size_t bytes = 0;
  std::string first_error;
  std::string times;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<grpc::Status>> calls;
    std::vector<::routing::CalculateRouteByCoordinatesResponse> replies(calls_per_connection);
    for (int i = 0; i < calls_per_connection; ++i) {
      calls.push_back(std::async(std::launch::async, [&, i] {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        return stub->CalculateRouteByCoordinates(&context, request, &replies[size_t(i)]);
      }));
    }
    for (int i = 0; i < calls_per_connection; ++i) {
      const grpc::Status status = calls[size_t(i)].get();
      const auto& reply = replies[size_t(i)];
      const bool ok = status.ok() && reply.success() && reply.node_ids_size() > 0 &&
                      reply.coordinates_size() == 2 * reply.node_ids_size();
      whole += ok ? 1 : 0;
      bytes = std::max(bytes, reply.ByteSizeLong());
      if (!ok && first_error.empty()) first_error = status.ok() ? reply.message() : status_text(status);
    }
    times += (round > 0 ? ", " : "") + std::to_string(int(seconds_since(start) * 1000)) + " ms";
  }
  missed = whole != 3 * calls_per_connection;
  return std::to_string(whole) + " of " + std::to_string(3 * calls_per_connection) + " replies whole (" +
         std::to_string(bytes / 1000) + " KB each), rounds " + times +
         (first_error.empty() ? "" : "; first failure: " + first_error);
}

}  // namespace

int main(int argc, char** argv) {
  std::string graph_path = std::string(OSTRANE_SHARED_DATA_DIR) + "/andorra-v5.bin";
  std::vector<int> cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--graph" && i + 1 < argc) {
      graph_path = argv[++i];
    } else if (arg.rfind("--server-cpus=", 0) == 0) {
      cpus = parse_cpus(arg.substr(14));
    } else {
      std::fprintf(stderr, "usage: %s [--server-cpus=LIST] [--graph FILE]\n", argv[0]);
      return 2;
    }
  }
  auto graph = velmora_routing::MappedGraph::open(graph_path);
  if (!graph) {
    std::fprintf(stderr, "%s: %s (use --graph FILE)\n", graph_path.c_str(), graph.error().debug().c_str());
    return 2;
  }
  const ::routing::CalculateRouteByCoordinatesRequest request = routable_points_request(**graph, waypoints, 20261225);
  graph->reset();

  ostrane_test::TempDir dir("ostrane-slow-reader");
  const std::optional<Server> started = Server::start(OSTRANE_BINARY, dir.path(), graph_path, cpus);
  if (!started) return 1;
  const Server server = *started;
  auto stop = [&] { server.stop(); };
  {  // the graph is loaded once a route is found; the reply's size
    const ::routing::CalculateRouteByCoordinatesResponse reply = server.first_route(request);
    std::printf("one route of %d waypoints: %s, a reply of %zu bytes\n", waypoints, reply.message().c_str(),
                reply.ByteSizeLong());
    if (!reply.success()) {
      stop();
      return 1;
    }
  }
  std::this_thread::sleep_for(3s);
  const double idle = server.rss_mb();
  std::printf("idle %.1f MB\n", idle);
  std::printf("%-28s %9s %9s %9s  %s\n", "step", "peak MB", "after MB", "+idle MB", "note");
  bool within = true;
  {
    Pinger pinger(server.port);
    const std::string message = request.SerializeAsString();
    bool fast_missed = false;
    const std::vector<Step> steps = {
        {"8 slow readers, 60 s", [&] { return slow_readers(server, message); }},
        {"one fast channel, 3 x 32", [&] { return fast_channel(server, request, fast_missed); }},
    };
    for (const Step& step : steps) {
      pinger.take();
      server.reset_peak();
      const std::string note = step.run();
      const double peak = server.peak_mb();
      std::this_thread::sleep_for(10s);
      const double after = server.rss_mb();
      const Pinger::Taken pings = pinger.take();
      within = within && peak <= 256 && after <= idle + 64 && pings.failed == 0;
      std::printf("%-28s %9.1f %9.1f %+9.1f  %s; %s\n", step.name, peak, after, after - idle, note.c_str(),
                  pings.text.c_str());
      std::fflush(stdout);
    }
    within = within && !fast_missed;
  }
  stop();
  std::printf("%s\n", within ? "within the targets" : "OVER a target");
  return within ? 0 : 3;
}
