/*
 * Checks the costs and energies that routing profiles give for single road edges, first against
 * hand-worked numbers and then against plain reference formulas. Small helpers build a profile by
 * name, add avoided toll countries and feed an Edge through the inline forms that take loose
 * values. The last test draws random graph edges and sends each through both the inline forms and
 * the GraphEdge forms, requiring identical bits. Other tests cover clamped configuration values,
 * the fallback for unknown names and the merging of toll lists. Apart from the log capture, each
 * test builds its own profiles and shares no state with the others.
 */
#include "velmora-routing/profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace velmora_routing {
namespace {

// The cases below fill this by position, so reordering the fields would silently change their
// meaning wherever the types still convert.
struct Edge {
  HighwayName highway;
  // Zero means that the edge carries no limit, and the class speed then applies alone.
  uint32_t maxspeed_kmh = 0;
  bool toll = false;
  CountryCode country;
  float length_m = 0;
  float elevation_start_m = 0;
  float elevation_end_m = 0;
  // While this is false both elevations are ignored, even when they differ.
  bool has_elevation = false;
};

float cost(const RoutingProfile& p, const Edge& e) {
  return p.compute_cost_inline(e.highway, e.maxspeed_kmh, e.toll, e.country, e.length_m,
                               e.elevation_start_m, e.elevation_end_m, e.has_elevation);
}
// Needs an EV profile, because ev() is null for the car profiles and is dereferenced here
// unchecked.
float energy(const RoutingProfile& p, const Edge& e) {
  return p.ev()->compute_energy_inline(e.highway, e.maxspeed_kmh, e.has_elevation, e.length_m,
                                       e.elevation_start_m, e.elevation_end_m);
}

RoutingProfile named(const char* name, const EvConfig& config = {}) {
  return RoutingProfile::by_name_with_config(name, config);
}

// Merges the avoided countries into the profile's toll map. The allow list is empty, and the final
// false keeps the entries that are already there.
RoutingProfile avoiding(RoutingProfile p, std::vector<std::string> avoid) {
  return RoutingProfile::with_toll_overrides(std::move(p), avoid, {}, false);
}

TEST(Profile, WorkedCostsAndEnergies) {
  EvConfig efficient_vehicle;
  efficient_vehicle.base_consumption_wh_per_km = 110;
  EvConfig low_factor;
  // One factor below 1 and one class that the built-in tables lack, to show that the first is
  // raised to 1 and the second is accepted as a new class.
  low_factor.road_class_factors = {{"residential", 0.8f}, {"track2", 2.0f}};
  low_factor.speed_table = {{"track2", 25.0f}};
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    RoutingProfile profile;
    Edge edge;
    float want_cost;    // nan: not checked
    float want_energy;  // nan: not checked (or not an EV profile)
  };
  const Edge motorway{"motorway", 0, false, {}, 1000};
  // Expected EV costs add consumption, air drag and time, then multiply by the class factor. For 1
  // km of motorway at 120 km/h that is 180 + 185.185 + 1000 / 33.333 * 4.5 = 500.185 at factor 1;
  // energy leaves out the time share of 135 and gives 365.185. A car-fast cost is the travel time
  // in seconds: 1000 m at 130 km/h takes 27.6923.
  const Case cases[] = {
      {"ev motorway 1 km", named("ev-default"), motorway, 500.185f, 365.185f},
      {"ev motorway limit 80: cost at 120, energy at 80", named("ev-default"),
       {"motorway", 80, false, {}, 1000}, 500.185f, 180.0f + 82.3045f},
      {"ev residential limit 50: cost at 50, energy at 30", named("ev-default"),
       {"residential", 50, false, {}, 1000}, (180.0f + 32.1502f + 324.0f) * 1.45f,
       180.0f + 11.5741f},
      {"car-fast residential limit 50 at 30", named("car-fast"),
       {"residential", 50, false, {}, 1000}, 120.0f, nan},
      {"car-fast limit below class", named("car-fast"), {"motorway", 100, false, {}, 1000}, 36.0f,
       nan},
      {"car-short is length", named("car-short"), {"service", 10, false, {}, 123.5f}, 123.5f, nan},
      {"100 m, 10 m downhill: floor", named("ev-default"),
       {"residential", 0, false, {}, 100, 20, 10, true}, nan, 0.1f},
      {"100 m, 10 m climb adds 60.556 Wh", named("ev-default"),
       {"residential", 0, false, {}, 100, 10, 20, true}, nan, 18.0f + 1.1574f + 60.5556f},
      {"elevation ignored without the flag", named("ev-default"),
       {"residential", 0, false, {}, 100, 10, 20, false}, nan, 18.0f + 1.1574f},
      {"no class is unclassified (car 40 km/h)", named("car-fast"), {{}, 0, false, {}, 1000}, 90.0f,
       nan},
      {"no class is unclassified (ev 40 km/h, x1.15)", named("ev-default"),
       {{}, 0, false, {}, 1000}, (180.0f + 20.5761f + 405.0f) * 1.15f, 180.0f + 20.5761f},
      {"class outside the graph: 30 km/h, its own factor", named("ev-default"),
       {"track", 0, false, {}, 1000}, (180.0f + 11.5741f + 540.0f) * 1.6f, 180.0f + 11.5741f},
      {"class without factor: 1.18", named("ev-default"), {"path", 0, false, {}, 1000},
       (180.0f + 11.5741f + 540.0f) * 1.18f, nan},
      {"car unknown class 30 km/h", named("car-fast"), {"path", 0, false, {}, 1000}, 120.0f, nan},
      {"factor below 1 raised to 1", named("ev-default", low_factor),
       {"residential", 0, false, {}, 1000}, 180.0f + 11.5741f + 540.0f, nan},
      {"added class uses its speed and factor", named("ev-default", low_factor),
       {"track2", 0, false, {}, 1000}, (180.0f + 8.0376f + 648.0f) * 2.0f, nan},
      {"ev-efficient consumption floor 100", named("ev-efficient", efficient_vehicle),
       {"motorway", 0, false, {}, 1000}, 100.0f + 185.185f + 135.0f, 100.0f + 185.185f},
      {"toll CH avoided: car-fast", avoiding(named("car-fast"), {"ch"}),
       {"motorway", 0, true, "CH", 10}, forbidden_edge_cost, nan},
      {"toll CH avoided: car-short", avoiding(named("car-short"), {"CH"}),
       {"motorway", 0, true, "CH", 10}, forbidden_edge_cost, nan},
      {"toll CH avoided: ev, energy unaffected", avoiding(named("ev-default"), {"CH"}),
       {"motorway", 0, true, "CH", 1000}, forbidden_edge_cost, 365.185f},
      {"toll lookup is exact: ch edge text", avoiding(named("car-fast"), {"CH"}),
       {"motorway", 0, true, "ch", 1000}, 27.6923f, nan},
      {"toll-free edge in avoided country", avoiding(named("car-fast"), {"CH"}),
       {"motorway", 0, false, "CH", 1000}, 27.6923f, nan},
      {"toll edge without country", avoiding(named("car-fast"), {"CH"}),
       {"motorway", 0, true, {}, 1000}, 27.6923f, nan},
      {"odd country text avoided", avoiding(named("car-fast"), {"x-1"}),
       {"motorway", 0, true, "X-1", 1000}, forbidden_edge_cost, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NaN compares unequal even to itself, so the "not checked" mark can only be found with isnan.
    if (!std::isnan(c.want_cost)) {
      // The forbidden cost is a marker and not a computed value, so it must come back exactly,
      // without a tolerance.
      if (c.want_cost == forbidden_edge_cost) {
        EXPECT_EQ(cost(c.profile, c.edge), forbidden_edge_cost);
      } else {
        EXPECT_NEAR(cost(c.profile, c.edge), c.want_cost, 2e-3);
      }
    }
    if (!std::isnan(c.want_energy)) {
      EXPECT_NEAR(energy(c.profile, c.edge), c.want_energy, 2e-3);
    }
  }
}

TEST(Profile, DerivedValues) {
  EvConfig v;
  v.regen_efficiency = 0.98f;
  v.speed_table = {{"motorway", 140.0f}, {"service", std::nanf("")}};
  v.forecast_drive_speed_factor = 1.5f;
  v.forecast_intersection_delay_s = -2.0f;
  v.forecast_intersection_min_out_degree = 1;
  const EvProfile efficient = EvProfile::from_config_efficient(v);
  EXPECT_EQ(efficient.name(), "ev-efficient");
  EXPECT_EQ(efficient.regen_efficiency(), 1.0f);
  EXPECT_EQ(efficient.base_consumption_wh_per_km(), 180.0f * 0.833f);
  EXPECT_EQ(efficient.max_speed_kmh(), 140.0f);  // the NaN entry is ignored
  EXPECT_EQ(efficient.forecast_drive_speed_factor(), 1.0f);
  EXPECT_EQ(efficient.forecast_intersection_delay_s(), 0.0f);
  EXPECT_EQ(efficient.forecast_intersection_min_out_degree(), 2u);

  const EvProfile builtin = EvProfile::from_config(EvConfig{});
  EXPECT_EQ(builtin.time_weight_wh_per_s(), 4.5f);
  EXPECT_EQ(builtin.max_speed_kmh(), 120.0f);
  EXPECT_EQ(builtin.forecast_drive_speed_factor(), 0.88f);
  EXPECT_EQ(builtin.forecast_intersection_delay_s(), 3.0f);
  EXPECT_EQ(builtin.forecast_intersection_min_out_degree(), 3u);
  EXPECT_EQ(builtin.road_class_factors().size(), 16u);
  EXPECT_EQ(builtin.road_class_factor("track"), 1.6f);
  EXPECT_EQ(builtin.road_class_factor("path"), 1.18f);
  // An edge without a class gets the factor of "unclassified", 1.15, whereas a named class missing
  // from the table, such as "path", gets 1.18.
  EXPECT_EQ(builtin.road_class_factor(std::nullopt), 1.15f);

  EXPECT_DOUBLE_EQ(CarProfile::car_fast().max_speed_ms(), 130.0 / 3.6);
  EXPECT_DOUBLE_EQ(CarProfile::car_short().max_speed_ms(), 30.0 / 3.6);
  // With no speed table every class falls back to 30 km/h, which explains the maximum speed above.
  EXPECT_TRUE(CarProfile::car_short().speed_table().empty());
}

// Names match case-sensitively, so "EV-default" and the empty name both end up as car-fast with
// one warning each.
TEST(Profile, ByNameAndFallbackWarning) {
  ostrane_test::LogCapture log("velmora_routing::profile", "info");
  const struct {
    const char* name;
    const char* want;
    bool warns;
  } cases[] = {
      {"car-fast", "car-fast", false},       {"car-short", "car-short", false},
      {"ev-default", "ev-default", false},   {"ev-efficient", "ev-efficient", false},
      {"EV-default", "car-fast", true},      {"", "car-fast", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans all cases, so each one is judged by how many lines it adds.
    const size_t before = log.lines().size();
    const RoutingProfile p = named(c.name);
    EXPECT_EQ(p.name(), c.want);
    EXPECT_EQ(p.is_ev(), std::string(c.want).starts_with("ev-"));
    // Must be an ASSERT: back() below would be undefined on an empty list if the warning had not
    // been logged.
    ASSERT_EQ(log.lines().size(), before + (c.warns ? 1 : 0));
    if (c.warns) {
      EXPECT_EQ(log.lines().back(),
                "WARN Unknown profile '" + std::string(c.name) + "', falling back to car-fast");
    }
  }
}

TEST(Profile, TollOverrides) {
  RoutingProfile p = named("car-fast");
  // Keys are upper-cased as Unicode, which turns the sharp s into SS. The literal is split before
  // "e" because a hex escape would otherwise swallow that letter as another digit.
  const std::vector<std::string> avoid = {"ch", "de", "stra\xc3\x9f" "e", " at"};
  const std::vector<std::string> allow = {"DE"};
  p = RoutingProfile::with_toll_overrides(p, avoid, allow, false);
  // DE stands in both lists and ends up false, so allowing wins over avoiding.
  const FlagByName want = {{"CH", true}, {"DE", false}, {"STRASSE", true}, {" AT", true}};
  EXPECT_EQ(p.avoid_tolls().map(), want);
  // Entries that neither list names stay.
  p = RoutingProfile::with_toll_overrides(p, std::vector<std::string>{"it"}, {}, false);
  // The four entries from before plus IT.
  EXPECT_EQ(p.avoid_tolls().map().size(), 5u);
  EXPECT_TRUE(p.avoid_tolls().avoids("CH"));
  EXPECT_FALSE(p.avoid_tolls().avoids("DE"));
  EXPECT_FALSE(p.avoid_tolls().avoids("AT"));  // stored untrimmed
  // Clearing ignores the lists.
  p = RoutingProfile::with_toll_overrides(p, avoid, {}, true);
  EXPECT_TRUE(p.avoid_tolls().map().empty());
  EXPECT_FALSE(p.avoid_tolls().avoids("CH"));
  // A copy keeps its own map.
  RoutingProfile a = avoiding(named("ev-default"), {"CH"});
  RoutingProfile b = RoutingProfile::with_toll_overrides(a, {}, {}, true);
  EXPECT_TRUE(a.avoid_tolls().avoids("CH"));
  EXPECT_FALSE(b.avoid_tolls().avoids("CH"));
}

// The per-class tables and the GraphEdge forms must give exactly the results
// of the formulas evaluated with map lookups on every call.
float reference_base_and_elevation(const EvProfile& p, const Edge& e) {
  const float base = e.length_m / 1000.0f * p.base_consumption_wh_per_km();
  float elev = 0;
  if (e.has_elevation) {
    const float dh = e.elevation_end_m - e.elevation_start_m;
    // Work in joules, negative when going downhill; dividing by 3600 turns it into watt-hours.
    const float work = dh * (p.vehicle_mass_kg() * 9.81f);
    // A climb costs more than its work because of motor losses, while a descent gives back only
    // the regenerated share. Keep the order of the float operations, since regrouping them can
    // change the last bit and fail the exact comparison.
    elev = dh > 0 ? work / (p.motor_efficiency() * 3600.0f) : work * p.regen_efficiency() / 3600.0f;
  }
  return base + elev;
}

float reference_ev_cost(const EvProfile& p, const Edge& e) {
  // An entry must exist and be true to forbid the edge; one stored as false explicitly allows the
  // tolls.
  if (e.toll && e.country && p.avoid_tolls().map().count(*e.country) &&
      p.avoid_tolls().map().at(std::string(*e.country))) {
    return forbidden_edge_cost;
  }
  const std::string cls(e.highway.value_or("unclassified"));
  const float base_and_elev = reference_base_and_elevation(p, e);
  float speed = p.speed_table().count(cls) ? p.speed_table().at(cls) : 30.0f;
  // Cost takes the higher of limit and class speed, the opposite of the energy formula below.
  if (e.maxspeed_kmh != 0) speed = std::fmax(float(e.maxspeed_kmh), speed);
  // Stops a high limit from exceeding the profile's top speed: with a motorway speed of 127, a
  // limit of 159 is costed at 127.
  speed = std::fmin(speed, p.max_speed_kmh());
  const float v = speed / 3.6f;
  const float air = e.length_m * (p.aero_factor() * v * v) / 3600.0f;
  const float time = p.time_weight_wh_per_s() > 0 ? e.length_m * p.time_weight_wh_per_s() / v : 0.0f;
  // The 0.1 floor comes after the factor, so a steep descent with a negative sum still costs
  // something positive.
  return std::fmax((base_and_elev + air + time) * p.road_class_factor(e.highway), 0.1f);
}

float reference_ev_energy(const EvProfile& p, const Edge& e) {
  const std::string cls(e.highway.value_or("unclassified"));
  const float base_and_elev = reference_base_and_elevation(p, e);
  float speed = p.speed_table().count(cls) ? p.speed_table().at(cls) : 30.0f;
  // Energy takes the lower speed, which can never exceed the class speed and so needs no cap.
  if (e.maxspeed_kmh != 0) speed = std::fmin(float(e.maxspeed_kmh), speed);
  const float v = speed / 3.6f;
  return std::fmax(base_and_elev + e.length_m * (p.aero_factor() * v * v) / 3600.0f, 0.1f);
}

// Comparing bit patterns is stricter than ==, which treats 0.0 and -0.0 as equal.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(Profile, TablesMatchFormulasBitForBit) {
  EvConfig v;
  v.vehicle_mass_kg = 1733.3f;
  v.aero_factor = 0.517f;
  v.time_weight_wh_per_s = 2.25f;
  v.speed_table = {{"motorway", 127.0f}, {"residential", 33.0f}};
  v.road_class_factors = {{"primary", 1.3f}};
  RoutingProfile profiles[] = {avoiding(named("ev-default", v), {"AT", "ch"}),
                               avoiding(named("ev-efficient", v), {"DE"}),
                               avoiding(named("car-fast"), {"FR"})};
  // The standard fixes this generator's sequence, so a failing edge index can be reproduced with
  // any library.
  std::minstd_rand rng(42);
  for (int i = 0; i < 20000; ++i) {
    GraphEdge g;
    g.highway_code = uint8_t(rng() % 16);  // 14 and 15: no class
    // Names are derived from the same codes, so the text form and the coded form describe one and
    // the same edge.
    g.highway = road_class_name(g.highway_code);
    g.country_code = uint8_t(rng() % 48);
    g.country = country_iso_code(g.country_code);
    g.toll = rng() % 2;
    // About a third of the edges draw a limit, and a drawn 0 again means none.
    g.maxspeed_kmh = rng() % 3 == 0 ? uint8_t(rng() % 160) : 0;
    g.length_m = float(rng() % 100000) / 10.0f;
    g.has_elevation = rng() % 2;
    g.elevation_start_m = float(rng() % 30000) / 10.0f;
    g.elevation_end_m = float(rng() % 30000) / 10.0f;
    const Edge e{g.highway, g.maxspeed_kmh, g.toll, g.country, g.length_m,
                 g.elevation_start_m, g.elevation_end_m, g.has_elevation};
    for (const RoutingProfile& p : profiles) {
      SCOPED_TRACE(p.name() + " edge " + std::to_string(i));
      ASSERT_EQ(bits(cost(p, e)), bits(p.compute_cost(g)));
      // Null for the car profile, which is therefore checked only for agreement between its two
      // cost forms.
      if (const EvProfile* ev = p.ev()) {
        ASSERT_EQ(bits(cost(p, e)), bits(reference_ev_cost(*ev, e)));
        ASSERT_EQ(bits(energy(p, e)), bits(reference_ev_energy(*ev, e)));
        ASSERT_EQ(bits(energy(p, e)), bits(ev->compute_energy(g)));
      }
    }
  }
}

}  // namespace
}  // namespace velmora_routing
