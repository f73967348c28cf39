// CalculateRouteV2 over gRPC for a 100 km EV route on a strip of the routing
// benchmark's synthetic grid (64 rows by 800 columns, about 10 km by 125
// km), with a charging station every 25 km along the middle row. The route
// runs 100 km east along that row and starts at 30 % of the default
// vehicle's 75 kWh, so it needs a charging stop.
//
// Prints min/p50/p99 of the call end to end (client, dispatch, handler,
// reply) and of the graph manager's EV route alone with the same battery,
// measured alternately, and the share the service adds on top of the
// planner (target under 10 %).
//
//   calculate_route_v2_bench [calls, default 20]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "routing_store/testing/routing_data_writer.h"
#include "tests/support/grpc_client_errno.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t rows = 64;
constexpr uint32_t cols = 800;
constexpr uint32_t route_row = 32;
// Column 20 plus the route's length has to stay below cols. By the sizes given above (800 columns
// over about 125 km) a kilometre is about 6.4 columns, so the 100 km route spans about 640 and
// ends near column 660.
constexpr uint32_t start_col = 20;
constexpr double route_km = 100.0;
constexpr double station_every_km = 25.0;
constexpr double start_soc_pct = 30.0;

// Leaves through _Exit, which runs no destructors and no atexit handlers, so a directory that main
// has already created stays on disk. Since it does not return, callers use a result directly after
// its ok() check.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "calculate_route_v2_bench: %s\n", what.c_str());
  std::_Exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Columns per kilometre along `row`.
double cols_per_km(const velmora_routing::bench::SyntheticGrid& grid, uint32_t row) {
  const double lat = grid.lat0_deg + row * grid.dlat_deg;
  // A degree of longitude shrinks with the cosine of the latitude, so the column spacing is turned
  // into kilometres at this row's own latitude. At 60 degrees a column would span half of what it
  // does on the equator, and a kilometre would take twice as many columns.
  const double km_per_col = grid.dlon_deg * 111.19492664455873 * std::cos(lat * 3.14159265358979323846 / 180.0);
  return 1.0 / km_per_col;
}

