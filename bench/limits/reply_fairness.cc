// The reply budget's fairness in the real server, with Andorra loaded and
// another client pinging every 50 ms from 127.0.0.1
// (bench/support/ping_clients.h), three steps:
//   artifacts: a store of 1,000 records (a ListGraphArtifacts reply of
//     about 4.1 MB); 8 raw connections from 127.0.0.2 each send 32
//     ListGraphArtifacts at once and never read, for 20 s; peak resident
//     memory over idle. Targets: within idle + 64 MB, every Ping answered,
//     the slowest within 2 s.
//   paced reader: a raw connection from 127.0.0.3 sends 8 routes through
//     200 waypoints (3.2 MB replies) at once and reads at 2 MB/s. Targets:
//     all 8 whole, the slowest Ping within 2 s.
//   heavy routes: 4 raw connections from 127.0.0.4-7 each keep one route
//     through 1,000 waypoints in flight, reading at once, for 20 s, while
//     a grpc client routes between two points again and again. Targets:
//     the slowest Ping within 2 s, the slowest short route within 3 s.
//   single lists: the store rewritten with 4,000 records (a reply of about
//     16.4 MB); 32 raw connections, 2 from each of 127.0.0.2-17, each send
//     one ListGraphArtifacts and never read, for 20 s. Targets: within
//     idle + 64 MB, the slowest Ping within 2 s.
// `--binary PATH` runs another build of the server (the code before).
// taskset -c 2-7 build/bench/limits/reply_fairness --server-cpus=0,1 [--graph FILE] [--binary PATH]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/flood_client.h"
#include "bench/support/graph_server.h"
#include "bench/support/ping_clients.h"
#include "bench/support/raw_peer.h"
#include "ostrane/admin/artifact_store.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/raw_http2.h"
#include "tests/support/second_address.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/graph.h"

using namespace std::chrono_literals;

