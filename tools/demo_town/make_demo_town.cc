// Writes a small synthetic town for trying the server out: a 40 x 40 grid of
// two-way streets about 150 m apart (residential, with a primary road every
// eighth row and column), and a charger overlay with four stations.
//
// Usage: make_demo_town DIR   (writes demo-town.bin,
//        charger-overlay-manifest.json and charger-overlay.json into DIR)
#include <cstdio>
#include <string>
#include <vector>

#include "routing_store/testing/routing_data_writer.h"
#include "velmora-routing/testing/graph_file_writer.h"

namespace {

namespace vt = velmora_routing::testing;
namespace rs = routing_store;

constexpr int side = 40;
constexpr float origin_lat_deg = 47.30f;
constexpr float origin_lon_deg = 8.50f;
constexpr float step_lat_deg = 0.00135f;  // about 150 m
constexpr float step_lon_deg = 0.00198f;  // about 150 m at 47.3 degrees north
constexpr uint8_t primary_code = 4;
constexpr uint8_t residential_code = 11;

// Row-major number of a crossing: row 2, column 5 gives 2 * 40 + 5 = 85. town() appends its nodes
// in the same order, so this is also the node's position in spec.nodes, which the edges rely on.
// Changing one order means changing the other.
uint32_t node_index(int row, int col) { return uint32_t(row * side + col); }

vt::GraphSpec town() {
  vt::GraphSpec spec;
  spec.version = 7;
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      vt::NodeSpec n;
      // Each position is computed from the origin, not from its neighbour, so float rounding does
      // not add up across the grid.
      n.lat_deg = origin_lat_deg + float(r) * step_lat_deg;
      n.lon_deg = origin_lon_deg + float(c) * step_lon_deg;
      n.osm_id = 1'000'000 + node_index(r, c);
      spec.nodes.push_back(n);
    }
  }
  // Adds a street as two directed edges, one each way, with the same length, class and speed.
  auto street = [&](uint32_t a, uint32_t b, bool primary) {
    for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      vt::EdgeSpec e;
      e.source = from;
      e.target = to;
      e.length_m = 150.0f;
      e.highway_code = primary ? primary_code : residential_code;
      e.maxspeed_kmh = primary ? 50 : 30;
      spec.edges.push_back(e);
    }
  };
  for (int r = 0; r < side; ++r) {
    for (int c = 0; c < side; ++c) {
      // Each crossing links only to the next column and the next row, so no street is added twice,
      // and the bounds tests drop links past the edge. That makes 2 * 40 * 39 = 3120 streets, or
      // 6240 edges.
      if (c + 1 < side) street(node_index(r, c), node_index(r, c + 1), r % 8 == 0);
      if (r + 1 < side) street(node_index(r, c), node_index(r + 1, c), c % 8 == 0);
    }
  }
  return spec;
}

std::vector<rs::ChargerOverlayRecord> stations() {
  std::vector<rs::ChargerOverlayRecord> out;
  // Rows and columns are multiples of 8, which puts every station where two primary roads cross.
  const struct {
    int64_t id;
    int row, col;
    float power_kw;
    const char* operator_name;
  } places[] = {{101, 8, 8, 150.0f, "Demo Fast"}, {102, 8, 32, 50.0f, "Demo City"},
                {103, 32, 8, 22.0f, "Demo City"}, {104, 32, 32, 300.0f, "Demo Fast"}};
  for (const auto& p : places) {
    // The same formula as in town(), so a station lies on its crossing's node.
    rs::ChargerOverlayRecord r = rs::testing::make_charger_record(
        p.id, origin_lat_deg + float(p.row) * step_lat_deg, origin_lon_deg + float(p.col) * step_lon_deg);
    r.power_kw = p.power_kw;
    r.operator_name = p.operator_name;
    r.plug_types = "CCS,Type2";
    out.push_back(r);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_town DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto graph = vt::write_graph_file(dir + "/demo-town.bin", town());
  if (!graph) {
    std::fprintf(stderr, "%s\n", graph.error().debug().c_str());
    return 1;
  }
  const auto records = stations();
  auto written = rs::testing::write_text_file(dir + "/charger-overlay.json", rs::testing::charger_overlay_records_json(records));
  // The manifest is written only once the overlay it names is in place; the check below reports
  // whichever write failed.
  if (written) {
    written = rs::testing::write_text_file(
        dir + "/charger-overlay-manifest.json",
        rs::testing::charger_overlay_manifest_json(rs::testing::make_charger_overlay_manifest("charger-overlay.json")));
  }
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().debug().c_str());
    return 1;
  }
  return 0;
}
