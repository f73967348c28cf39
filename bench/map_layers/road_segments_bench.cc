// GetRoadSegments for a 5 km x 5 km box on a dense partition (target: under
// 50 ms): the routing benchmark's synthetic grid (road classes, speeds,
// elevations) with streets about 34 m apart, 26 km on a side, as the one
// partition of a routing manifest whose coarse graph is active.
// Prints the first call (the partition mapped into the cache), then p50/p99
// of the handler alone and of the call through the dispatch pipeline over
// loopback, with the reply's segment count and encoded size, at zoom 15
// (30,000 segments at most) and zoom 12 (18,000).
//
// Usage: road_segments_bench [calls, default 30] [scratch directory, default /tmp]
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/routing/synthetic_grid.h"
#include "bench/support/percentiles.h"
#include "bench/support/process_stats.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/routing_service.h"
#include "ostrane/runtime/runtime.h"
#include "proto/routing.grpc.pb.h"
#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/grpc_client_errno.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora_routing::testing::GraphSpec;
using velmora_routing::testing::NodeSpec;

constexpr uint32_t side = 800;              // nodes per row and column
constexpr double lat_step_deg = 0.0003;     // about 33 m
constexpr double lon_step_deg = 0.00045;    // about 35 m at 46.1 degrees
constexpr double grid_lat0_deg = 46.0;      // where the synthetic grid starts
constexpr double grid_lon0_deg = 8.0;
constexpr double box_lat_deg = 0.045;       // 5 km
constexpr double box_lon_deg = 5.0 / 77.1;  // 5 km at 46.1 degrees

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "road_segments_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CPU time of the whole process, ms: the runtime's workers are idle but for
// the call measured, so on a loaded machine this shows the call's own cost.
double process_cpu_ms() { return ostrane_bench::cpu_seconds() * 1e3; }

::routing::GetRoadSegmentsRequest box_request(int32_t zoom) {
  // Centred in the grid.
  const double centre_lat = grid_lat0_deg + lat_step_deg * side / 2;
  const double centre_lon = grid_lon0_deg + lon_step_deg * side / 2;
  ::routing::GetRoadSegmentsRequest r;
  r.set_min_latitude(centre_lat - box_lat_deg / 2);
  r.set_max_latitude(centre_lat + box_lat_deg / 2);
  r.set_min_longitude(centre_lon - box_lon_deg / 2);
  r.set_max_longitude(centre_lon + box_lon_deg / 2);
  r.set_zoom_level(zoom);
  r.set_battery_capacity_kwh(60);
  r.set_reference_soc_percent(80);
  return r;
}

