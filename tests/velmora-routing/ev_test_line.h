// Road networks for the EV planner tests: a straight two-way road west to
// east at 47 N with a node every kilometre (edges of exactly 1,000 m), side
// roads ("spurs") going north from chosen nodes, and charging stations at
// chosen nodes. With the test vehicle (250 Wh/km, no air drag, no
// elevation) every kilometre costs exactly 0.25 kWh, so the expected charge
// levels below are exact binary fractions.
//
//   spur end (station)
//        |  spur: L km north
//   0 -- 1 -- ... -- J -- ... -- N     main road, node k at kilometre k
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/graph_shorthand.h"
#include "tests/support/temp_dir.h"
#include "velmora-routing/charging.h"
#include "velmora-routing/config.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/graph.h"
#include "velmora-routing/profile.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace velmora_routing::ev_test {

inline constexpr double lat0_deg = 47.0;
inline constexpr double lon0_deg = 8.0;
inline constexpr double kwh_per_km = 0.25;

inline double lat_per_km() { return 1000.0 / (earth_radius_m * deg_to_rad); }
inline double lon_per_km() { return lat_per_km() / std::cos(lat0_deg * deg_to_rad); }

// The test vehicle: 250 Wh per km on every road.
inline EvConfig test_vehicle() {
  EvConfig config;
  config.aero_factor = 0.0f;
  config.base_consumption_wh_per_km = 250.0f;
  return config;
}

// The test vehicle's energy model and the routing profile built from it.
struct Planner {
  EvProfile ev = EvProfile::from_config(test_vehicle());
  RoutingProfile profile{ev};
};

// Log target of the planners.
inline constexpr const char* planner_log_target = "velmora_routing::ev_routing_fast";

class EvLine {
 public:
  // A main road of `km` kilometres: nodes 0 .. km.
  explicit EvLine(int km, float spacing_km = 1.0f) {
    for (int k = 0; k <= km; ++k) add_node(lat0_deg, lon0_deg + k * spacing_km * lon_per_km());
    for (int k = 0; k < km; ++k) add_two_way(NodeIdx(k), NodeIdx(k + 1), spacing_km * 1000.0f, 11);
  }

  // A side road of `km` going north from `junction`; returns its far node.
  NodeIdx add_spur(NodeIdx junction, float km, uint8_t highway_code = 11) {
    const testing::NodeSpec& j = spec_.nodes[junction];
    const NodeIdx end = add_node(double(j.lat_deg) + km * lat_per_km(), double(j.lon_deg));
    add_two_way(junction, end, km * 1000.0f, highway_code);
    return end;
  }

  // A station exactly at node `at`.
  ChargingStation& add_station(int64_t id, NodeIdx at, std::optional<float> power_kw = std::nullopt,
                               std::optional<std::string> operator_name = std::nullopt) {
    ChargingStation s;
    s.id = id;
    s.lat = spec_.nodes[at].lat_deg;
    s.lon = spec_.nodes[at].lon_deg;
    s.power_kw = power_kw;
    s.operator_name = std::move(operator_name);
    stations_.push_back(s);
    return stations_.back();
  }

  std::vector<ChargingStation>& stations() { return stations_; }
  testing::GraphSpec& spec() { return spec_; }
  const testing::GraphSpec& spec() const { return spec_; }

  // Writes and opens the graph.
  std::shared_ptr<const MappedGraph> open() {
    return ostrane_test::open_graph(dir_, spec_, "line.bin");
  }

 private:
  NodeIdx add_node(double lat_deg, double lon_deg) {
    const NodeIdx n = NodeIdx(spec_.nodes.size());
    spec_.nodes.push_back(ostrane_test::node_at(float(lat_deg), float(lon_deg), 1000 + OsmId(n)));
    return n;
  }
  void add_two_way(NodeIdx a, NodeIdx b, float length_m, uint8_t highway_code) {
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      testing::EdgeSpec e = ostrane_test::edge_of(from, to, length_m);
      e.highway_code = highway_code;
      spec_.edges.push_back(e);
    }
  }

  ostrane_test::TempDir dir_{"ev_line"};
  testing::GraphSpec spec_;
  std::vector<ChargingStation> stations_;
};

// Nodes first .. last of the main road, in order.
inline std::vector<NodeIdx> main_road(NodeIdx first, NodeIdx last) {
  std::vector<NodeIdx> path;
  for (NodeIdx n = first; n <= last; ++n) path.push_back(n);
  return path;
}

}  // namespace velmora_routing::ev_test
