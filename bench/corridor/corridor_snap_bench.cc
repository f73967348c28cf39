// CorridorGraph::snap_station on a corridor graph around a 200 km motorway
// with 40 charging stations, as an EV plan along such a route snaps them.
//
// The corridor runs west to east at 47 N. Every 100 m it has one node on
// each motorway carriageway and eight nodes of local roads (lateral offsets
// of 0.5 to 2 km on both sides, joined along the corridor and across it
// every 500 m). Nodes are numbered along the corridor, as a merged graph of
// partitions lists them. Every 5 km a service area beside the northern
// carriageway (two links and a service road) holds a station 120 m off the
// motorway. Each station is snapped with the planners' 5,000 m radius;
// the nearer motorway nodes are passed over for the service road, so the
// snap tells every candidate on the way whether it touches a local road.
//
// Prints the graph size, the time to build it from per-node edge lists,
// p50/p99/max per snap in milliseconds and the total for all 40 stations.
// Asserts nothing beyond sanity (every station snaps to its service road).
//
// Usage: corridor_snap_bench [rounds]   (default 5 rounds over all stations)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/percentiles.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/corridor_graph.h"
#include "velmora-routing/geo.h"
#include "velmora-routing/graph_types.h"

namespace {

using namespace velmora_routing;
using Clock = std::chrono::steady_clock;

constexpr double corridor_km = 200.0;
constexpr double column_m = 100.0;
constexpr double lat0_deg = 47.0;
constexpr double lon0_deg = 8.0;
constexpr int station_count = 40;
constexpr double station_every_km = corridor_km / station_count;
constexpr double snap_radius_m = 5000.0;
constexpr uint8_t motorway = 0, motorway_link = 1, tertiary = 8, service = 12;
// Lateral offsets of the nodes of one column, metres north of the axis.
constexpr double carriageway_offsets_m[2] = {15.0, -15.0};
constexpr double local_offsets_m[8] = {500, 1000, 1500, 2000, -500, -1000, -1500, -2000};

struct Position {
  double lat_deg;
  double lon_deg;
};

Position at(double along_m, double north_m) {
  const double m_per_deg_lat = earth_radius_m * deg_to_rad;
  const double m_per_deg_lon = m_per_deg_lat * std::cos(lat0_deg * deg_to_rad);
  return {lat0_deg + north_m / m_per_deg_lat, lon0_deg + along_m / m_per_deg_lon};
}

// The corridor as node positions and adjacency lists of priced edges.
struct CorridorLists {
  std::vector<OsmId> ids;
  std::vector<float> lats, lons;
  std::vector<std::vector<GraphEdge>> adjacency;
  std::vector<ChargingStation> stations;
  std::vector<NodeIdx> station_nodes;  // the service-road node of each station

