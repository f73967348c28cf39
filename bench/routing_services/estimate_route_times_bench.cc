// EstimateRouteTimesV2 with 100,000 OpenStreetMap ids over gRPC on a
// 4-million-node graph (the routing benchmark's 2048 x 2048 synthetic grid):
// the ids follow a snake through the grid's rows, so every step is an edge.
// Prints the first call (which builds the graph's id index), then p50/p99 of
// the following calls end to end (target under 300 ms), and the graph
// manager's walk alone for comparison.
//
//   estimate_route_times_bench [calls, default 20] [--ids N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/routing/synthetic_grid.h"
#include "bench/support/percentiles.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/routing/routing_runtime_service.h"
#include "ostrane/routing/runtime_state.h"
#include "ostrane/runtime/runtime.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/grpc_client_errno.h"

namespace {

using Clock = std::chrono::steady_clock;

// Leaves without running destructors, so it can be called while the server and its threads are
// still running.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "estimate_route_times_bench: %s\n", what.c_str());
  std::_Exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The grid's ids along a snake: row 0 eastwards, row 1 westwards, ...
std::vector<int64_t> snake_ids(const velmora_routing::bench::SyntheticGrid& grid, int count) {
  constexpr int64_t first_osm_id = 10'000'000;  // the grid writer's first id
  std::vector<int64_t> ids;
  ids.reserve(count);
  // Both loops watch the count, so the last row may be partial: 100,000 ids on 2048 columns are 48
  // full rows (98,304 ids) and 1,696 ids of row 48. A count above the grid's size yields each node
  // once and no more.
  for (uint32_t row = 0; row < grid.rows && int(ids.size()) < count; ++row) {
    for (uint32_t i = 0; i < grid.cols && int(ids.size()) < count; ++i) {
      // Odd rows run backwards so that the step between rows stays in one column: row 0 ends at
      // node 2047 and row 1 starts at node 4095, its northern neighbour. Starting each row at
      // column 0 would ask for a step with no edge.
      const uint32_t col = row % 2 == 0 ? i : grid.cols - 1 - i;
      ids.push_back(first_osm_id + int64_t(grid.node(row, col)));
    }
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20;
  int id_count = 100'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ids") == 0 && i + 1 < argc) {
      id_count = std::atoi(argv[++i]);
    } else {
      // Any other argument is read as the number of calls. At least one is made, so the
      // percentiles have a sample.
      calls = std::max(1, std::atoi(argv[i]));
    }
  }

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("estimate-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "grid.bin").string();
  auto start = Clock::now();
  auto grid = velmora_routing::bench::write_synthetic_grid(path, {});
  if (!grid.ok()) fail(grid.error().debug());
  std::printf("graph: %u x %u grid (%u nodes) written in %.1f s\n", grid->rows, grid->cols, grid->rows * grid->cols,
              ms_since(start) / 1000.0);

  ostrane::runtime::Runtime runtime;
  // The same manager is given to the service and called directly further down, so both timings are
  // taken on one loaded graph.
  auto manager = std::make_shared<ostrane::routing::GraphManager>();
  // Waits for the load to finish, so its time does not leak into the first call.
  auto loaded = runtime.block_on(manager->load_mapped_graph(path));
  if (!loaded.ok()) fail(loaded.error().debug());
  const ostrane::RuntimeState state = ostrane::RuntimeState::create(manager);
  auto service = std::make_shared<const ostrane::RoutingRuntimeServiceImpl>(state);
  ostrane::dispatch::MethodTable table;
  ostrane::RoutingRuntimeServiceImpl::register_rows(service, table);
  // Port 0 lets the system pick a free one, which is read back for the channel below. The table is
  // moved in, so its rows have to be registered before this.
  auto server = ostrane::dispatch::start_server("127.0.0.1:0", std::move(table), runtime.executor());
  if (!server.ok()) fail(server.error().debug());
  grpc::ChannelArguments arguments;
  // -1 lifts gRPC's message size limits on the client's side, so that a large --ids is not refused
  // there.
  arguments.SetMaxReceiveMessageSize(-1);
  arguments.SetMaxSendMessageSize(-1);
  auto stub = ::routing::RoutingRuntimeService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.value()->port()),
                                grpc::InsecureChannelCredentials(), arguments));

  const std::vector<int64_t> ids = snake_ids(*grid, id_count);
  ::routing::EstimateRouteTimesV2Request request;
  // Filled once, outside the timed part; each call then sends the same request.
  for (const int64_t id : ids) request.add_route_node_ids(id);
  std::printf("request: %zu ids, %zu bytes\n", ids.size(), request.ByteSizeLong());

  auto call = [&] {
    // A gRPC client context serves a single call, so each call needs a new one.
    grpc::ClientContext context;
    ::routing::EstimateRouteTimesV2Response response;
    const grpc::Status status = stub->EstimateRouteTimesV2(&context, request, &response);
    // The call can succeed as a transport and still report a failure in the reply, so both are
    // checked. Ending the program here keeps quick failures out of the timings.
    if (!status.ok() || !response.success()) fail("call failed: " + status.error_message() + response.message());
  };
  // Timed apart from the rest: among 20 samples a single slow one would already set the maximum
  // and pull up p99.
  start = Clock::now();
  call();
  std::printf("first call (builds the id index): %.1f ms\n", ms_since(start));

  std::vector<double> end_to_end_ms;
  for (int i = 0; i < calls; ++i) {
    start = Clock::now();
    call();
    end_to_end_ms.push_back(ms_since(start));
  }
  std::vector<double> walk_ms;
  // Runs after the gRPC calls, when the id index has been built, and over the same ids. What the
  // end-to-end times show beyond this is mostly the cost of the messages and the service around
  // the walk.
  for (int i = 0; i < calls; ++i) {
    start = Clock::now();
    auto stats = runtime.block_on(manager->estimate_drive_stats_along_osm_route(ids));
    // The time is taken before the result is checked, so only the walk is measured.
    walk_ms.push_back(ms_since(start));
    if (!stats.ok()) fail(stats.error().debug());
  }
  const auto e = ostrane_bench::percentiles(end_to_end_ms);
  const auto w = ostrane_bench::percentiles(walk_ms);
  std::printf("over gRPC, %d calls: p50 %.1f ms, p99 %.1f ms, max %.1f ms (target under 300 ms)\n", calls, e.p50,
              e.p99, e.max);
  std::printf("graph manager walk alone: p50 %.1f ms, p99 %.1f ms\n", w.p50, w.p99);
  // The graph may still be mapped here; on POSIX systems its file can be removed all the same, and
  // the mapping stays valid until the process ends.
  std::filesystem::remove_all(dir);
  // std::_Exit need not flush stdio buffers, so without this the results could be lost when the
  // output goes to a pipe. It also skips the shutdown of the server and the runtime, which is why
  // the directory is removed by hand first.
  std::fflush(stdout);
  std::_Exit(0);
}
