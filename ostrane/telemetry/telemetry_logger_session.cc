// Sessions of the telemetry logger: start and stop, one record's values,
// appending, the directory total and pruning (see telemetry_logger.h).
#include "ostrane/telemetry/telemetry_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <numbers>
#include <utility>

#include "common/log.h"
#include "common/paths.h"
#include "esp32can-client/protocol.h"
#include "ostrane/navigation/gps_store.h"

namespace ostrane {
namespace {

// Seconds tried after the start second before a start gives up.
constexpr int max_session_id_attempts = 64;
// Length of odometer travel over which next_grade compares altitudes.
constexpr double grade_window_km = 0.1;
// Number of usable consumption values in the rolling mean; the oldest leaves when one more
// arrives.
constexpr size_t wh_per_km_window_size = 100;
// The diameter, not the radius, because the haversine formula multiplies the arcsine by twice the
// radius.
constexpr double earth_diameter_km = 12742.0;

std::string os_error_text(int os_errno) {
  return common::FileError{common::FileError::Step::open, os_errno}.message_with_errno();
}

// Rounds towards minus infinity, where C++ division rounds towards zero. For -1500 / 1000 the
// quotient is -1 with remainder -500, the signs differ, and the result is -2.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "%Y%m%dT%H%M%S" of the UTC second `unix_s`.
std::string session_id_for(int64_t unix_s) {
  const std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  // Gives 15 characters for a four-digit year, the length the recovery demands of a session id, so
  // a change of format must be made there too.
  const size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  return std::string(text, n);
}

// The active session is not yet in the index, so both places have to be checked.
bool id_in_use(const LoggerState& state, const std::string& id) {
  if (state.active && state.active->meta.session_id == id) return true;
  return std::any_of(state.sessions.begin(), state.sessions.end(),
                     [&id](const std::shared_ptr<const SessionMeta>& m) { return m->session_id == id; });
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Great-circle distance in kilometres. One degree of latitude on the same meridian gives 12742 *
// asin(sin(0.5 degrees)), about 111.2 km.
double haversine_km(const FixPosition& a, const FixPosition& b) {
  const double phi1 = radians(a.lat);
  const double phi2 = radians(b.lat);
  const double dphi = radians(b.lat - a.lat);
  const double dlambda = radians(b.lon - a.lon);
  const double s = std::sin(dphi / 2);
  const double t = std::sin(dlambda / 2);
  return earth_diameter_km * std::asin(std::sqrt(s * s + std::cos(phi1) * std::cos(phi2) * t * t));
}

// A static object, so build_record can bind a reference to it and read default values when there
// is no vehicle.
const esp32can_client::VehicleState& absent_vehicle() {
  static const esp32can_client::VehicleState defaults{};
  return defaults;
}

// Grade over the last 0.1 km of odometer. The altitude difference is taken
// in single precision, the rest in double.
float next_grade(ActiveSession& session, double odometer_km, float gps_alt_m) {
  auto& window = session.grade_window;
  // The new sample goes in first, so the window is never empty when front() is read.
  window.push_back({odometer_km, gps_alt_m});
  while (window.size() > 1 && odometer_km - window.front().odometer_km > grade_window_km) window.pop_front();
  // The sample just added is alone, so there is nothing to compare it with.
  if (window.size() == 1) return 0.0f;
  const GradeSample& oldest = window.front();
  const float climb_m = gps_alt_m - oldest.gps_alt_m;
  // The distance is at least 0.001 km, so a standing vehicle or an odometer that went back cannot
  // cause a division by zero or a negative run. A climb of 5 m over 0.1 km gives 5 / 100 * 100 = 5
  // percent.
  return static_cast<float>(double(climb_m) / (std::max(odometer_km - oldest.odometer_km, 0.001) * 1000.0) * 100.0);
}

float next_rolling_wh_per_km(ActiveSession& session, float wh_per_km) {
  auto& window = session.wh_per_km_window;
  // A zero, negative or non-finite value is not added but the mean is still returned, so the
  // rolling figure holds its last level while the vehicle stands.
  if (wh_per_km > 0.0f && std::isfinite(wh_per_km)) {
    window.push_back(wh_per_km);
    if (window.size() > wh_per_km_window_size) window.pop_front();
  }
  if (window.empty()) return 0.0f;
  // Summed afresh each time, so rounding errors do not build up over a long session.
  float sum = 0.0f;
  for (float v : window) sum += v;
  return sum / static_cast<float>(window.size());
}

}  // namespace

common::Result<void> LoggerState::save_index() const { return write_session_index(dir, sessions); }

void LoggerState::save_config() const {
  (void)common::write_file_durably(common::join_path(dir, telemetry_config_file_name),
                                   telemetry_config_text(auto_record_enabled));
}

common::Result<std::string> LoggerState::start_session_inner(std::string label, std::vector<std::string> tags,
                                                             bool is_charging) {
  // The clock counts milliseconds and ids name whole seconds, so 1999 belongs to second 1.
  const int64_t start_s = floor_div(clock(), 1000);
  // The error reported when every candidate id is already in use and no open was even tried.
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < max_session_id_attempts; ++attempt) {
    // A taken id moves on to the next second, so an id can lie up to 63 seconds after the real
    // start. The true start time is the one in meta.start_unix_ms.
    std::string id = session_id_for(start_s + attempt);
    if (id_in_use(*this, id)) continue;
    const std::optional<std::string> path = session_file_path(dir, id);
    if (!path) break;
    // Exclusive, so that a file left by an earlier run (or a session of the
    // same second) is never appended to under a second id.
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // An existing file is a reason to try the next second; other errors do not depend on the name,
    // so the loop gives up at once.
    if (fd < 0) {
      last_errno = errno;
      if (last_errno == EEXIST) continue;
      break;
    }
    ActiveSession session;
    session.file = common::FileDescriptor(fd);
    session.meta.session_id = id;
    // Moving inside the loop is sound because this pass ends in a return, so no later attempt
    // needs the label or tags.
    session.meta.label = std::move(label);
    session.meta.tags = std::move(tags);
    session.meta.start_unix_ms = clock();
    session.meta.is_charging_session = is_charging;
    // Set only after the file is open, so a failed start leaves no active session behind.
    active = std::move(session);
    LOG_INFO(telemetry_log_target, "Telemetry session started", {{"session_id", id}, {"is_charging", is_charging}});
    return id;
  }
  return common::Error(os_error_text(last_errno)).context("open session file");
}

// Does not work out the average consumption; stop_session_and_prune does that first, while the
// session is still active.
std::optional<std::string> LoggerState::stop_session_inner() {
  if (!active) return std::nullopt;
  ActiveSession session = std::move(*active);
  // Moving from the optional leaves it engaged, so it must be reset for the logger to count as
  // idle.
  active.reset();
  session.meta.end_unix_ms = clock();
  // Added at the end, which keeps the index in the order that list_sessions and prune_old_sessions
  // rely on: oldest at the front.
  sessions.push_back(std::make_shared<const SessionMeta>(session.meta));
  mark_index_changed();
  LOG_INFO(telemetry_log_target, "Telemetry session stopped", {{"session_id", session.meta.session_id}});
  return session.meta.session_id;  // the file closes with `session`
}

// Shared by live recording and by the recovery, so a recovered session gets its distance, energy
// and count by the same rules.
void count_sample(ActiveSession& s, const TlmSample& sample) {
  if (sample.sample_flags & tlm_flag_new_fix) {
    const FixPosition here{sample.lat, sample.lon};
    // The first fix only sets the starting point; distance grows from the second one on.
    if (s.prev_fix) s.meta.distance_km += haversine_km(*s.prev_fix, here);
    s.prev_fix = here;
  }
  // One tick's energy, whatever the real time between ticks.
  if (sample.pack_power_kw > 0.0f && std::isfinite(sample.pack_power_kw)) {
    // The divisor is 3600 seconds times ten ticks a second, so 36 kW for one tick adds 36000 /
    // 36000 = 1 Wh. Negative power is not subtracted.
    s.energy_wh += double(sample.pack_power_kw) * 1000.0 / 36000.0;
  }
  s.meta.sample_count += 1;
}

void set_average_consumption(ActiveSession& s) {
  // At 10 m or less the quotient would say little or divide by zero, so the average keeps the
  // value it had.
  if (s.meta.distance_km > 0.01) s.meta.avg_wh_per_km = s.energy_wh / s.meta.distance_km;
}

void LoggerState::write_record(const TlmSample& sample) {
  if (!active) return;
  ActiveSession& s = *active;
  count_sample(s, sample);
  const TlmRecordBytes bytes = encode_tlm_sample(sample);
  // A failed or short write loses the record; the session goes on.
  (void)!::write(s.file.get(), bytes.data(), bytes.size());
}

// Besides filling the record it moves the session's running values on: last fix time, both
// windows, previous speed and time. Call it once per tick and in time order, or the fix flag and
// acceleration come out differently.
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
    // The same fix is seen again on several ticks. Comparing its time with the last one flags it
    // once, and count_sample uses that flag to add distance.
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
  // Near standstill the quotient grows without bound, so it is taken only above 1 km/h. 15 kW at
  // 60 km/h gives 15000 / 60 = 250 Wh/km.
  if (vehicle != nullptr && r.pack_power_kw > 0.0f && r.speed_kmh > 1.0f) {
    r.wh_per_km = r.pack_power_kw * 1000.0f / r.speed_kmh;
  }
  r.rolling_wh_per_km = next_rolling_wh_per_km(session, r.wh_per_km);

