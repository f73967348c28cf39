// Routing profiles: the edge-cost models that route searches minimise, and
// the EV energy model that battery simulations use.
//
// "car-fast" costs driving time in seconds, "car-short" length in metres;
// "ev-default" and "ev-efficient" cost an energy-like figure in Wh built
// from the vehicle record (`EvConfig`). Every profile carries a per-country
// toll-avoidance map. All per-edge arithmetic is 32-bit float in a fixed
// order; per-road-class values are precomputed once per profile with the
// same operations, so a cost call allocates nothing and does no map lookup
// for the fourteen road classes of the graph.
//
// Thread safety: profiles are immutable values once built (apart from the
// documented setters); one profile may be read by any number of searches at
// once. Copying is cheap: the maps are shared, copy-on-write.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "velmora-routing/config.h"
#include "velmora-routing/constants.h"
#include "velmora-routing/graph_types.h"

namespace velmora_routing {

// A road class of the graph is given by its name ("motorway", ...); an edge
// without a class is costed as "unclassified". A speed limit of 0 means none.
using HighwayName = std::optional<std::string_view>;
using CountryCode = std::optional<std::string_view>;

// `text` upper-cased by the full Unicode rules (root locale: "ß" -> "SS").
std::string upper_case_full(const std::string& text);

// Which countries' toll roads a profile avoids. Lookups are exact texts.
class TollAvoidance {
 public:
  // Country text -> true (avoid) or false (allow).
  const FlagByName& map() const;
  // True when `country` is given and mapped exactly to true.
  bool avoids(CountryCode country) const;
  // The same for a graph country code (1..46; anything else is no country).
  bool avoids_code(uint8_t country_code) const { return avoided_codes_.test(country_code); }
  // Avoid list first, then allow list, each key upper-cased (full Unicode);
  // with `clear` every entry is removed and the lists are ignored.
  void apply_overrides(std::span<const std::string> avoid, std::span<const std::string> allow,
                       bool clear);

 private:
  std::shared_ptr<const FlagByName> map_;  // null means empty
  // Two upper-case ASCII letters (26 x 26) that map to true; other keys are
  // found in map_.
  std::bitset<26 * 26> avoided_pairs_;
  std::bitset<256> avoided_codes_;  // by graph country code
};

class CarProfile {
 public:
  static CarProfile car_fast();
  static CarProfile car_short();

  // Seconds (car-fast) or metres (car-short); forbidden_edge_cost for a toll
  // edge of an avoided country.
  float compute_cost_inline(HighwayName highway, uint32_t maxspeed_kmh, bool toll,
                            CountryCode country, float length_m) const;
  // The same with the graph's codes in place of the texts (highway code
  // above 13: no class; country code 0 or above 46: no country).
  float compute_cost_coded(uint8_t highway_code, uint32_t maxspeed_kmh, bool toll,
                           uint8_t country_code, float length_m) const;
  // A decoded edge (GraphEdge, SearchEdge) through compute_cost_coded.
  template <class Edge>
  float compute_cost(const Edge& e) const {
    return compute_cost_coded(e.highway_code, e.maxspeed_kmh, e.toll, e.country_code, e.length_m);
  }
  // The largest of 30 and every speed-table value, in m/s (64-bit).
  double max_speed_ms() const { return max_speed_ms_; }

  const std::string& name() const { return name_; }
  const FloatByName& speed_table() const;  // km/h per road class
  const TollAvoidance& avoid_tolls() const { return tolls_; }
  TollAvoidance& avoid_tolls() { return tolls_; }
  bool shortest() const { return shortest_; }

 private:
  CarProfile() = default;

  std::string name_;
  std::shared_ptr<const FloatByName> speed_table_;  // null means empty
  TollAvoidance tolls_;
  bool shortest_ = false;
  double max_speed_ms_ = 0.0;
  std::array<float, road_class_count> class_speed_kmh_{};  // table value or 30
  float cost_at_speed(bool toll_avoided, float speed_kmh, uint32_t maxspeed_kmh,
                      float length_m) const;
};

class EvProfile {
 public:
  // "ev-default" from the vehicle record.
  static EvProfile from_config(const EvConfig& config);
  // "ev-efficient": as from_config with lower consumption and better regen.
  static EvProfile from_config_efficient(const EvConfig& config);

