/*
 * Builds the car and EV profiles from built-in tables and the vehicle record, and prices edges
 * whose road class and country arrive as text. The factories turn name-keyed tables into arrays
 * indexed by road class, which the text calls here and the coded calls in the header both read, so
 * the two agree on a graph class. Names outside the graph's classes take a slower path through the
 * shared maps. Toll overrides work the same way: one map is the source, and two bitsets derived
 * from it answer the frequent lookups.
 */
#include "velmora-routing/profile.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <string>

#include "common/log.h"

// "The larger/smaller of" is std::fmax / std::fmin throughout: a NaN from the
// vehicle record is ignored rather than spread into every edge cost.

namespace velmora_routing {

using profile_detail::min_ev_value;
using profile_detail::unclassified_index;

namespace {

constexpr const char* log_target = "velmora_routing::profile";

// Index of a road class in road_class_names, or -1 for another text.
int class_index(std::string_view name) {
  for (int i = 0; i < road_class_count; ++i) {
    if (road_class_names[i].size() == name.size() && road_class_names[i] == name) return i;
  }
  return -1;
}

// Values stand in the order of road_class_names, because table_from and class_speed_kmh_ pair them
// by index. Index 10, used for edges without a class, holds 40.
constexpr std::array<float, road_class_count> car_fast_speeds_kmh = {
    130, 80, 110, 60, 80, 50, 70, 40, 60, 30, 40, 30, 20, 10};
constexpr std::array<float, road_class_count> ev_speeds_kmh = {
    120, 80, 100, 60, 80, 50, 70, 40, 60, 30, 40, 30, 20, 10};

struct NamedFactor {
  std::string_view road_class;
  float factor;
};
// Keyed by name, so the order here is free. There are sixteen names for fourteen graph classes;
// the extra ones are reached only by text, through the factor map.
constexpr std::array<NamedFactor, 16> ev_road_class_factors = {{
    {"motorway", 1.0f},      {"motorway_link", 1.0f},  {"trunk", 1.0f},
    {"trunk_link", 1.0f},    {"primary", 1.05f},       {"primary_link", 1.06f},
    {"secondary", 1.12f},    {"secondary_link", 1.14f}, {"tertiary", 1.22f},
    {"tertiary_link", 1.24f}, {"unclassified", 1.15f}, {"road", 1.15f},
    {"residential", 1.45f},  {"living_street", 1.55f}, {"service", 1.5f},
    {"track", 1.6f},
}};

constexpr float default_speed_kmh = 30.0f;
// Applies to a class with no entry in the factor map, which makes an unknown class dearer than
// "unclassified" at its built-in 1.15.
constexpr float missing_factor = 1.18f;

const FloatByName& empty_floats() {
  // A static object, so callers can be handed a reference even when a profile has no table.
  static const FloatByName empty;
  return empty;
}

FloatByName table_from(const std::array<float, road_class_count>& speeds) {
  FloatByName table;
  for (size_t i = 0; i < speeds.size(); ++i) table.emplace(road_class_names[i], speeds[i]);
  return table;
}

// The largest of 30 and every value of the table.
float max_table_speed_kmh(const FloatByName* table) {
  // Starts at 30 because a class missing from the table is driven at that speed, so the maximum
  // must cover it too.
  float max_speed = default_speed_kmh;
  if (table != nullptr) {
    for (const auto& [road_class, speed] : *table) max_speed = std::fmax(max_speed, speed);
  }
  return max_speed;
}

float lookup_or(const FloatByName* table, std::string_view key, float fallback) {
  if (table == nullptr) return fallback;
  auto it = table->find(key);
  return it == table->end() ? fallback : it->second;
}

}  // namespace

std::string upper_case_full(const std::string& text) {
  std::string out;
  // The root locale keeps keys independent of the machine's language settings; under Turkish rules
  // "it" would not become "IT".
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

namespace {

// Numbers the pairs from "AA" = 0 to "ZZ" = 675; "DE" gives 3 * 26 + 4 = 82. Lower case and other
// lengths give -1, which sends the caller to the map.
int upper_pair_index(std::string_view text) {
  if (text.size() != 2) return -1;
  const auto a = static_cast<unsigned char>(text[0]);
  const auto b = static_cast<unsigned char>(text[1]);
  if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return -1;
  return (a - 'A') * 26 + (b - 'A');
}

}  // namespace

// ---- TollAvoidance ----

const FlagByName& TollAvoidance::map() const {
  static const FlagByName empty;
  return map_ ? *map_ : empty;
}

bool TollAvoidance::avoids(CountryCode country) const {
  if (!country || !map_) return false;
  const int pair = upper_pair_index(*country);
  // A clear bit means either allowed or not listed, so the map need not be consulted for such a
  // pair.
  if (pair >= 0) return avoided_pairs_.test(pair);
  auto it = map_->find(*country);
  return it != map_->end() && it->second;
}

void TollAvoidance::apply_overrides(std::span<const std::string> avoid,
                                    std::span<const std::string> allow, bool clear) {
  // Builds a new map instead of editing the current one, since copies of the profile may still
  // share it.
  auto next = std::make_shared<FlagByName>();
  if (!clear) {
    if (map_) *next = *map_;
    for (const std::string& code : avoid) (*next)[upper_case_full(code)] = true;
    // Runs after the avoid list, so a code on both lists ends up allowed.
    for (const std::string& code : allow) (*next)[upper_case_full(code)] = false;
  }
  map_ = next->empty() ? nullptr : std::shared_ptr<const FlagByName>(next);
  // Both bitsets are derived afresh; otherwise a country switched from avoid to allow would keep
  // its old bit.
  avoided_pairs_.reset();
  avoided_codes_.reset();
  for (const auto& [code, avoided] : *next) {
    const int pair = upper_pair_index(code);
    if (pair >= 0 && avoided) avoided_pairs_.set(pair);
  }
  // avoids() reads map_ and avoided_pairs_, so this loop has to come after both are updated. Bit 0
  // stays clear, so an edge without a country is not avoided.
  for (uint8_t c = 1; c <= country_count; ++c) {
    if (avoids(country_iso_codes[c])) avoided_codes_.set(c);
  }
}

// ---- CarProfile ----

CarProfile CarProfile::car_fast() {
  CarProfile p;
  p.name_ = "car-fast";
  p.speed_table_ = std::make_shared<const FloatByName>(table_from(car_fast_speeds_kmh));
  p.shortest_ = false;
  p.class_speed_kmh_ = car_fast_speeds_kmh;
  p.max_speed_ms_ = double(max_table_speed_kmh(p.speed_table_.get())) / 3.6;
  return p;
}

CarProfile CarProfile::car_short() {
  CarProfile p;
  p.name_ = "car-short";
  p.shortest_ = true;
  // The cost of this profile is the length alone, so these speeds do not affect it; the 30 km/h
  // matters through max_speed_ms_, here about 8.33 m/s.
  p.class_speed_kmh_.fill(default_speed_kmh);
  p.max_speed_ms_ = double(max_table_speed_kmh(nullptr)) / 3.6;
  return p;
}

const FloatByName& CarProfile::speed_table() const {
  return speed_table_ ? *speed_table_ : empty_floats();
}

float CarProfile::compute_cost_inline(HighwayName highway, uint32_t maxspeed_kmh, bool toll,
                                      CountryCode country, float length_m) const {
  float speed = class_speed_kmh_[unclassified_index];
  if (highway) {
    const int index = class_index(*highway);
    // The car-fast table holds only graph classes, so any other text is driven at 30 km/h. For a
    // known class, 1000 m of motorway with a limit of 100 costs 1 / 100 * 3600 = 36 s.
    speed = index >= 0 ? class_speed_kmh_[index]
                       : lookup_or(speed_table_.get(), *highway, default_speed_kmh);
  }
  return cost_at_speed(toll && tolls_.avoids(country), speed, maxspeed_kmh, length_m);
}

// ---- EvProfile ----

EvProfile EvProfile::from_config(const EvConfig& config) {
  EvProfile p;
  p.name_ = "ev-default";
  FloatByName speeds = table_from(ev_speeds_kmh);
  // Config entries replace built-in speeds and may add names that the graph's classes lack.
  for (const auto& [road_class, speed] : config.speed_table) speeds[road_class] = speed;
  FloatByName factors;
  for (const NamedFactor& f : ev_road_class_factors) factors.emplace(f.road_class, f.factor);
  for (const auto& [road_class, factor] : config.road_class_factors) {
    // A factor may make a class dearer but not cheaper: a configured 0.8 is stored as 1.0.
    factors[road_class] = std::fmax(factor, 1.0f);
  }
  p.vehicle_mass_kg_ = config.vehicle_mass_kg;
  p.battery_capacity_kwh_ = config.battery_capacity_kwh;
  p.base_consumption_wh_per_km_ = config.base_consumption_wh_per_km;
  p.regen_efficiency_ = config.regen_efficiency;
  p.motor_efficiency_ = config.motor_efficiency;
  p.aero_factor_ = config.aero_factor;
  p.time_weight_wh_per_s_ = config.time_weight_wh_per_s.value_or(4.5f);
  // Must be taken before speeds is moved into speed_table_ and before build_rows, which caps the
  // cost speed at this value.
  p.max_speed_kmh_ = max_table_speed_kmh(&speeds);
  p.forecast_drive_speed_factor_ =
      config.forecast_drive_speed_factor
          ? std::fmin(std::fmax(*config.forecast_drive_speed_factor, 0.3f), 1.0f)
          : 0.88f;
  p.forecast_intersection_delay_s_ =
      config.forecast_intersection_delay_s ? std::fmax(*config.forecast_intersection_delay_s, 0.0f)
                                           : 3.0f;
  p.forecast_intersection_min_out_degree_ =
      config.forecast_intersection_min_out_degree
          ? std::max<uint32_t>(*config.forecast_intersection_min_out_degree, 2)
          : 3;
  p.speed_table_ = std::make_shared<const FloatByName>(std::move(speeds));
  p.road_class_factors_ = std::make_shared<const FloatByName>(std::move(factors));
  // Comes last because the rows are computed from the tables, the aero factor and the top speed
  // set above.
  p.build_rows();
  return p;
}

EvProfile EvProfile::from_config_efficient(const EvConfig& config) {
  EvProfile p = from_config(config);
  p.name_ = "ev-efficient";
  // A record of 180 Wh/km gives about 150; one of 110 would give 91.6 and is held at 100.
  p.base_consumption_wh_per_km_ = std::fmax(config.base_consumption_wh_per_km * 0.833f, 100.0f);
  // Capped so that a descent cannot return more than its full potential energy: 0.98 becomes 1.0,
  // not 1.03.
  p.regen_efficiency_ = std::fmin(config.regen_efficiency + 0.05f, 1.0f);
  p.build_rows();
  return p;
}

// Dereferenced without a null test: the constructor is private and from_config fills both tables.
const FloatByName& EvProfile::speed_table() const { return *speed_table_; }
const FloatByName& EvProfile::road_class_factors() const { return *road_class_factors_; }

EvProfile::ClassRow EvProfile::row_for_speed(float speed_kmh, float factor) const {
  ClassRow row{};
  row.speed_kmh = speed_kmh;
  row.factor = factor;
  // Cost and energy keep separate speeds because only the cost is capped at the top speed. The
  // order of operations matches the per-edge formulas, so that the float results agree to the last
  // bit.
  row.cost_speed_ms = std::fmin(speed_kmh, max_speed_kmh_) / 3.6f;
  row.cost_aero_v2 = aero_factor_ * row.cost_speed_ms * row.cost_speed_ms;
  row.energy_speed_ms = speed_kmh / 3.6f;
  row.energy_aero_v2 = aero_factor_ * row.energy_speed_ms * row.energy_speed_ms;
  return row;
}

void EvProfile::build_rows() {
  weight_n_ = vehicle_mass_kg_ * 9.81f;
  // Joules of climbing work gained per Wh drawn. With 2000 kg and an efficiency of 0.9, climbing
  // 10 m takes 196200 J / 3240 = about 60.6 Wh.
  motor_j_per_wh_ = motor_efficiency_ * 3600.0f;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const std::string_view road_class = road_class_names[i];
    const float speed = lookup_or(speed_table_.get(), road_class, default_speed_kmh);
    const float factor = std::fmax(
        lookup_or(road_class_factors_.get(), road_class, missing_factor), 1.0f);
    rows_[i] = row_for_speed(speed, factor);
  }
}

EvProfile::ClassRow EvProfile::row_for(HighwayName highway) const {
  if (!highway) return rows_[unclassified_index];
  if (const int index = class_index(*highway); index >= 0) return rows_[index];
  // A name outside the graph's classes has no prepared row, so one is computed for this call from
  // the maps, with 30 km/h and 1.18 as fallbacks.
  return row_for_speed(lookup_or(speed_table_.get(), *highway, default_speed_kmh),
                       road_class_factor(highway));
}

float EvProfile::road_class_factor(HighwayName highway) const {
  if (!highway) return rows_[unclassified_index].factor;
  if (const int index = class_index(*highway); index >= 0) return rows_[index].factor;
  auto it = road_class_factors_->find(*highway);
  return it == road_class_factors_->end() ? missing_factor : std::fmax(it->second, 1.0f);
}

float EvProfile::energy_with_row(const ClassRow& row, uint32_t maxspeed_kmh, float length_m,
                                 float elevation_start_m, float elevation_end_m,
                                 bool has_elevation) const {
  const float level_and_climb =
      level_and_climb_wh(length_m, elevation_start_m, elevation_end_m, has_elevation);
  float aero_v2 = row.energy_aero_v2;
  if (maxspeed_kmh != 0) {
    // The energy takes a speed limit only where it is below the class speed.
    const float v = std::fmin(static_cast<float>(maxspeed_kmh), row.speed_kmh) / 3.6f;
    aero_v2 = aero_factor_ * v * v;
  }
  const float air = length_m * aero_v2 / 3600.0f;
  // Regained energy can push the sum below zero on a steep descent; the floor keeps the result
  // positive.
  return std::fmax(level_and_climb + air, min_ev_value);
}

float EvProfile::compute_cost_inline(HighwayName highway, uint32_t maxspeed_kmh, bool toll,
                                     CountryCode country, float length_m,
                                     float elevation_start_m, float elevation_end_m,
                                     bool has_elevation) const {
  // Tested first, so the forbidden cost is returned as it is, without the class factor.
  if (toll && tolls_.avoids(country)) return forbidden_edge_cost;
  return cost_with_row(row_for(highway), maxspeed_kmh, length_m, elevation_start_m,
                       elevation_end_m, has_elevation);
}

float EvProfile::compute_energy_inline(HighwayName highway, uint32_t maxspeed_kmh,
                                       bool has_elevation, float length_m,
                                       float elevation_start_m, float elevation_end_m) const {
  // has_elevation moves from third argument here to last in energy_with_row. A bool converts
  // silently to float, so a mix-up would still compile.
  return energy_with_row(row_for(highway), maxspeed_kmh, length_m, elevation_start_m,
                         elevation_end_m, has_elevation);
}

float EvProfile::compute_energy_coded(uint8_t highway_code, uint32_t maxspeed_kmh,
                                      bool has_elevation, float length_m,
                                      float elevation_start_m, float elevation_end_m) const {
  // A code beyond the graph's classes takes the unclassified row, just as a missing name does in
  // row_for.
  return energy_with_row(row_for_code(highway_code), maxspeed_kmh, length_m, elevation_start_m,
                         elevation_end_m, has_elevation);
}

// ---- RoutingProfile ----

RoutingProfile RoutingProfile::by_name_with_config(std::string_view name, const EvConfig& config) {
  // The car profiles take nothing from config; it matters only for the two EV names.
  if (name == "car-fast") return CarProfile::car_fast();
  if (name == "car-short") return CarProfile::car_short();
  if (name == "ev-default") return EvProfile::from_config(config);
  if (name == "ev-efficient") return EvProfile::from_config_efficient(config);
  LOG_WARN(log_target,
           "Unknown profile '" + std::string(name) + "', falling back to car-fast");
  return CarProfile::car_fast();
}

RoutingProfile RoutingProfile::with_toll_overrides(RoutingProfile profile,
                                                   std::span<const std::string> avoid,
                                                   std::span<const std::string> allow,
                                                   bool clear) {
  // profile is a by-value copy and the override installs a new map, so the caller's original keeps
  // its toll settings.
  profile.avoid_tolls().apply_overrides(avoid, allow, clear);
  return profile;
}

const std::string& RoutingProfile::name() const {
  // The explicit reference return type is needed: without it the lambda would return a copy, and
  // the caller would get a dangling reference.
  return std::visit([](const auto& p) -> const std::string& { return p.name(); }, profile_);
}

TollAvoidance& RoutingProfile::avoid_tolls() {
  // Reaches the toll settings inside the held profile itself, which lets with_toll_overrides
  // change either kind without asking which it is.
  return std::visit([](auto& p) -> TollAvoidance& { return p.avoid_tolls(); }, profile_);
}

const TollAvoidance& RoutingProfile::avoid_tolls() const {
  return std::visit([](const auto& p) -> const TollAvoidance& { return p.avoid_tolls(); },
                    profile_);
}

}  // namespace velmora_routing
