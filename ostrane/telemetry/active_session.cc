#include "ostrane/telemetry/active_session.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/log.h"
#include "esp32can-client/protocol.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/telemetry/telemetry_files.h"

namespace ostrane {
namespace {

constexpr double grade_window_km = 0.1;
constexpr size_t wh_per_km_window_size = 100;
constexpr double earth_diameter_km = 12742.0;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

double haversine_km(const FixPosition& a, const FixPosition& b) {
  const double phi1 = radians(a.lat);
  const double phi2 = radians(b.lat);
  const double dphi = radians(b.lat - a.lat);
  const double dlambda = radians(b.lon - a.lon);
  const double s = std::sin(dphi / 2);
  const double t = std::sin(dlambda / 2);
  // Rounding can lift the term of nearly antipodal points just above 1,
  // where asin has no value.
  return earth_diameter_km * std::asin(std::min(1.0, std::sqrt(s * s + std::cos(phi1) * std::cos(phi2) * t * t)));
}

// Whether a fix's position is a point on the globe: gpsd and the recorder
// pass on whatever a receiver sends (NaN, a latitude of 95), which has no
// distance to anything.
bool on_globe(const FixPosition& p) {
  return std::isfinite(p.lat) && std::isfinite(p.lon) && std::abs(p.lat) <= 90.0 && std::abs(p.lon) <= 180.0;
}

const esp32can_client::VehicleState& absent_vehicle() {
  static const esp32can_client::VehicleState defaults{};
  return defaults;
}

// Grade over the last 0.1 km of odometer. The altitude difference is taken
// in single precision, the rest in double.
float next_grade(ActiveSession& session, double odometer_km, float gps_alt_m) {
  auto& window = session.grade_window;
  window.push_back({odometer_km, gps_alt_m});
  while (window.size() > 1 && odometer_km - window.front().odometer_km > grade_window_km) window.pop_front();
  if (window.size() == 1) return 0.0f;
  const GradeSample& oldest = window.front();
  const float climb_m = gps_alt_m - oldest.gps_alt_m;
  return static_cast<float>(double(climb_m) / (std::max(odometer_km - oldest.odometer_km, 0.001) * 1000.0) * 100.0);
}

float next_rolling_wh_per_km(ActiveSession& session, float wh_per_km) {
  auto& window = session.wh_per_km_window;
  if (wh_per_km > 0.0f && std::isfinite(wh_per_km)) {
    window.push_back(wh_per_km);
    if (window.size() > wh_per_km_window_size) window.pop_front();
  }
  if (window.empty()) return 0.0f;
  float sum = 0.0f;
  for (float v : window) sum += v;
  return sum / static_cast<float>(window.size());
}

}  // namespace

void count_sample(ActiveSession& s, const TlmSample& sample) {
  // A new fix off the globe adds nothing and is not a start point: the
  // next one on it counts from the last position on it.
  const FixPosition here{sample.lat, sample.lon};
  if ((sample.sample_flags & tlm_flag_new_fix) && on_globe(here)) {
    if (s.prev_fix) s.meta.distance_km += haversine_km(*s.prev_fix, here);
    s.prev_fix = here;
  }
  // One tick's energy, whatever the real time between ticks.
  if (sample.pack_power_kw > 0.0f && std::isfinite(sample.pack_power_kw)) {
    s.energy_wh += double(sample.pack_power_kw) * 1000.0 / 36000.0;
  }
  s.meta.sample_count += 1;
}

void write_sample(ActiveSession& s, const TlmSample& sample) {
  const int failed = write_tlm_record(s.file.get(), uint64_t(s.file_bytes), encode_tlm_sample(sample));
  if (failed == 0) {
    s.file_bytes += int64_t(tlm_record_bytes);
    count_sample(s, sample);
    s.write_failure.clear();
    return;
  }
  // On a full disk every tick fails: one line per session, and the
  // session's status says so while it lasts.
  s.write_failure = os_error_text(failed);
  if (!s.write_failure_logged) {
    s.write_failure_logged = true;
    LOG_ERROR(telemetry_log_target, "Telemetry records not written; the session goes on",
              {{"session_id", s.meta.session_id}, {"path", s.file_path}, {"error", s.write_failure}});
  }
}

void set_average_consumption(ActiveSession& s) {
  if (s.meta.distance_km > 0.01) s.meta.avg_wh_per_km = s.energy_wh / s.meta.distance_km;
}

TlmSample build_record(int64_t now_unix_ms, const esp32can_client::VehicleState* vehicle, const GpsFix* fix,
                       ActiveSession& session) {
  TlmSample r;
  r.unix_ms = now_unix_ms;
  bool new_fix = false;
  if (fix != nullptr) {
    r.lat = fix->latitude;
    r.lon = fix->longitude;
    r.gps_alt_m = fix->altitude_m;
    r.gps_speed_kmh = fix->speed_kmh;
    r.gps_track_deg = fix->heading_deg;
    new_fix = fix->valid && fix->unix_ms != session.last_fix_unix_ms;
    session.last_fix_unix_ms = fix->unix_ms;
  }
  const esp32can_client::VehicleState& v = vehicle != nullptr ? *vehicle : absent_vehicle();
  r.speed_kmh = v.speed_kmh;
  r.soc_percent = v.soc_percent;
  r.fast_value_2 = v.fast_value_2;
  r.pack_voltage_v = v.pack_voltage_v;
  r.pack_current_a = v.pack_current_a;
  r.pack_power_kw = v.pack_power_kw;
  r.odometer_km = double(v.odometer_km);
  r.fast_value_6 = v.fast_value_6;
  r.slow_value_5 = v.slow_value_5;

  if (vehicle != nullptr && r.odometer_km > 0.0) r.grade_percent = next_grade(session, r.odometer_km, r.gps_alt_m);
  if (vehicle != nullptr && r.pack_power_kw > 0.0f && r.speed_kmh > 1.0f) {
    r.wh_per_km = r.pack_power_kw * 1000.0f / r.speed_kmh;
  }
  r.rolling_wh_per_km = next_rolling_wh_per_km(session, r.wh_per_km);

  const float dt_s = session.prev_sample_unix_ms <= 0
                         ? 0.1f
                         : std::max(static_cast<float>(now_unix_ms - session.prev_sample_unix_ms) / 1000.0f, 0.001f);
  r.accel_mps2 = (r.speed_kmh - session.prev_speed_kmh) / 3.6f / dt_s;
  session.prev_speed_kmh = r.speed_kmh;
  session.prev_sample_unix_ms = now_unix_ms;

  r.sample_flags = (new_fix ? tlm_flag_new_fix : 0) | (vehicle != nullptr ? tlm_flag_vehicle : 0) |
                   (vehicle != nullptr && vehicle->is_charging ? tlm_flag_charging : 0);
  if (vehicle != nullptr) {
    r.vehicle_flags = uint8_t((v.is_driving ? 1 : 0) | (v.slow_flag_1 ? 2 : 0) | (v.slow_flag_2 ? 4 : 0) |
                              (v.slow_flag_3 ? 8 : 0) | (v.slow_flag_4 ? 16 : 0));
  }
  return r;
}

}  // namespace ostrane
