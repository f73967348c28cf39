// EV charge planning over 300 km: plan_ev_route and the reference-path
// planner (detours on the mapped graph, and on a corridor graph of the same
// roads) on a strip of the routing benchmark's synthetic grid, 64 rows by
// 2,048 columns (about 11 km by 330 km, 131,072 nodes), with a charging
// station about every 25 km along the strip.
//
// Each query goes from a random node near the west end to one about 300 km
// east (fixed seed, so every run plans the same trips). The vehicle has
// 40 kWh usable, starts with 36, keeps 4 in reserve and charges to 32, so
// every trip needs several stops. For each planner the program prints the
// p50/p99/max time per plan, the route searches and settled nodes per plan,
// and the stops and legs of the first trip; it asserts only that every plan
// succeeds and reaches the destination.
//
// Usage: ev_plan_bench [queries] [--dir DIR]   (default 20 queries, a
// temporary directory that is removed afterwards)

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/routing/synthetic_grid.h"
#include "bench/support/percentiles.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/ev_routing_fast.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/router.h"

namespace {

using namespace velmora_routing;
using Clock = std::chrono::steady_clock;

constexpr uint32_t rows = 64;
constexpr uint32_t cols = 2048;
constexpr double trip_km = 300.0;
constexpr double station_every_km = 25.0;
constexpr uint64_t max_steps = 4'000'000;
constexpr uint32_t seed = 20'260'901;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The graph as a corridor graph, node for node.
std::shared_ptr<const CorridorGraph> corridor_of(const MappedGraph& g) {
  CorridorGraphArrays arrays;
  for (NodeIdx n = 0; n < g.node_count(); ++n) {
    arrays.add_node(g.node_osm_id(n), g.node_lat_deg(n), g.node_lon_deg(n));
    for (EdgeIdx e : g.out_edges(n)) arrays.add_edge(g.search_edge(e));
  }
  auto built = CorridorGraph::build(std::move(arrays));
  if (!built.ok()) {
    std::fprintf(stderr, "corridor graph: %s\n", built.error().debug().c_str());
    std::exit(1);
  }
  return std::make_shared<const CorridorGraph>(std::move(built).value());
}

struct Trip {
  NodeIdx start;
  NodeIdx end;
};

struct Series {
  explicit Series(std::string series_name) : name(std::move(series_name)) {}
  std::string name;
  std::vector<double> ms;
  std::vector<double> searches;
  std::vector<double> settled;
  EvRouteFastResult first;
};

void check(const EvPlanResult& r, const MappedGraph& g, const Trip& t, const char* planner) {
  const bool ok = r.ok() && !r->route.legs.empty() &&
                  r->route.legs.back().osm_node_ids.back() == g.node_osm_id(t.end);
  if (!ok) {
    std::fprintf(stderr, "%s: plan %u -> %u failed or ended short\n", planner, t.start, t.end);
    std::exit(1);
  }
}

void print(const Series& s) {
  const auto t = ostrane_bench::percentiles(s.ms);
  const auto n = ostrane_bench::percentiles(s.searches);
  const auto st = ostrane_bench::percentiles(s.settled);
  const EvRouteResult& r = s.first.route;
  std::printf("%-26s p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms | searches p50 %6.0f max %6.0f | "
              "settled p50 %9.0f | first trip: %u stops, %zu legs, %.1f km, final %.1f kWh\n",
              s.name.c_str(), t.p50, t.p99, t.max, n.p50, n.max, st.p50, r.charge_stop_count,
              r.legs.size(), r.total_distance_m / 1000.0, r.final_soc_kwh);
}

}  // namespace

