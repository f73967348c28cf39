// GetTile cache hits over loopback: the tile service behind the server's
// dispatch pipeline, a 30 KB tile in a cache directory of its own, and a
// callback client on 8 connections keeping a fixed number of calls in
// flight on each. The upstream is a closed port that a hit never contacts
// (a failed call would show it). Prints calls per second and p50/p99.
//
//   tile_cache_bench [seconds per run, default 3] [calls in flight per connection, default 4]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include "bench/support/unary_load.h"
#include "ostrane/app/services.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/tiles/tile_service.h"
#include "proto/navigation.grpc.pb.h"

namespace {

constexpr int connections = 8;
constexpr size_t tile_bytes = 30 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int in_flight = argc > 2 ? std::atoi(argv[2]) : 4;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tile-cache-bench-" + std::to_string(::getpid()));
  auto cache = ostrane::TileCache::open(dir.string());
  if (!cache.ok()) fail(cache.error().debug());
  std::string tile(tile_bytes, '\0');
  for (size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<char>(i * 131);
  if (!cache->store(cache->path_of(ostrane::tile_relative_path(14, 8529, 5975, "pbf")), tile)) {
    fail("cannot write the tile below " + dir.string());
  }

  ostrane::runtime::Runtime runtime;
  ostrane::ServiceSet services;
  services.tile = std::make_shared<const ostrane::TileServiceImpl>(std::move(cache.value()), "http://127.0.0.1:1");
  auto server = ostrane::dispatch::start_server("127.0.0.1:0", ostrane::build_method_table(services),
                                                runtime.executor());
  if (!server.ok()) fail(server.error().debug());

  std::vector<std::unique_ptr<::navigation::TileService::Stub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one TCP connection per channel
    args.SetMaxReceiveMessageSize(-1);
    stubs.push_back(::navigation::TileService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(server.value()->port()), grpc::InsecureChannelCredentials(), args)));
  }
  ::navigation::GetTileRequest request;
  request.set_zoom(14);
  request.set_x(8529);
  request.set_y(5975);
  request.set_format("pbf");

  struct Call {
    grpc::ClientContext context;
    ::navigation::GetTileResponse response;
  };
  ostrane_bench::UnaryLoad load(connections, in_flight, [&](int connection, std::function<void(bool)> done) {
    auto* call = new Call();
    stubs[connection]->async()->GetTile(&call->context, &request, &call->response,
                                        [call, done = std::move(done)](grpc::Status status) {
                                          const bool ok = status.ok() && call->response.data().size() == tile_bytes;
                                          delete call;
                                          done(ok);
                                        });
  });

  std::printf("GetTile cache hits of a %zu-byte tile, %d connections x %d calls in flight, %.1f s per run, "
              "runtime workers %u\n",
              tile_bytes, connections, in_flight, seconds, runtime.worker_count());
  // The best of three runs, so that a burst of load from elsewhere on the
  // machine does not decide the figure.
  ostrane_bench::LoadFigures best;
  for (int round = 0; round < 3; ++round) {
    const ostrane_bench::LoadFigures f = load.run(seconds);
    std::printf("  run %d: %8.0f calls/s   p50 %6.3f ms   p99 %6.3f ms   failures %llu\n", round + 1, f.calls_per_s,
                f.p50_ms, f.p99_ms, static_cast<unsigned long long>(f.failures));
    if (f.calls_per_s > best.calls_per_s) best = f;
  }
  std::printf("best: %.0f calls/s (target >= 5000)\n", best.calls_per_s);

  server.value()->shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
