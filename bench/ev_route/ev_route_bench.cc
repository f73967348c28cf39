// A 300 km EV route through the graph manager on a routing manifest: a
// road strip 16 rows by 2,100 columns (about 2.3 km by 310 km, 150 m
// between nodes; the middle row a 100 km/h primary road, the others 50 km/h
// streets) split into 12 partition graphs of 176 columns that share their
// edge columns, a coarse graph of every fourth row and column, and a
// charging station beside the main road every 25 km. The vehicle has
// 40 kWh usable, starts with 36, keeps 4 in reserve and charges to 32, so
// the trip needs several stops.
//
// The program prints the time of each stage of one EV route (the fast
// route with its coarse route, merge and merged search; the reference path
// and the corridor graph from the merged graph; the stop planning on the
// corridor) and of whole calculate_ev_route calls, first with cold
// partition mappings, then warm (p50 and max of the runs), with the number
// of graph files mapped by each. Targets: the whole route under 3 s warm,
// under 400 ms cold, and no graph file mapped once the partitions are cached.
//
// Usage: ev_route_bench [runs, default 5] [--dir DIR]  (default: a
// temporary directory that is removed afterwards)
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/percentiles.h"
#include "common/log.h"
#include "ostrane/routing/graph_manager.h"
#include "ostrane/runtime/runtime.h"
#include "routing_store/testing/routing_data_writer.h"
#include "velmora-routing/ev_routing_fast.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using ostrane::routing::GraphManager;
using ostrane::routing::LatLon;
using velmora_routing::testing::EdgeSpec;
using velmora_routing::testing::GraphSpec;
using velmora_routing::testing::NodeSpec;

constexpr uint32_t rows = 16;
constexpr uint32_t cols = 2100;
constexpr uint32_t main_row = 8;
constexpr uint32_t partition_cols = 176;
constexpr double lat0 = 47.0;
constexpr double lon0 = 8.0;
constexpr double dlat = 0.00135;  // about 150 m
constexpr double dlon = 0.00198;  // about 150 m at 47 N
constexpr double km_per_col = 0.15;
constexpr uint64_t max_steps = 50'000'000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int64_t osm_of(uint32_t r, uint32_t c) { return int64_t(r) * 100'000 + c; }
double lat_of(uint32_t r) { return lat0 + dlat * r; }
double lon_of(uint32_t c) { return lon0 + dlon * c; }

void check(const common::Result<void>& r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().debug().c_str());
    std::exit(1);
  }
}

// The grid over rows [r0, r1) step rstep and columns [c0, c1] step cstep.
GraphSpec strip(uint32_t r0, uint32_t r1, uint32_t rstep, uint32_t c0, uint32_t c1, uint32_t cstep) {
  GraphSpec spec;
  std::vector<uint32_t> rs;
  std::vector<uint32_t> cs;
  for (uint32_t r = r0; r < r1; r += rstep) rs.push_back(r);
  for (uint32_t c = c0; c <= c1 && c < cols; c += cstep) cs.push_back(c);
  for (uint32_t r : rs) {
    for (uint32_t c : cs) {
      NodeSpec n;
      n.lat_deg = float(lat_of(r));
      n.lon_deg = float(lon_of(c));
      n.osm_id = osm_of(r, c);
      spec.nodes.push_back(n);
    }
  }
  auto add = [&spec](uint32_t a, uint32_t b, float len, bool main) {
    EdgeSpec e;
    e.source = a;
    e.target = b;
    e.length_m = len;
    e.highway_code = main ? 4 : 11;  // primary or residential
    e.maxspeed_kmh = main ? 100 : 50;
    spec.edges.push_back(e);
    std::swap(e.source, e.target);
    spec.edges.push_back(e);
  };
  const uint32_t w = uint32_t(cs.size());
  for (uint32_t i = 0; i < rs.size(); ++i) {
    for (uint32_t j = 0; j < w; ++j) {
      const uint32_t n = i * w + j;
      if (j + 1 < w) add(n, n + 1, float(150.0 * (cs[j + 1] - cs[j])), rs[i] == main_row);
      if (i + 1 < rs.size()) add(n, n + w, float(150.0 * (rs[i + 1] - rs[i])), false);
    }
  }
  return spec;
}