// Returns the path of the manifest, which main exports as CHARGER_OVERLAY_MANIFEST before it loads
// the stations. A failed write ends the process, so a returned path names a file that was written.
std::string write_stations(const std::filesystem::path& dir, const velmora_routing::bench::SyntheticGrid& grid) {
  namespace rt = routing_store::testing;
  std::vector<routing_store::ChargerOverlayRecord> records;
  const double per_km = cols_per_km(grid, route_row);
  // The test uses the same product as the column below, so the truncated column stays under cols.
  // At 6.4 columns per km, i = 0, 1 and 2 give columns 0, 160 and 320, counted from the edge of
  // the grid and not from start_col.
  for (int i = 0; double(i) * station_every_km * per_km < cols; ++i) {
    const uint32_t col = uint32_t(double(i) * station_every_km * per_km);
    auto r = rt::make_charger_record(1000 + i, grid.lat0_deg + route_row * grid.dlat_deg,
                                     grid.lon0_deg + col * grid.dlon_deg);
    r.power_kw = 150.0f;
    r.operator_name = "Bench Fast";
    r.plug_types = "CCS";
    records.push_back(r);
  }
  const std::string manifest = (dir / "charger-overlay-manifest.json").string();
  // The || attempts the manifest only once the overlay itself is written. The manifest refers to
  // the overlay by its bare file name, and both go into the same directory.
  if (!rt::write_text_file((dir / "charger-overlay.json").string(), rt::charger_overlay_records_json(records)) ||
      !rt::write_text_file(manifest, rt::charger_overlay_manifest_json(
                                         rt::make_charger_overlay_manifest("charger-overlay.json")))) {
    fail("could not write the charger overlay");
  }
  return manifest;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that to 1. At least one sample is
  // therefore taken, which the min_element calls at the end rely on.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // The process id in the name keeps runs that overlap on one machine from writing over each
  // other's grid and overlay.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("route-v2-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "grid.bin").string();
  velmora_routing::bench::SyntheticGridSpec spec;
  spec.rows = rows;
  spec.cols = cols;
  auto grid = velmora_routing::bench::write_synthetic_grid(path, spec);
  if (!grid.ok()) fail(grid.error().debug());
  ::setenv("CHARGER_OVERLAY_MANIFEST", write_stations(dir, *grid).c_str(), 1);

  ostrane::runtime::Runtime runtime;
  auto manager = std::make_shared<ostrane::routing::GraphManager>();
  if (auto loaded = runtime.block_on(manager->load_mapped_graph(path)); !loaded.ok()) fail(loaded.error().debug());
  auto stations = runtime.block_on(manager->load_charging_stations());
  if (!stations.ok()) fail(stations.error().debug());
  // The service is built on the same manager that plan_alone calls directly, so both measurements
  // use one loaded graph, one set of stations and one set of settings.
  const ostrane::RuntimeState state = ostrane::RuntimeState::create(manager);
  auto service = std::make_shared<const ostrane::RoutingRuntimeServiceImpl>(state);
  ostrane::dispatch::MethodTable table;
  ostrane::RoutingRuntimeServiceImpl::register_rows(service, table);
  // Port 0 lets the system pick a free port; the channel below asks the server which one it got.
  auto server = ostrane::dispatch::start_server("127.0.0.1:0", std::move(table), runtime.executor());
  if (!server.ok()) fail(server.error().debug());
  grpc::ChannelArguments arguments;
  // -1 lifts gRPC's default 4 MB limit on received messages, so a long route's reply is not
  // refused for its size.
  arguments.SetMaxReceiveMessageSize(-1);
  auto stub = ::routing::RoutingRuntimeService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(server.value()->port()), grpc::InsecureChannelCredentials(), arguments));

  const double lat = grid->lat0_deg + route_row * grid->dlat_deg;
  // Rounding to whole columns puts the end on a grid column, as the start is. This moves it by at
  // most half a column, about 0.08 km at 6.4 columns per km.
  const uint32_t end_col = start_col + uint32_t(std::lround(route_km * cols_per_km(*grid, route_row)));
  const ostrane::routing::LatLon start{lat, grid->lon0_deg + start_col * grid->dlon_deg};
  const ostrane::routing::LatLon end{lat, grid->lon0_deg + end_col * grid->dlon_deg};
  ::routing::CalculateRouteV2Request request;
  for (const auto& p : {start, end}) {
    auto* w = request.add_waypoints();
    w->set_latitude(p.lat);
    w->set_longitude(p.lon);
  }
  request.set_initial_soc_percent(start_soc_pct);
  std::printf("graph: %u x %u grid, %zu stations; route of %u columns along row %u\n", rows, cols, *stations,
              end_col - start_col, route_row);

  ::routing::CalculateRouteV2Response reply;
  // A ClientContext serves a single RPC, so each call makes its own. A failed call ends the
  // process and never becomes a sample.
  auto call = [&] {
    grpc::ClientContext context;
    const grpc::Status status = stub->CalculateRouteV2(&context, request, &reply);
    if (!status.ok()) fail("call failed: " + status.error_message());
  };
  call();  // warms the search workspaces and the id index
  std::printf("reply: %s; %d nodes, %d legs, %zu bytes\n", reply.message().c_str(), reply.node_ids_size(),
              reply.legs_size(), reply.ByteSizeLong());

  // The two measurements alternate, so that load from elsewhere on the
  // machine falls on both alike.
  const float capacity_kwh = runtime.block_on(manager->settings().ev_battery_capacity_kwh());
  // Plans between the same two points as the request, without gRPC or the service. The request
  // gives the charge in percent, but the planner's parameters take energy: 30 % of 75 kWh is 22.5
  // kWh. Fetching those parameters is part of the measured time.
  auto plan_alone = [&]() -> asio::awaitable<bool> {
    std::optional<velmora_routing::EvBatteryParams> params =
        co_await manager->settings().default_ev_params(start_soc_pct * double(capacity_kwh) / 100.0);
    std::string profile = "ev-default";
    auto plan = co_await manager->calculate_ev_route(start, end, std::move(profile), std::move(params), std::nullopt,
                                                     30'000'000, 0);
    co_return plan.ok();
  };
  std::vector<double> end_to_end_ms;
  std::vector<double> planner_ms;
  // Each pass adds one sample to both vectors, so they stay the same length and their minimum and
  // percentiles rest on equal counts.
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    call();
    end_to_end_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    if (!runtime.block_on(plan_alone)) fail("graph manager EV route failed");
    planner_ms.push_back(ms_since(t0));
  }
  const auto e = ostrane_bench::percentiles(end_to_end_ms);
  const auto p = ostrane_bench::percentiles(planner_ms);
  // The overhead printed below is the ratio of the two figures less one: 55 ms end to end against
  // 50 ms for the planner gives 10 %.
  const double e_min = *std::min_element(end_to_end_ms.begin(), end_to_end_ms.end());
  const double p_min = *std::min_element(planner_ms.begin(), planner_ms.end());
  std::printf("CalculateRouteV2 over gRPC, %d calls: min %.1f ms, p50 %.1f ms, p99 %.1f ms\n", calls, e_min, e.p50,
              e.p99);
  std::printf("graph manager EV route alone:    min %.1f ms, p50 %.1f ms, p99 %.1f ms\n", p_min, p.p50, p.p99);
  // The minimum is the figure least moved by other load on a shared machine.
  std::printf("service adds %.1f %% at the minimum, %.1f %% at p50 (target under 10 %%)\n",
              (e_min / p_min - 1.0) * 100.0, (e.p50 / p.p50 - 1.0) * 100.0);
  std::filesystem::remove_all(dir);
  // _Exit need not flush stdio buffers, so without this line output sent to a pipe or file could
  // be lost.
  std::fflush(stdout);
  std::_Exit(0);
}
