// StreamGps under load: a server process (forked from this one, with
// navigation.GpsService behind the dispatch pipeline, its GpsStore fed a
// moving valid fix every 100 ms as the gpsd reader would, and a routing
// manifest of 3 x 3 partitions loaded so that every item runs the graph
// manager's partition lookup) serves 50 concurrent store-fed StreamGps
// calls at 0.1 s over 10 connections, five on each (a car's few clients,
// each with a few streams; the server takes 32 connections at once).
//
// Prints the items delivered per second over all streams (target 500, ten
// per stream), the gaps between one stream's items (p50/p99/max), and the
// server's CPU in percent of one core.
//
// Usage: gps_stream_bench [seconds, default 30]
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/forked_server.h"
#include "bench/support/percentiles.h"
#include "bench/support/process_stats.h"
#include "common/log.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/navigation/gps_service.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "proto/navigation.grpc.pb.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int stream_count = 50;
constexpr int connection_count = 10;
constexpr double interval_s = 0.1;

// A two-node road at (lat, lon).
void write_small_graph(const std::string& path, float lat, float lon) {
  velmora_routing::testing::GraphSpec spec;
  for (uint32_t i = 0; i < 2; ++i) {
    velmora_routing::testing::NodeSpec node;
    node.lat_deg = lat + 0.001f * float(i);
    node.lon_deg = lon;
    node.osm_id = 1000 + i;
    spec.nodes.push_back(node);
  }
  velmora_routing::testing::EdgeSpec edge;
  edge.source = 0;
  edge.target = 1;
  edge.length_m = 111.0f;
  spec.edges.push_back(edge);
  std::swap(edge.source, edge.target);
  spec.edges.push_back(edge);
  if (!velmora_routing::testing::write_graph_file(path, spec).ok()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// A 3 x 3 grid of one-degree partitions from (46, 7); returns the manifest.
std::string write_manifest(const ostrane_test::TempDir& dir) {
  write_small_graph(dir.file("coarse.bin"), 47.5f, 8.5f);
  std::vector<routing_store::PartitionMeta> parts;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const std::string id = "r" + std::to_string(r) + "c" + std::to_string(c);
      write_small_graph(dir.file(id + ".bin"), 46.5f + float(r), 7.5f + float(c));
      parts.push_back(routing_store::testing::make_partition(id, id + ".bin", 46 + r, 7 + c, 47 + r, 8 + c));
    }
  }
  const std::string manifest = dir.file("manifest.json");
  const auto json =
      routing_store::testing::routing_manifest_json(routing_store::testing::make_routing_manifest("coarse.bin", parts));
  if (!routing_store::testing::write_text_file(manifest, json).ok()) std::exit(1);
  return manifest;
}

// The server process: never returns. Writes its gRPC port to `port_fd`.
[[noreturn]] void run_server(int port_fd, const std::string& manifest) {
  common::log::set_filter("error");
  ::unsetenv("USE_GPSD");
  auto* rt = new ostrane::runtime::Runtime();  // lives until the process is killed
  auto graph_manager = std::make_shared<ostrane::routing::GraphManager>();
  if (!rt->block_on(graph_manager->load_mapped_graph_from_manifest(manifest)).ok()) {
    std::fprintf(stderr, "server: the manifest did not load\n");
    ::_exit(1);
  }
  auto store = std::make_shared<ostrane::GpsStore>();
  // The gpsd reader's part: a fresh fix every 100 ms, creeping north-east.
  ostrane::runtime::spawn(rt->executor(), [store]() -> asio::awaitable<void> {
    for (int i = 0;; ++i) {
      ostrane::GpsFix fix;
      fix.latitude = 47.5 + 1e-5 * (i % 10000);
      fix.longitude = 8.5 + 1e-5 * (i % 10000);
      fix.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      fix.speed_kmh = 50.0f;
      fix.heading_deg = 45.0f;
      fix.accuracy_m = 5.0f;
      fix.satellites = 9;
      fix.valid = true;
      store->replace(fix);
      co_await ostrane::runtime::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ostrane::dispatch::MethodTable table;
  ostrane::GpsServiceImpl::register_rows(std::make_shared<const ostrane::GpsServiceImpl>(graph_manager, store), table);
  ostrane_bench::serve_forked_server(std::move(table), rt->executor(), port_fd);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: gps_stream_bench [seconds, default 30]\n");
    return 2;
  }
  ostrane_test::TempDir dir("gps_stream_bench");
  const std::string manifest = write_manifest(dir);

  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) run_server(port_pipe[1], manifest);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::printf("the server did not start\n");
    return 1;
  }

  std::atomic<bool> measuring{false};
  std::atomic<uint64_t> items{0};
  std::mutex mu;
  std::vector<double> gaps_ms;  // guarded by mu
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  for (int i = 0; i < stream_count; ++i) contexts.push_back(std::make_unique<grpc::ClientContext>());
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < connection_count; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one TCP connection per channel
    channels.push_back(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < stream_count; ++i) {
    clients.emplace_back([&, i] {
      auto stub = ::navigation::GpsService::NewStub(channels[i % connection_count]);
      ::navigation::StreamGpsRequest request;
      request.set_update_interval_seconds(interval_s);
      request.set_session_id("bench-" + std::to_string(i));
      auto reader = stub->StreamGps(contexts[i].get(), request);
      ::navigation::GpsUpdate update;
      std::vector<double> gaps;
      auto last = Clock::now();
      while (reader->Read(&update)) {
        const auto now = Clock::now();
        if (measuring) {
          items.fetch_add(1, std::memory_order_relaxed);
          gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        }
        last = now;
      }
      std::lock_guard lock(mu);
      gaps_ms.insert(gaps_ms.end(), gaps.begin(), gaps.end());
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(2));  // every stream open and warm
  measuring = true;
  const double cpu0 = ostrane_bench::cpu_seconds(child);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = ostrane_bench::cpu_seconds(child);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  measuring = false;
  const uint64_t delivered = items.load();

  for (auto& c : contexts) c->TryCancel();
  for (auto& t : clients) t.join();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::lock_guard lock(mu);
  const auto p = ostrane_bench::percentiles(gaps_ms);
  std::printf("StreamGps: %d store-fed streams on %d connections at %.1f s, %.1f s measured\n", stream_count,
              connection_count, interval_s, wall);
  std::printf("  items delivered   %.1f per second (target 500), %.2f per stream per second\n",
              double(delivered) / wall, double(delivered) / wall / stream_count);
  std::printf("  gap between items p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", p.p50, p.p99, p.max);
  std::printf("  server CPU        %.2f %% of one core\n", 100.0 * (cpu1 - cpu0) / wall);
  return 0;
}