  NodeIdx add_node(Position p) {
    ids.push_back(OsmId(ids.size()) + 1);
    lats.push_back(float(p.lat_deg));
    lons.push_back(float(p.lon_deg));
    adjacency.emplace_back();
    return NodeIdx(ids.size() - 1);
  }
  void add_edge(NodeIdx from, NodeIdx to, uint8_t highway_code) {
    GraphEdge e;
    e.target = to;
    e.length_m = float(HaversineFrom(lats[from], lons[from]).distance_m(lats[to], lons[to]));
    e.highway_code = highway_code;
    e.highway = road_class_name(highway_code);
    e.maxspeed_kmh = highway_code == motorway ? 120 : 50;
    adjacency[from].push_back(e);
  }
  void add_two_way(NodeIdx a, NodeIdx b, uint8_t highway_code) {
    add_edge(a, b, highway_code);
    add_edge(b, a, highway_code);
  }
};

CorridorLists make_corridor() {
  CorridorLists c;
  const int columns = int(corridor_km * 1000.0 / column_m) + 1;
  const int columns_per_station = int(station_every_km * 1000.0 / column_m);
  NodeIdx previous[10] = {};
  for (int col = 0; col < columns; ++col) {
    const double along_m = col * column_m;
    NodeIdx current[10];
    for (int k = 0; k < 2; ++k) current[k] = c.add_node(at(along_m, carriageway_offsets_m[k]));
    for (int k = 0; k < 8; ++k) current[2 + k] = c.add_node(at(along_m, local_offsets_m[k]));
    if (col > 0) {
      c.add_edge(previous[0], current[0], motorway);  // eastbound
      c.add_edge(current[1], previous[1], motorway);  // westbound
      for (int k = 2; k < 10; ++k) c.add_two_way(previous[k], current[k], tertiary);
    }
    if (col % 5 == 0) {
      for (int k = 2; k < 5; ++k) c.add_two_way(current[k], current[k + 1], tertiary);
      for (int k = 6; k < 9; ++k) c.add_two_way(current[k], current[k + 1], tertiary);
    }
    // A service area 50 m further east, north of the eastbound carriageway.
    if (col % columns_per_station == columns_per_station / 2) {
      const NodeIdx road = c.add_node(at(along_m + 50.0, 120.0));
      c.add_edge(current[0], road, motorway_link);
      c.add_two_way(road, current[2], service);
      ChargingStation s;
      s.id = int64_t(c.stations.size()) + 1;
      s.source = "bench";
      const Position p = at(along_m + 50.0, 125.0);
      s.lat = p.lat_deg;
      s.lon = p.lon_deg;
      c.stations.push_back(s);
      c.station_nodes.push_back(road);
      c.add_edge(road, current[0], motorway_link);  // and back onto the motorway
    }
    std::copy(current, current + 10, previous);
  }
  return c;
}

CorridorGraph build_graph(const CorridorLists& lists) {
  CorridorGraphArrays arrays;
  for (size_t n = 0; n < lists.ids.size(); ++n) {
    arrays.add_node(lists.ids[n], lists.lats[n], lists.lons[n]);
    for (const GraphEdge& e : lists.adjacency[n]) arrays.add_edge(e);
  }
  common::Result<CorridorGraph> graph = CorridorGraph::build(std::move(arrays));
  if (!graph.ok()) {
    std::fprintf(stderr, "%s\n", graph.error().debug().c_str());
    std::exit(1);
  }
  return std::move(graph).value();
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  CorridorLists lists = make_corridor();
  size_t edges = 0;
  for (const auto& e : lists.adjacency) edges += e.size();
  const std::vector<ChargingStation> stations = lists.stations;
  const std::vector<NodeIdx> want = lists.station_nodes;

  const Clock::time_point build_start = Clock::now();
  const CorridorGraph graph = build_graph(lists);
  const double build_ms = ms_since(build_start);

  std::vector<double> snap_ms;
  std::vector<double> total_ms;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point all_start = Clock::now();
    for (size_t i = 0; i < stations.size(); ++i) {
      const Clock::time_point t0 = Clock::now();
      const std::optional<NodeSnap> snap = graph.snap_station(stations[i], snap_radius_m);
      snap_ms.push_back(ms_since(t0));
      if (!snap || snap->node != want[i]) {
        std::fprintf(stderr, "station %zu snapped to %d, want %u\n", i,
                     snap ? int(snap->node) : -1, want[i]);
        return 1;
      }
    }
    total_ms.push_back(ms_since(all_start));
  }
  const ostrane_bench::Percentiles per_snap = ostrane_bench::percentiles(snap_ms);
  std::printf("corridor %.0f km: %u nodes, %zu edges, %zu stations, built in %.1f ms\n",
              corridor_km, graph.node_count(), edges, stations.size(), build_ms);
  std::printf("snap_station (radius %.0f m): p50 %.3f ms   p99 %.3f ms   max %.3f ms\n",
              snap_radius_m, per_snap.p50, per_snap.p99, per_snap.max);
  std::printf("all %zu stations: p50 %.1f ms over %d rounds\n", stations.size(),
              ostrane_bench::percentile(total_ms, 0.5), rounds);
  return 0;
}