namespace {

using namespace ostrane_bench;
using ostrane_test::RawHttp2Connection;
namespace h2 = ostrane_test::h2;
constexpr const char* route_path = "/routing.RoutingService/CalculateRouteByCoordinates";
constexpr const char* list_path = "/admin.AdminService/ListGraphArtifacts";

// The frames of one call of `path` with `message` on `stream`.
std::string call_bytes(const char* path, const std::string& message, uint32_t stream) {
  std::string framed(5, '\0');
  for (int shift = 24, i = 1; shift >= 0; shift -= 8, ++i) framed[i] = static_cast<char>(message.size() >> shift);
  framed += message;
  std::string bytes =
      RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, stream, ostrane_test::grpc_request_block(path));
  for (size_t at = 0; at < framed.size(); at += 16'000) {
    const bool last = at + 16'000 >= framed.size();
    bytes += RawHttp2Connection::frame_bytes(h2::data, last ? h2::end_stream : 0, stream, framed.substr(at, 16'000));
  }
  return bytes;
}

// A connection from `source` that acknowledges the settings unseen and
// opens its windows wide; -1 when refused.
int open_from(const char* source, int port, int receive_buffer_bytes = 0) {
  const int fd = ostrane_test::connect_from(source, port, receive_buffer_bytes);
  if (fd >= 0 && !send_all(fd, RawHttp2Connection::opening_bytes() + RawHttp2Connection::wide_window_bytes())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Follows the server's frames on one connection: the DATA bytes of each
// stream and the streams ended.
struct Frames {
  std::string pending;
  std::map<uint32_t, size_t> data;
  std::vector<uint32_t> ended;
  bool closed = false;  // GOAWAY, or the end of the socket
  void feed(const char* bytes, size_t n) {
    pending.append(bytes, n);
    size_t at = 0;
    while (pending.size() - at >= 9) {
      const auto* p = reinterpret_cast<const uint8_t*>(pending.data() + at);
      const size_t length = size_t(p[0]) << 16 | size_t(p[1]) << 8 | p[2];
      if (pending.size() - at < 9 + length) break;
      const uint32_t stream = (uint32_t(p[5]) << 24 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 8 | p[8]) & 0x7fffffff;
      if (p[3] == h2::data) data[stream] += length;
      if (p[3] == h2::goaway || p[3] == h2::rst_stream) closed = closed || p[3] == h2::goaway;
      if ((p[3] == h2::headers || p[3] == h2::data) && (p[4] & h2::end_stream) != 0) ended.push_back(stream);
      at += 9 + length;
    }
    pending.erase(0, at);
  }
  // Reads what the socket has, at most `most` bytes; false at its end.
  bool read(int fd, size_t most, int flags = MSG_DONTWAIT) {
    char buffer[64 << 10];
    const ssize_t n = ::recv(fd, buffer, std::min(most, sizeof buffer), flags);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
    if (n > 0) feed(buffer, size_t(n));
    return !closed;
  }
};

using Server = GraphServer;

// `calls` ListGraphArtifacts at once on a connection from each of
// `sources`, never read, for 20 s: the peak over idle.
std::string never_reading_lists(const Server& server, const std::vector<std::string>& sources, uint32_t calls,
                                double idle, bool& within) {
  std::string bytes;
  for (uint32_t i = 0; i < calls; ++i) bytes += call_bytes(list_path, "", 1 + 2 * i);
  std::vector<int> fds;
  for (const std::string& source : sources) {
    const int fd = open_from(source.c_str(), server.port, 4096);
    if (fd >= 0 && send_all(fd, bytes)) fds.push_back(fd);
  }
  std::this_thread::sleep_for(20s);
  const double peak = server.peak_mb();
  for (int fd : fds) ::close(fd);
  within = within && peak <= idle + 64;
  char note[160];
  std::snprintf(note, sizeof note, "%zu connections x %u calls; peak %.1f MB, %+.1f MB over idle", fds.size(), calls,
                peak, peak - idle);
  return note;
}

std::string paced_reader(const Server& server, const std::string& message, size_t reply_bytes, bool& within) {
  const int fd = open_from("127.0.0.3", server.port);
  std::string bytes;
  for (uint32_t i = 0; i < 8; ++i) bytes += call_bytes(route_path, message, 1 + 2 * i);
  Frames frames;
  const auto start = std::chrono::steady_clock::now();
  if (fd >= 0 && send_all(fd, bytes)) {
    // 2 MB/s: 20 KB every 10 ms.
    for (auto tick = start; frames.ended.size() < 8 && !frames.closed && tick - start < 120s;) {
      tick += 10ms;
      std::this_thread::sleep_until(tick);
      for (size_t budget = 20'000; budget > 0 && !frames.closed;) {
        const size_t before = frames.pending.size() + [&] {
          size_t all = 0;
          for (const auto& [s, n] : frames.data) all += n;
          return all;
        }();
        if (!frames.read(fd, budget)) break;
        size_t after = frames.pending.size();
        for (const auto& [s, n] : frames.data) after += n;
        if (after == before) break;
        budget -= std::min(budget, after - before);
      }
    }
  }
  if (fd >= 0) ::close(fd);
  int whole = 0;
  for (const uint32_t stream : frames.ended) whole += frames.data[stream] >= reply_bytes ? 1 : 0;
  within = within && whole == 8;
  char note[160];
  std::snprintf(note, sizeof note, "%d of 8 replies whole in %.1f s%s", whole, seconds_since(start),
                frames.closed ? "; the connection was closed" : "");
  return note;
}

std::string heavy_routes(const Server& server, const std::string& heavy, const ::routing::CalculateRouteByCoordinatesRequest& short_route,
                         bool& within) {
  std::atomic<bool> stop{false};
  std::atomic<int> heavy_done{0};
  std::vector<std::thread> hogs;
  for (int i = 0; i < 4; ++i) {
    hogs.emplace_back([&, i] {
      const std::string source = "127.0.0." + std::to_string(4 + i);
      const int fd = open_from(source.c_str(), server.port);
      Frames frames;
      for (uint32_t stream = 1; fd >= 0 && !stop && !frames.closed; stream += 2) {
        if (!send_all(fd, call_bytes(route_path, heavy, stream))) break;
        while (!stop && !frames.closed && std::find(frames.ended.begin(), frames.ended.end(), stream) == frames.ended.end()) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) > 0) frames.read(fd, 1 << 20);
        }
        ++heavy_done;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = ::routing::RoutingService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(server.port), grpc::InsecureChannelCredentials(), args));
  std::this_thread::sleep_for(2s);  // the heavy routes under way
  double slowest_ms = 0;
  int routes = 0;
  int failed = 0;
  for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < 20s; ++routes) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    ::routing::CalculateRouteByCoordinatesResponse reply;
    const auto begun = std::chrono::steady_clock::now();
    failed += stub->CalculateRouteByCoordinates(&context, short_route, &reply).ok() && reply.success() ? 0 : 1;
    slowest_ms = std::max(slowest_ms, seconds_since(begun) * 1000);
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : hogs) t.join();
  within = within && slowest_ms <= 3000 && failed == 0;
  char note[160];
  std::snprintf(note, sizeof note, "%d heavy routes done; %d short routes, %d failed, slowest %.0f ms",
                heavy_done.load(), routes, failed, slowest_ms);
  return note;
}

// `records` records with paths of 3,900 bytes: a reply of about 4.1 kB
// each.
void write_store(const std::string& admin, int records) {
  ostrane::admin::ArtifactStore store;
  for (int i = 0; i < records; ++i) {
    const std::string id = "a" + std::to_string(10'000 + i);
    store.artifacts.push_back({id, admin + "/graph_artifacts/" + std::string(3'900, 'p') + id, "stable", i,
                               std::string(64, 'f'), false, "pending"});
  }
  std::ofstream(admin + "/graph_artifacts.json", std::ios::binary | std::ios::trunc)
      << ostrane::admin::serialize_artifact_store(store).value();
}

}  // namespace

int main(int argc, char** argv) {
  std::string graph_path = std::string(OSTRANE_SHARED_DATA_DIR) + "/andorra-v5.bin";
  std::string binary = OSTRANE_BINARY;
  std::vector<int> cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--graph" && i + 1 < argc) {
      graph_path = argv[++i];
    } else if (arg == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else if (arg.rfind("--server-cpus=", 0) == 0) {
      cpus = parse_cpus(arg.substr(14));
    } else {
      std::fprintf(stderr, "usage: %s [--server-cpus=LIST] [--graph FILE] [--binary PATH]\n", argv[0]);
      return 2;
    }
  }
  auto graph = velmora_routing::MappedGraph::open(graph_path);
  if (!graph) {
    std::fprintf(stderr, "%s: %s (use --graph FILE)\n", graph_path.c_str(), graph.error().debug().c_str());
    return 2;
  }
  const auto paced = routable_points_request(**graph, 200, 20261225);
  const auto heavy = routable_points_request(**graph, 1'000, 20261226);
  const auto short_route = routable_points_request(**graph, 2, 20261227);
  graph->reset();

  ostrane_test::TempDir dir("ostrane-reply-fairness");
  std::filesystem::create_directories(dir.path() + "/admin");
  write_store(dir.path() + "/admin", 1'000);
  const std::optional<Server> started = Server::start(binary, dir.path(), graph_path, cpus);
  if (!started) return 1;
  const Server server = *started;
  auto stop = [&] { server.stop(); };
  const ::routing::CalculateRouteByCoordinatesResponse first = server.first_route(paced);
  const size_t reply_bytes = first.ByteSizeLong();
  std::printf("%s; a route through 200 waypoints: a reply of %zu bytes\n", binary.c_str(), reply_bytes);
  if (!first.success()) {
    stop();
    return 1;
  }
  std::this_thread::sleep_for(3s);
  const double idle = server.rss_mb();
  std::printf("idle %.1f MB\n", idle);
  bool within = true;
  {
    Pinger pinger(server.port);
    const std::string paced_message = paced.SerializeAsString();
    const std::string heavy_message = heavy.SerializeAsString();
    const std::vector<std::pair<const char*, std::function<std::string()>>> steps = {
        {"artifacts",
         [&] { return never_reading_lists(server, std::vector<std::string>(8, "127.0.0.2"), 32, idle, within); }},
        {"paced reader", [&] { return paced_reader(server, paced_message, reply_bytes, within); }},
        {"heavy routes", [&] { return heavy_routes(server, heavy_message, short_route, within); }},
        {"single lists",
         [&] {
           // The server reads the store anew for each call.
           write_store(dir.path() + "/admin", 4'000);
           std::vector<std::string> sources;
           for (const std::string& address : ostrane_test::other_addresses(16)) sources.insert(sources.end(), 2, address);
           return never_reading_lists(server, sources, 1, idle, within);
         }},
    };
    for (const auto& [name, run] : steps) {
      pinger.take();
      server.reset_peak();
      const std::string note = run();
      const Pinger::Taken pings = pinger.take();
      within = within && pings.failed == 0 && pings.slowest_ms <= 2000;
      std::printf("%-14s %s; %s\n", name, note.c_str(), pings.text.c_str());
      std::fflush(stdout);
      std::this_thread::sleep_for(10s);
    }
  }
  stop();
  std::printf("%s\n", within ? "within the targets" : "OVER a target");
  return within ? 0 : 3;
}
