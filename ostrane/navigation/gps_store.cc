#include "ostrane/navigation/gps_store.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/setting.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

using nlohmann::json;

constexpr uint64_t idle_timeout_default_s = 30;
constexpr uint64_t idle_timeout_min_s = 5;
constexpr uint64_t idle_timeout_max_s = 300;

// Only the report object, the "satellites" array and its element objects
// are read; deeper containers are dropped while parsing, so a line of deep
// nesting costs no tree.
constexpr int deepest_container_kept = 2;

bool keep_shallow(int depth, json::parse_event_t event, json& /*parsed*/) {
  if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
    return depth <= deepest_container_kept;
  }
  return true;
}

// The value at `key` when it is a JSON number (integer or floating point).
std::optional<double> number_at(const json& report, const char* key) {
  const auto it = report.find(key);
  if (it == report.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The value at `key` when it is a JSON integer within 0..max.
std::optional<uint64_t> integer_at(const json& report, const char* key, uint64_t max) {
  const auto it = report.find(key);
  if (it == report.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    return value <= max ? std::optional(value) : std::nullopt;
  }
  const auto value = it->get<int64_t>();
  return value >= 0 && static_cast<uint64_t>(value) <= max ? std::optional(static_cast<uint64_t>(value))
                                                          : std::nullopt;
}

// Narrows to f32; floats are IEC 559 here, so values beyond the range
// become infinities.
float f32(double value) { return static_cast<float>(value); }

void apply_sky(const json& report, GpsdSkyState& sky) {
  if (const auto it = report.find("satellites"); it != report.end() && it->is_array()) {
    uint32_t used = 0;
    for (const json& satellite : *it) {
      if (!satellite.is_object()) continue;
      const auto flag = satellite.find("used");
      if (flag != satellite.end() && flag->is_boolean() && flag->get<bool>()) ++used;
    }
    sky.satellites = used;
  }
  if (const auto hdop = number_at(report, "hdop")) sky.accuracy_m = std::max(f32(*hdop) * 5.0f, 1.0f);
}

GpsFix tpv_fix(const json& report, const GpsdSkyState& sky, int64_t now_unix_ms) {
  // gpsd's modes: 0 unknown, 1 no fix, 2 2D, 3 3D. A floating-point mode
  // is not a mode.
  const bool has_mode = integer_at(report, "mode", UINT64_MAX).value_or(0) >= 2;
  const auto lat = number_at(report, "lat");
  const auto lon = number_at(report, "lon");
  const auto epx = number_at(report, "epx");
  const auto epy = number_at(report, "epy");

  GpsFix fix;
  fix.latitude = lat.value_or(0.0);
  fix.longitude = lon.value_or(0.0);
  fix.unix_ms = now_unix_ms;
  fix.altitude_m = f32(number_at(report, "alt").value_or(0.0));
  fix.speed_kmh = f32(number_at(report, "speed").value_or(0.0) * 3.6);  // m/s, multiplied in f64
  fix.heading_deg = f32(number_at(report, "track").value_or(0.0));
  if (epx && epy) {
    fix.accuracy_m = f32(std::max(*epx, *epy));
  } else if (epx || epy) {
    fix.accuracy_m = f32(epx ? *epx : *epy);
  } else {
    fix.accuracy_m = sky.accuracy_m;
  }
  const auto used = integer_at(report, "satellites_used", UINT32_MAX);
  fix.satellites = used ? static_cast<uint32_t>(*used) : sky.satellites;
  fix.valid = has_mode && lat && lon;
  return fix;
}

}  // namespace

std::optional<GpsFix> GpsStore::latest() const {
  std::shared_lock lock(mu_);
  return fix_;
}

void GpsStore::replace(const GpsFix& fix) {
  std::unique_lock lock(mu_);
  fix_ = fix;
}

std::string gps_store_host() { return common::env_var("GPSD_HOST").value_or("localhost:2947"); }

std::chrono::seconds gpsd_read_idle_timeout() {
  const uint64_t seconds =
      common::unsigned_setting("GPSD_READ_TIMEOUT_SECS", common::env_var("GPSD_READ_TIMEOUT_SECS"), idle_timeout_default_s);
  return std::chrono::seconds(std::clamp(seconds, idle_timeout_min_s, idle_timeout_max_s));
}

std::optional<GpsFix> handle_gpsd_line(std::string_view line, GpsdSkyState& sky, int64_t now_unix_ms) {
  const std::string_view text = velmora_routing::trim_white_space(line);
  if (text.empty()) return std::nullopt;
  const json report = json::parse(text.begin(), text.end(), keep_shallow, /*allow_exceptions=*/false);
  if (report.is_discarded() || !report.is_object()) return std::nullopt;
  const auto cls = report.find("class");
  if (cls == report.end() || !cls->is_string()) return std::nullopt;
  const std::string& name = cls->get_ref<const std::string&>();
  if (name == "SKY") {
    apply_sky(report, sky);
  } else if (name == "TPV") {
    return tpv_fix(report, sky, now_unix_ms);
  }
  return std::nullopt;
}

}  // namespace ostrane