  // Wh-equivalent cost, at least 0.1; forbidden_edge_cost for a toll edge of
  // an avoided country.
  float compute_cost_inline(HighwayName highway, uint32_t maxspeed_kmh, bool toll,
                            CountryCode country, float length_m, float elevation_start_m,
                            float elevation_end_m, bool has_elevation) const;
  // Electrical energy of the edge in Wh, at least 0.1 (no toll test, no
  // road-class factor, no time term).
  float compute_energy_inline(HighwayName highway, uint32_t maxspeed_kmh, bool has_elevation,
                              float length_m, float elevation_start_m,
                              float elevation_end_m) const;
  // The same two with the graph's codes in place of the texts, and for a
  // decoded edge (GraphEdge, SearchEdge) through them.
  float compute_cost_coded(uint8_t highway_code, uint32_t maxspeed_kmh, bool toll,
                           uint8_t country_code, float length_m, float elevation_start_m,
                           float elevation_end_m, bool has_elevation) const;
  float compute_energy_coded(uint8_t highway_code, uint32_t maxspeed_kmh, bool has_elevation,
                             float length_m, float elevation_start_m, float elevation_end_m) const;
  template <class Edge>
  float compute_cost(const Edge& e) const {
    return compute_cost_coded(e.highway_code, e.maxspeed_kmh, e.toll, e.country_code, e.length_m,
                              e.elevation_start_m, e.elevation_end_m, e.has_elevation);
  }
  template <class Edge>
  float compute_energy(const Edge& e) const {
    return compute_energy_coded(e.highway_code, e.maxspeed_kmh, e.has_elevation, e.length_m,
                                e.elevation_start_m, e.elevation_end_m);
  }
  // The class's factor raised to at least 1.0; 1.18 for a class without one.
  float road_class_factor(HighwayName highway) const;

  const std::string& name() const { return name_; }
  const FloatByName& speed_table() const;         // km/h per road class
  const FloatByName& road_class_factors() const;  // each at least 1.0
  const TollAvoidance& avoid_tolls() const { return tolls_; }
  TollAvoidance& avoid_tolls() { return tolls_; }
  float vehicle_mass_kg() const { return vehicle_mass_kg_; }
  float battery_capacity_kwh() const { return battery_capacity_kwh_; }
  float base_consumption_wh_per_km() const { return base_consumption_wh_per_km_; }
  float regen_efficiency() const { return regen_efficiency_; }
  float motor_efficiency() const { return motor_efficiency_; }
  float aero_factor() const { return aero_factor_; }
  float time_weight_wh_per_s() const { return time_weight_wh_per_s_; }
  // Sets the Wh charged per second of driving (route objectives adjust it).
  void set_time_weight_wh_per_s(float wh_per_s) { time_weight_wh_per_s_ = wh_per_s; }
  float max_speed_kmh() const { return max_speed_kmh_; }  // at least 30
  float forecast_drive_speed_factor() const { return forecast_drive_speed_factor_; }
  float forecast_intersection_delay_s() const { return forecast_intersection_delay_s_; }
  uint32_t forecast_intersection_min_out_degree() const {
    return forecast_intersection_min_out_degree_;
  }

 private:
  EvProfile() = default;