void print_series(const char* what, std::vector<double> ms) {
  const ostrane_bench::Percentiles p = ostrane_bench::percentiles(std::move(ms));
  std::printf("  %-40s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what, p.p50, p.p99, p.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::filesystem::path dir = std::filesystem::path(argc > 2 ? argv[2] : "/tmp") /
                                    ("road-segments-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  const auto write_start = Clock::now();
  velmora_routing::bench::SyntheticGridSpec city;
  city.rows = side;
  city.cols = side;
  city.dlat_deg = lat_step_deg;
  city.dlon_deg = lon_step_deg;
  if (auto w = velmora_routing::bench::write_synthetic_grid((dir / "city.bin").string(), city); !w.ok()) {
    fail(w.error().debug());
  }
  GraphSpec coarse;
  coarse.nodes = {NodeSpec{}, NodeSpec{}};
  coarse.nodes[0].lat_deg = 40.0f;
  coarse.nodes[1].lat_deg = 40.001f;
  if (auto w = velmora_routing::testing::write_graph_file((dir / "coarse.bin").string(), coarse); !w.ok()) {
    fail(w.error().debug());
  }
  namespace rt = routing_store::testing;
  const std::string manifest = (dir / "routing.json").string();
  if (!rt::write_text_file(manifest, rt::routing_manifest_json(rt::make_routing_manifest(
                                         "coarse.bin", {rt::make_partition("city", "city.bin", 45.9, 7.9, 46.4, 8.5)})))
           .ok()) {
    fail("manifest not written");
  }
  std::printf("Dense partition: %u x %u nodes (%.1f M edges), written in %.1f s\n", side, side,
              4.0 * side * (side - 1) / 1e6, ms_since(write_start) / 1000);

  ostrane::runtime::Runtime runtime;
  auto graph_manager = std::make_shared<ostrane::routing::GraphManager>();
  if (auto loaded = runtime.block_on(graph_manager->load_mapped_graph_from_manifest(manifest)); !loaded.ok()) {
    fail(loaded.error().debug());
  }
  auto service = std::make_shared<const ostrane::RoutingServiceImpl>(graph_manager);
  ostrane::dispatch::MethodTable table;
  ostrane::RoutingServiceImpl::register_rows(service, table);
  auto server = ostrane::dispatch::start_server("127.0.0.1:0", std::move(table), runtime.executor());
  if (!server.ok()) fail(server.error().debug());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto stub = ::routing::RoutingService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(server.value()->port()), grpc::InsecureChannelCredentials(), args));

  for (const int32_t zoom : {15, 12}) {
    const ::routing::GetRoadSegmentsRequest request = box_request(zoom);
    std::printf("5 km x 5 km box, zoom %d\n", zoom);
    const auto first_start = Clock::now();
    const auto first = runtime.block_on(service->get_road_segments(request));
    if (!first.ok() || first->segments_size() == 0) fail("no segments");
    if (zoom == 15) std::printf("  first call (partition mapped):            %7.2f ms\n", ms_since(first_start));

    std::vector<double> handler_ms;
    std::vector<double> handler_cpu_ms;
    std::vector<double> query_ms;
    std::vector<double> encode_ms;
    size_t reply_bytes = 0;
    int segments = 0;
    for (int i = 0; i < calls; ++i) {
      const auto query_start = Clock::now();
      const auto segments_only = runtime.block_on(graph_manager->get_artifact_road_segments(
          request.min_longitude(), request.min_latitude(), request.max_longitude(), request.max_latitude(),
          zoom >= 15 ? 30'000 : 18'000, request.battery_capacity_kwh(), request.reference_soc_percent()));
      query_ms.push_back(ms_since(query_start));
      if (!segments_only.ok()) fail(segments_only.error().debug());
      const double cpu_start = process_cpu_ms();
      const auto start = Clock::now();
      const auto reply = runtime.block_on(service->get_road_segments(request));
      handler_ms.push_back(ms_since(start));
      handler_cpu_ms.push_back(process_cpu_ms() - cpu_start);
      const auto encode_start = Clock::now();
      const std::string bytes = reply->SerializeAsString();
      encode_ms.push_back(ms_since(encode_start));
      reply_bytes = bytes.size();
      segments = reply->segments_size();
    }
    std::vector<double> grpc_ms;
    for (int i = 0; i < calls; ++i) {
      grpc::ClientContext context;
      ::routing::GetRoadSegmentsResponse reply;
      const auto start = Clock::now();
      const grpc::Status status = stub->GetRoadSegments(&context, request, &reply);
      grpc_ms.push_back(ms_since(start));
      if (!status.ok() || reply.segments_size() != segments) fail("gRPC call failed: " + status.error_message());
    }
    std::printf("  reply: %d segments, %.2f MB encoded\n", segments, double(reply_bytes) / 1e6);
    print_series("handler (search, energy, sort, reply):", handler_ms);
    print_series("handler, CPU time of the process:", handler_cpu_ms);
    print_series("graph manager query alone:", query_ms);
    print_series("encoding the reply:", encode_ms);
    print_series("through gRPC over loopback:", grpc_ms);
  }
  std::printf("Target: under 50 ms\n");
  std::filesystem::remove_all(dir);
  // The server is never shut down: leave without running its destructors.
  std::fflush(stdout);
  std::_Exit(0);
}
