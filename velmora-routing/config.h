// The YAML configuration directory: "database.yaml", "navigation.yaml" and
// one vehicle file under "vehicles/", read into one `Config` value.
//
// Of what is read, the server uses the vehicle record (`EvConfig`, the
// source of the EV routing profiles and battery parameters) and the route
// record's `avoid_tolls` map; the rest is parsed strictly and then unused.
// The database record holds a password: it lives in a `SecretText`, which
// has no formatter and no stream operator, so that it cannot reach a log
// line, an error text or a reply by accident.
//
// Thread safety: plain values; `Config::load_from_dir` keeps no state and
// may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velmora_routing {

// A text that must never be printed. The bytes are wiped when the value is
// destroyed or overwritten.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& other) = default;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  // The secret itself, for the one place that needs it (a connection).
  const std::string& expose_secret() const { return text_; }
  bool operator==(const SecretText& other) const { return text_ == other.text_; }

 private:
  void wipe();

  std::string text_;
};

// Maps keyed by text that allow lookups by std::string_view without
// allocating.
using FloatByName = std::map<std::string, float, std::less<>>;
using FlagByName = std::map<std::string, bool, std::less<>>;

// The vehicle record. Its default value is the built-in vehicle, which an
// empty vehicle file also yields.
struct EvConfig {
  std::optional<std::string> name;            // display name; not read by routing
  float vehicle_mass_kg = 2000.0f;
  float battery_capacity_kwh = 75.0f;         // usable capacity
  float base_consumption_wh_per_km = 180.0f;  // level road, speed-independent
  float regen_efficiency = 0.65f;             // fraction of potential energy regained
  float motor_efficiency = 0.9f;              // fraction of battery energy turned into climbing
  float aero_factor = 0.6f;                   // J per metre per (m/s)^2
  // Wh charged per second of driving in the EV route cost (key "time_weight").
  std::optional<float> time_weight_wh_per_s;
  FloatByName road_class_factors;             // cost multipliers per road class
  FloatByName speed_table;                    // km/h per road class
  std::optional<float> initial_charge_kwh;
  std::optional<float> min_charge_kwh;
  // Charge target as a fraction of the capacity, 0.8 = 80 % (key
  // "charge_target_pct", which holds the same fraction).
  float charge_target_fraction = 0.8f;
  std::optional<float> max_charge_power_kw;
  std::vector<std::string> plug_types;        // in configured order
  std::optional<float> forecast_drive_speed_factor;
  std::optional<float> forecast_intersection_delay_s;
  std::optional<uint32_t> forecast_intersection_min_out_degree;

  bool operator==(const EvConfig&) const = default;
};

struct Coordinate {
  double latitude = 0.0;   // degrees
  double longitude = 0.0;  // degrees
  std::optional<std::string> address;

  bool operator==(const Coordinate&) const = default;
};

// The route record of navigation.yaml.
struct RouteConfig {
  Coordinate start;
  Coordinate end;
  std::string profile = "car-fast";
  // Country code (exactly as written) -> true: avoid toll roads there.
  FlagByName avoid_tolls;
};

struct DatabaseConnection {
  std::string host;
  uint16_t port = 0;
  std::string user;
  SecretText password;
  std::string database;
};

struct DatabaseConfig {
  std::optional<DatabaseConnection> master;
  std::optional<DatabaseConnection> production;
  std::optional<DatabaseConnection> local;
};

struct Config {
  RouteConfig route;
  EvConfig vehicle;
  DatabaseConfig database;

  // Reads the configuration directory `dir` (or, when that is not a
  // directory, "../.." joined with `dir`): database.yaml, navigation.yaml,
  // then "vehicles/<vehicle>.yaml", where <vehicle> comes from
  // navigation.yaml ("norvik_e" when absent). The first failure ends the
  // call; the error's outer message names the file (see config.cc).
  static common::Result<Config> load_from_dir(std::string_view dir);
};

}  // namespace velmora_routing