  // Values of one road class that do not depend on the edge, computed with
  // exactly the operations the per-edge formulas would use.
  struct ClassRow {
    float speed_kmh;           // table value, 30 when absent
    float factor;              // road_class_factor
    float cost_speed_ms;       // min(speed, max_speed_kmh) / 3.6
    float cost_aero_v2;        // aero_factor * v * v at cost_speed_ms
    float energy_speed_ms;     // speed / 3.6
    float energy_aero_v2;      // aero_factor * v * v at energy_speed_ms
  };
  ClassRow row_for_speed(float speed_kmh, float factor) const;
  ClassRow row_for(HighwayName highway) const;
  const ClassRow& row_for_code(uint8_t highway_code) const;
  float cost_with_row(const ClassRow& row, uint32_t maxspeed_kmh, float length_m,
                      float elevation_start_m, float elevation_end_m, bool has_elevation) const;
  float energy_with_row(const ClassRow& row, uint32_t maxspeed_kmh, float length_m,
                        float elevation_start_m, float elevation_end_m, bool has_elevation) const;
  float level_and_climb_wh(float length_m, float start_m, float end_m, bool has_elevation) const;
  void build_rows();

  std::string name_;
  std::shared_ptr<const FloatByName> speed_table_;
  std::shared_ptr<const FloatByName> road_class_factors_;
  TollAvoidance tolls_;
  float vehicle_mass_kg_ = 0, battery_capacity_kwh_ = 0, base_consumption_wh_per_km_ = 0;
  float regen_efficiency_ = 0, motor_efficiency_ = 0, aero_factor_ = 0;
  float time_weight_wh_per_s_ = 0, max_speed_kmh_ = 0;
  float forecast_drive_speed_factor_ = 0, forecast_intersection_delay_s_ = 0;
  uint32_t forecast_intersection_min_out_degree_ = 0;
  float weight_n_ = 0;       // vehicle_mass_kg * 9.81
  float motor_j_per_wh_ = 0;  // motor_efficiency * 3600
  std::array<ClassRow, road_class_count> rows_{};
};

// Exactly one car or EV profile. No virtual dispatch: a cost call is one
// branch on the held kind.
class RoutingProfile {
 public:
  RoutingProfile(CarProfile car) : profile_(std::move(car)) {}  // NOLINT
  RoutingProfile(EvProfile ev) : profile_(std::move(ev)) {}     // NOLINT

  // "car-fast", "car-short", "ev-default" or "ev-efficient" (exact, case
  // sensitive). Any other name logs a warning and gives car-fast.
  static RoutingProfile by_name_with_config(std::string_view name, const EvConfig& config);
  // Returns `profile` with its toll map changed (see TollAvoidance).
  static RoutingProfile with_toll_overrides(RoutingProfile profile,
                                            std::span<const std::string> avoid,
                                            std::span<const std::string> allow, bool clear);

  // The car cost (elevations unused) or the EV cost of one edge.
  float compute_cost_inline(HighwayName highway, uint32_t maxspeed_kmh, bool toll,
                            CountryCode country, float length_m, float elevation_start_m,
                            float elevation_end_m, bool has_elevation) const {
    if (const CarProfile* car = std::get_if<CarProfile>(&profile_)) {
      return car->compute_cost_inline(highway, maxspeed_kmh, toll, country, length_m);
    }
    return std::get<EvProfile>(profile_).compute_cost_inline(
        highway, maxspeed_kmh, toll, country, length_m, elevation_start_m, elevation_end_m,
        has_elevation);
  }
  // The same for a decoded edge (GraphEdge, SearchEdge): the fast form
  // searches use, with no text matching.
  template <class Edge>
  float compute_cost(const Edge& edge) const {
    if (const CarProfile* car = std::get_if<CarProfile>(&profile_)) return car->compute_cost(edge);
    return std::get<EvProfile>(profile_).compute_cost(edge);
  }

  const std::string& name() const;
  bool is_ev() const { return std::holds_alternative<EvProfile>(profile_); }
  // The held profile, or null when the other kind is held.
  const CarProfile* car() const { return std::get_if<CarProfile>(&profile_); }
  const EvProfile* ev() const { return std::get_if<EvProfile>(&profile_); }
  CarProfile* car() { return std::get_if<CarProfile>(&profile_); }
  EvProfile* ev() { return std::get_if<EvProfile>(&profile_); }
  TollAvoidance& avoid_tolls();
  const TollAvoidance& avoid_tolls() const;