  // The first record has no predecessor and assumes one tick of 0.1 s. Later ones use at least
  // 0.001 s, so a clock that stands still or steps back cannot give a zero or negative interval.
  const float dt_s = session.prev_sample_unix_ms <= 0
                         ? 0.1f
                         : std::max(static_cast<float>(now_unix_ms - session.prev_sample_unix_ms) / 1000.0f, 0.001f);
  // Dividing by 3.6 turns km/h into m/s: from 50 to 53.6 km/h in 0.1 s is 1 / 0.1 = 10 m/s².
  r.accel_mps2 = (r.speed_kmh - session.prev_speed_kmh) / 3.6f / dt_s;
  session.prev_speed_kmh = r.speed_kmh;
  session.prev_sample_unix_ms = now_unix_ms;

  r.sample_flags = (new_fix ? tlm_flag_new_fix : 0) | (vehicle != nullptr ? tlm_flag_vehicle : 0) |
                   (vehicle != nullptr && vehicle->is_charging ? tlm_flag_charging : 0);
  if (vehicle != nullptr) {
    // Each state has its own bit, so driving with slow_flag_2 gives 1 + 4 = 5. The positions are
    // part of what is recorded and must stay as they are for existing files to keep their meaning.
    r.vehicle_flags = uint8_t((v.is_driving ? 1 : 0) | (v.slow_flag_1 ? 2 : 0) | (v.slow_flag_2 ? 4 : 0) |
                              (v.slow_flag_3 ? 8 : 0) | (v.slow_flag_4 ? 16 : 0));
  }
  return r;
}