int main(int argc, char** argv) {
  int queries = 20;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else queries = std::max(1, std::atoi(arg.c_str()));
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    dir = (std::filesystem::temp_directory_path() / "ev_plan_bench_XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
  }
  const std::string path = dir + "/strip.bin";
  bench::SyntheticGridSpec spec;
  spec.rows = rows;
  spec.cols = cols;
  const auto t_write = Clock::now();
  auto grid = bench::write_synthetic_grid(path, spec);
  if (!grid.ok()) {
    std::fprintf(stderr, "%s\n", grid.error().debug().c_str());
    return 1;
  }
  auto opened = MappedGraph::open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().debug().c_str());
    return 1;
  }
  const MappedGraph& graph = **opened;
  const auto t_corridor = Clock::now();
  const std::shared_ptr<const CorridorGraph> corridor = corridor_of(graph);
  std::printf("grid %u x %u (%u nodes, %u edges) written and opened in %.0f ms; corridor graph "
              "built in %.0f ms\n",
              rows, cols, graph.node_count(), graph.edge_count(), ms_since(t_write) -
              ms_since(t_corridor), ms_since(t_corridor));

  // Stations about every 25 km along the strip, at a random row.
  const double col_km = grid->dlon_deg * deg_to_rad * earth_radius_m *
                        std::cos(grid->lat0_deg * deg_to_rad) / 1000.0;
  std::mt19937 rng(seed);
  std::vector<ChargingStation> stations;
  for (double km = station_every_km / 2; km < cols * col_km; km += station_every_km) {
    ChargingStation s;
    s.id = int64_t(stations.size()) + 1;
    s.lat = grid->lat0_deg + grid->dlat_deg * std::uniform_real_distribution<double>(4, rows - 4)(rng);
    s.lon = grid->lon0_deg + grid->dlon_deg * (km / col_km);
    s.power_kw = std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? 50.0f : 150.0f;
    s.operator_name = fmt::format("Op {}", s.id);
    stations.push_back(s);
  }
  const uint32_t trip_cols = uint32_t(trip_km / col_km);
  std::vector<Trip> trips;
  std::uniform_int_distribution<uint32_t> row(0, rows - 1), col(0, cols - trip_cols - 1);
  for (int q = 0; q < queries; ++q) {
    const uint32_t c = col(rng);
    trips.push_back({grid->node(row(rng), c), grid->node(row(rng), c + trip_cols)});
  }

  EvConfig vehicle;
  const EvProfile ev = EvProfile::from_config(vehicle);
  const RoutingProfile profile(ev);
  EvBatteryParams params;
  params.battery_capacity_kwh = 40.0;
  params.initial_charge_kwh = 36.0;
  params.min_charge_kwh = 4.0;
  params.charge_target_kwh = 32.0;
  params.max_charge_power_kw = 100.0;
  params.max_charge_stops = 20;
  std::printf("%zu stations, %d trips of %u columns (%.0f km straight), %.0f kWh usable\n",
              stations.size(), queries, trip_cols, trip_cols * col_km,
              params.battery_capacity_kwh);

  Series direct("plan_ev_route");
  Series reference("reference (mapped detours)");
  Series on_corridor("reference (corridor)");
  for (size_t q = 0; q < trips.size(); ++q) {
    const Trip& t = trips[q];
    EvPlanCounters c1;
    auto t0 = Clock::now();
    auto r1 = plan_ev_route(graph, t.start, t.end, profile, ev, params, stations, max_steps, &c1);
    direct.ms.push_back(ms_since(t0));
    check(r1, graph, t, "plan_ev_route");
    direct.searches.push_back(double(c1.route_searches));
    direct.settled.push_back(double(c1.settled_nodes));

    // The reference path the graph manager derives from a fast route.
    auto fast = router::find_route_with_approach(graph, t.start, t.end, profile, max_steps,
                                                 std::nullopt);
    if (!fast.ok()) return 1;
    std::vector<OsmId> ids;
    std::vector<LatLon> coords;
    for (NodeIdx n : fast->path) {
      ids.push_back(graph.node_osm_id(n));
      coords.push_back({double(graph.node_lat_deg(n)), double(graph.node_lon_deg(n))});
    }
    const EvReferencePath path = *ev_reference_from_polyline(ids, coords);
    EvPlanCounters c2;
    t0 = Clock::now();
    auto r2 = plan_ev_route_from_reference_path(graph, path, profile, ev, params, stations,
                                                max_steps, &c2);
    reference.ms.push_back(ms_since(t0));
    check(r2, graph, t, "reference");
    reference.searches.push_back(double(c2.route_searches));
    reference.settled.push_back(double(c2.settled_nodes));

    EvPlanCounters c3;
    t0 = Clock::now();
    auto r3 = plan_ev_route_from_reference_path_corridor(corridor, path, profile, ev, params,
                                                         stations, 600'000, &c3);
    on_corridor.ms.push_back(ms_since(t0));
    check(r3, graph, t, "corridor");
    on_corridor.searches.push_back(double(c3.route_searches));
    on_corridor.settled.push_back(double(c3.explored_steps));
    if (q == 0) {
      direct.first = std::move(r1).value();
      reference.first = std::move(r2).value();
      on_corridor.first = std::move(r3).value();
    }
  }
  print(direct);
  print(reference);
  print(on_corridor);
  std::printf("(corridor: steps taken in place of settled nodes, which its search does not "
              "report)\n");
  std::filesystem::remove(path);
  if (own_dir) std::filesystem::remove(dir);
  return 0;
}