void write(const std::string& path, const GraphSpec& spec) {
  auto written = velmora_routing::testing::write_graph_file(path, spec);
  if (!written.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().debug().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  const bool temporary = dir.empty();
  if (temporary) {
    char tmpl[] = "/tmp/ev_route_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
  }
  std::filesystem::create_directories(dir);

  // Files: partitions, coarse graph, manifest, charger overlay.
  const Clock::time_point t_write = Clock::now();
  std::vector<routing_store::PartitionMeta> partitions;
  for (uint32_t c0 = 0, k = 0; c0 + 1 < cols; c0 += partition_cols, ++k) {
    const uint32_t c1 = std::min(c0 + partition_cols, cols - 1);
    const std::string name = fmt::format("part{:02}.bin", k);
    write(dir + "/" + name, strip(0, rows, 1, c0, c1, 1));
    partitions.push_back(routing_store::testing::make_partition(fmt::format("p{:02}", k), name, lat_of(0) - 1e-6,
                                                                lon_of(c0) - 1e-6, lat_of(rows - 1) + 1e-6,
                                                                lon_of(c1) + 1e-6));
  }
  write(dir + "/coarse.bin", strip(0, rows, 4, 0, cols - 1, 4));
  check(routing_store::testing::write_text_file(
            dir + "/routing.json", routing_store::testing::routing_manifest_json(
                                       routing_store::testing::make_routing_manifest("coarse.bin", partitions))),
        "manifest");
  std::vector<routing_store::ChargerOverlayRecord> records;
  for (uint32_t c = 0, id = 1; c < cols; c += uint32_t(25.0 / km_per_col), ++id) {
    records.push_back(routing_store::testing::make_charger_record(id, lat_of(main_row) + 0.0003, lon_of(c)));
  }
  check(routing_store::testing::write_text_file(dir + "/records.json",
                                                routing_store::testing::charger_overlay_records_json(records)),
        "records");
  check(routing_store::testing::write_text_file(
            dir + "/overlay.json", routing_store::testing::charger_overlay_manifest_json(
                                       routing_store::testing::make_charger_overlay_manifest("records.json"))),
        "overlay");
  ::setenv("CHARGER_OVERLAY_MANIFEST", (dir + "/overlay.json").c_str(), 1);
  std::printf("files: %zu partitions of %u x %u nodes, coarse %u x %u, %zu stations, written in %.0f ms\n",
              partitions.size(), rows, partition_cols + 1, rows / 4, cols / 4 + 1, records.size(), ms_since(t_write));

  // The merge and merged-search times the graph manager logs.
  common::log::set_filter("ostrane::routing::graph=info");
  common::log::add_sink([](const common::log::Event& e) {
    const std::string_view m = e.message;
    if (m.find("merged corridor: parts=") != std::string_view::npos) std::printf("  log: %.*s\n", int(m.size()), m.data());
  });

  ostrane::runtime::Runtime rt(1);
  GraphManager gm;
  auto loaded = rt.block_on(gm.load_mapped_graph_from_manifest(dir + "/routing.json"));
  if (!loaded.ok()) {
    std::fprintf(stderr, "manifest: %s\n", loaded.error().debug().c_str());
    return 1;
  }
  if (!rt.block_on(gm.load_charging_stations()).ok()) return 1;

  const uint32_t first_col = 20;
  const uint32_t last_col = first_col + uint32_t(300.0 / km_per_col);
  const LatLon start{lat_of(main_row), lon_of(first_col)};
  const LatLon end{lat_of(main_row), lon_of(last_col)};
  velmora_routing::EvBatteryParams battery;
  battery.battery_capacity_kwh = 40;
  battery.initial_charge_kwh = 36;
  battery.min_charge_kwh = 4;
  battery.charge_target_kwh = 32;
  battery.max_charge_stops = 20;

  // The whole route cold: the first route maps the partitions it needs.
  const uint64_t mapped_before_cold = gm.slot().graph_files_mapped();
  Clock::time_point t0 = Clock::now();
  {
    auto cold = rt.block_on(gm.calculate_ev_route(start, end, "ev-default", battery, std::nullopt, max_steps, 0));
    const double cold_ms = ms_since(t0);
    if (!cold.ok()) {
      std::fprintf(stderr, "cold EV route: %s\n", cold.error().debug().c_str());
      return 1;
    }
    std::printf("calculate_ev_route, cold: %.1f ms, %llu graph files mapped (%zu partitions; target 400 ms)\n", cold_ms,
                static_cast<unsigned long long>(gm.slot().graph_files_mapped() - mapped_before_cold), partitions.size());
    std::vector<LatLon> ends{start, end};
    rt.block_on(gm.restore_graph_label_after_ev_route(cold->previous_label, std::move(ends)));
  }

  // Stage by stage, with the partitions cached.
  std::printf("stages (partitions cached):\n");
  t0 = Clock::now();
  auto fast = rt.block_on(gm.calculate_route_fast_outcome({start, end}, "ev-default", std::nullopt, max_steps, 0));
  const double fast_ms = ms_since(t0);
  if (!fast.ok() || !fast->merged_corridor) {
    std::fprintf(stderr, "fast route: %s\n", fast.ok() ? "no merged corridor" : fast.error().debug().c_str());
    return 1;
  }
  const ostrane::routing::MergedCorridorGraph& merged = *fast->merged_corridor->graph;
  std::printf("  fast route (coarse route, merge, merged search): %.1f ms, %.1f km, %zu nodes, merged graph %zu nodes\n",
              fast_ms, fast->distance_m / 1000.0, fast->node_ids.size(), merged.node_count());
  t0 = Clock::now();
  velmora_routing::EvReferencePath reference = ev_reference_from_merged(merged, fast->merged_corridor->path);
  std::printf("  reference path from the merged route: %.1f ms (%zu nodes)\n", ms_since(t0), reference.osm_node_ids.size());
  t0 = Clock::now();
  std::shared_ptr<const velmora_routing::CorridorGraph> shared = corridor_from_merged(merged);
  std::printf("  corridor graph from the merged graph: %.1f ms\n", ms_since(t0));
  const velmora_routing::EvConfig config;
  const auto profile = velmora_routing::RoutingProfile::by_name_with_config("ev-default", config);
  const auto pool = rt.block_on(gm.stations().charging_stations_in_bbox(-180, -90, 180, 90, 5000));
  velmora_routing::EvPlanCounters counters;
  t0 = Clock::now();
  auto plan = velmora_routing::plan_ev_route_from_reference_path_corridor(
      shared, reference, profile, *profile.ev(), battery, pool, ostrane::routing::corridor_planner_steps(max_steps),
      &counters);
  const double plan_ms = ms_since(t0);
  if (!plan.ok()) {
    std::fprintf(stderr, "plan: %s\n", plan.error().text().c_str());
    return 1;
  }
  std::printf("  stop planning on the corridor: %.1f ms (%llu route searches, %u stops, %zu legs)\n", plan_ms,
              static_cast<unsigned long long>(counters.route_searches), plan->route.charge_stop_count,
              plan->route.legs.size());

  // Whole EV routes, warm.
  common::log::set_filter("");
  const uint64_t mapped_before_warm = gm.slot().graph_files_mapped();
  std::vector<double> totals;
  uint32_t stops = 0;
  double km = 0;
  for (int i = 0; i < runs; ++i) {
    t0 = Clock::now();
    auto planned = rt.block_on(gm.calculate_ev_route(start, end, "ev-default", battery, std::nullopt, max_steps, 0));
    totals.push_back(ms_since(t0));
    if (!planned.ok() || !planned->check_node_paths().ok()) {
      std::fprintf(stderr, "EV route failed\n");
      return 1;
    }
    stops = planned->plan.route.charge_stop_count;
    km = planned->plan.route.total_distance_m / 1000.0;
    std::vector<LatLon> ends{start, end};
    rt.block_on(gm.restore_graph_label_after_ev_route(planned->previous_label, std::move(ends)));
  }
  const ostrane_bench::Percentiles f = ostrane_bench::percentiles(totals);
  std::printf("calculate_ev_route, %d warm runs: p50 %.1f ms, max %.1f ms (%.1f km, %u stops; target 3000 ms), "
              "%llu graph files mapped\n",
              runs, f.p50, f.max, km, stops,
              static_cast<unsigned long long>(gm.slot().graph_files_mapped() - mapped_before_warm));

  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