int64_t dir_total_bytes(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return 0;
  // This descriptor belongs to `d` and is closed by closedir, so it must not be closed separately.
  const int fd = ::dirfd(d);
  int64_t total = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Links count with their own size, and an entry that cannot be examined adds nothing.
    // Subdirectories are not entered.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += st.st_size;
  }
  ::closedir(d);
  return total;
}

// Removes sessions from the oldest on until both the session limit and the byte budget are met,
// the index is empty or a file cannot be deleted.
void prune_old_sessions(LoggerState& state) {
  int64_t total = dir_total_bytes(state.dir);
  bool total_known = true;
  while (!state.sessions.empty()) {
    const bool over_limit = state.sessions.size() > limits::max_telemetry_sessions;
    if (!over_limit) {
      // Scanning the directory is put off while the session limit alone calls for deletions. With
      // three sessions too many, three go without a scan, then one scan settles the byte budget.
      if (!total_known) total = dir_total_bytes(state.dir);
      total_known = true;
      if (total <= state.prune_threshold_bytes) break;
    }
    const std::string id = state.sessions.front()->session_id;
    // An entry whose file stays would be dropped without freeing a byte:
    // it is kept, and the pass ends.
    const std::optional<std::string> path = session_file_path(state.dir, id);
    // A file that is already missing counts as deleted, so its entry can go.
    const int unlink_errno = path && ::unlink(path->c_str()) != 0 ? errno : 0;
    if (unlink_errno != 0 && unlink_errno != ENOENT) {
      LOG_WARN(telemetry_log_target, "Telemetry session file could not be deleted; pruning stops",
               {{"session_id", id}, {"error", os_error_text(unlink_errno)}});
      break;
    }
    state.sessions.erase(state.sessions.begin());
    LOG_INFO(telemetry_log_target,
             over_limit ? "Pruned oldest telemetry session (session limit)"
                        : "Pruned oldest telemetry session (storage budget)",
             {{"session_id", id}});
    total_known = false;
  }
  state.mark_index_changed();
}

std::optional<std::string> stop_session_and_prune(LoggerState& state) {
  if (!state.active) return std::nullopt;
  // Must come before stop_session_inner, which copies the metadata into the index and clears the
  // active session.
  set_average_consumption(*state.active);
  std::optional<std::string> id = state.stop_session_inner();
  // Runs after the stop, so the session just added counts towards both limits.
  prune_old_sessions(state);
  return id;
}

}  // namespace ostrane
