// The running values of a session being recorded, and the record of one
// recorder tick: build_record turns the vehicle snapshot and GPS fix taken
// at a tick into a 96-byte record's fields (telemetry_logger_format.h),
// advancing the session's rolling windows; count_sample adds a record to
// the session's sample count, distance and energy, and write_sample writes a
// record and counts it. The recorder calls these for every tick; start-up
// recovery replays count_sample over a file's records to rebuild a session
// a power cut left unindexed.
//
// Surprises: a tick without a snapshot records the vehicle values as zeros
// (and the speed 0 becomes the next previous speed); the distance grows
// only between fixes flagged new whose position is on the globe (finite,
// latitude within ±90° and longitude within ±180°; a fix off it adds
// nothing and the distance goes on from the last one on it), so it stays
// finite; one tick's energy counts a tenth of a second whatever the real
// time between ticks.
//
// Thread safety: plain values and functions; an ActiveSession is guarded
// by whoever holds it (the recorder's lock). Ownership: the session owns
// its open file.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "common/file.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace esp32can_client {
struct VehicleState;
}

namespace ostrane {

struct GpsFix;

struct GradeSample {
  double odometer_km = 0.0;
  float gps_alt_m = 0.0f;
};

struct FixPosition {
  double lat = 0.0;  // degrees
  double lon = 0.0;
};

// The session being recorded and its running values.
struct ActiveSession {
  SessionMeta meta;  // sample_count and distance_km run; the end is set at the stop
  common::FileDescriptor file;
  std::string file_path;
  int64_t file_bytes = 0;       // of the whole records written: sample_count of them
  std::string write_failure;    // the cause while the last record could not be written
  bool write_failure_logged = false;
  std::deque<GradeSample> grade_window;   // the last 0.1 km of odometer
  std::deque<float> wh_per_km_window;     // at most 100 positive finite values
  std::optional<FixPosition> prev_fix;    // of the previous new fix on the globe
  int64_t prev_sample_unix_ms = 0;
  float prev_speed_kmh = 0.0f;
  double energy_wh = 0.0;
  int64_t last_fix_unix_ms = 0;  // of the last fix seen, valid or not
};

// One record for `now_unix_ms` from the copies taken at the tick (null when
// absent), advancing the session's rolling values.
TlmSample build_record(int64_t now_unix_ms, const esp32can_client::VehicleState* vehicle, const GpsFix* fix,
                       ActiveSession& session);

// Counts `sample` into the running values of `session`: the sample count,
// the distance between new fixes on the globe and the energy the pack
// delivered.
void count_sample(ActiveSession& session, const TlmSample& sample);
// Writes `sample` after the session file's whole records and counts it. One
// that cannot be written (a full disk) is not counted, so the session lists
// what its file holds: the session notes why until a record is written
// again, logs an ERROR at its first such record only, and goes on.
void write_sample(ActiveSession& session, const TlmSample& sample);
// Sets the session's average consumption from its energy and distance (left
// at 0 for 10 m or less).
void set_average_consumption(ActiveSession& session);

}  // namespace ostrane