  // A flag that, once true, asks every search under this profile to stop
  // (the caller gave up). Copies of the profile share it. REQUIRES: the
  // flag outlives the searches.
  void set_stop_flag(const std::atomic<bool>* flag) { stop_flag_ = flag; }
  bool stop_requested() const { return stop_flag_ != nullptr && stop_flag_->load(std::memory_order_relaxed); }

 private:
  std::variant<CarProfile, EvProfile> profile_;
  const std::atomic<bool>* stop_flag_ = nullptr;
};


// The per-edge cost formulas, here so that the searches, which price every
// edge they relax, can inline them.
namespace profile_detail {
inline constexpr int unclassified_index = 10;
inline constexpr float min_ev_value = 0.1f;  // floor of the EV cost and energy, Wh
}  // namespace profile_detail

inline float CarProfile::cost_at_speed(bool toll_avoided, float speed_kmh, uint32_t maxspeed_kmh,
                                       float length_m) const {
  if (toll_avoided) return forbidden_edge_cost;
  if (shortest_) return length_m;
  if (maxspeed_kmh != 0) speed_kmh = std::fmin(static_cast<float>(maxspeed_kmh), speed_kmh);
  return length_m / 1000.0f / speed_kmh * 3600.0f;
}

inline float CarProfile::compute_cost_coded(uint8_t highway_code, uint32_t maxspeed_kmh, bool toll,
                                            uint8_t country_code, float length_m) const {
  const int index = highway_code < road_class_count ? highway_code : profile_detail::unclassified_index;
  return cost_at_speed(toll && tolls_.avoids_code(country_code), class_speed_kmh_[index],
                       maxspeed_kmh, length_m);
}

inline const EvProfile::ClassRow& EvProfile::row_for_code(uint8_t highway_code) const {
  return rows_[highway_code < road_class_count ? highway_code : profile_detail::unclassified_index];
}

// The base consumption plus the elevation term (zero without elevations;
// negative downhill, where energy is regained).
inline float EvProfile::level_and_climb_wh(float length_m, float start_m, float end_m,
                                           bool has_elevation) const {
  const float base = length_m / 1000.0f * base_consumption_wh_per_km_;
  float elevation = 0.0f;
  if (has_elevation) {
    const float dh = end_m - start_m;
    const float work_j = dh * weight_n_;
    elevation = dh > 0.0f ? work_j / motor_j_per_wh_ : work_j * regen_efficiency_ / 3600.0f;
  }
  return base + elevation;
}

inline float EvProfile::cost_with_row(const ClassRow& row, uint32_t maxspeed_kmh, float length_m,
                                      float elevation_start_m, float elevation_end_m,
                                      bool has_elevation) const {
  const float level_and_climb =
      level_and_climb_wh(length_m, elevation_start_m, elevation_end_m, has_elevation);
  float v = row.cost_speed_ms;
  float aero_v2 = row.cost_aero_v2;
  if (maxspeed_kmh != 0) {
    // The cost takes a speed limit only where it is above the class speed.
    const float speed =
        std::fmin(std::fmax(static_cast<float>(maxspeed_kmh), row.speed_kmh), max_speed_kmh_);
    v = speed / 3.6f;
    aero_v2 = aero_factor_ * v * v;
  }
  const float air = length_m * aero_v2 / 3600.0f;
  const float time = time_weight_wh_per_s_ > 0.0f ? length_m * time_weight_wh_per_s_ / v : 0.0f;
  return std::fmax((level_and_climb + air + time) * row.factor, profile_detail::min_ev_value);
}

inline float EvProfile::compute_cost_coded(uint8_t highway_code, uint32_t maxspeed_kmh, bool toll,
                                           uint8_t country_code, float length_m,
                                           float elevation_start_m, float elevation_end_m,
                                           bool has_elevation) const {
  if (toll && tolls_.avoids_code(country_code)) return forbidden_edge_cost;
  return cost_with_row(row_for_code(highway_code), maxspeed_kmh, length_m, elevation_start_m,
                       elevation_end_m, has_elevation);
}

}  // namespace velmora_routing
