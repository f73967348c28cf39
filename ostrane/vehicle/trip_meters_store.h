// The car's trip meters on disk: one JSON file, "trip_meters.json" in the
// navigation state directory, that a client reads and writes back whole.
// Nothing in the server computes or changes the meters.
//
// `load_from_disk` never fails: a missing file gives the default value
// silently, an unreadable or unparsable one gives it with a WARN line, and a
// flag says whether the file was read. The reader is strict (a key given
// twice, a value of the wrong kind, null where a number or a name belongs, or
// text after the root reject the whole file) but also takes the array forms
// of the root and of a meter. The file is read only as the server writes it
// (read_state_file: a regular file, not through a link).
//
// `save_to_disk` replaces the file durably (a unique temporary sibling,
// fsync, rename, directory fsync); a failed save removes its temporary file
// and leaves the old file whole. A number that JSON cannot hold (NaN, an
// infinity) fails the save: written as null it would make the next load drop
// every meter.
//
// Thread safety: both functions block (call them on the blocking pool) and
// may run from any number of threads. Saves are made one at a time under one
// process-wide lock; loads take no lock and, since the file is only ever
// replaced by a rename, see either the old or the new content. Log target
// "ostrane::trip_meters_store".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "ostrane/base/request_limits.h"

namespace ostrane {

inline constexpr const char* trip_meters_log_target = "ostrane::trip_meters_store";

// The most bytes one meter takes with its name at its limit and every byte
// one that JSON writes as "\u00XX" (six bytes), each key line counted with
// 40 bytes and each number with 25 digits; and the file with every limit
// reached (the four fixed meters and the counters), as the memory budget
// counts it (request_limits.h): 71 kB.
inline constexpr size_t max_meter_record_bytes = 20 + (40 + 6 * limits::max_trip_counter_name_bytes) + 3 * (40 + 25);
inline constexpr size_t trip_meters_bytes_at_limits = 200 + (4 + limits::max_trip_counters) * max_meter_record_bytes;
static_assert(trip_meters_bytes_at_limits <= 71'000, "the memory budget counts the trip meters at 71 kB");
// The tree of values its reader builds of that file (as common/json_reader.h
// counts it) is under 48 kB, and the reader is given an eighth more: a file
// whose tree would pass that is refused as it is parsed.
inline constexpr size_t trip_meters_tree_bytes_at_limits = 48'000;

// One trip meter; the numbers are the client's, stored as sent.
struct MeterRec {
  std::string name;
  double distance_km = 0;
  double driving_hours = 0;
  double energy_used_kwh = 0;

  bool operator==(const MeterRec&) const = default;
};

// The stored state. Its default value (`default_trip_meters_file`) is not
// the value-initialised struct: see there.
struct TripMetersFile {
  MeterRec current_trip;
  MeterRec since_charging;
  MeterRec trip_a;
  MeterRec trip_b;
  std::vector<MeterRec> trip_counters;
  // An RFC 3339 date-time as stored, or empty.
  std::string last_sample_utc;

  bool operator==(const TripMetersFile&) const = default;
};

// Default names of the four fixed meters.
inline constexpr std::string_view current_trip_default_name = "Current Trip";
inline constexpr std::string_view since_charging_default_name = "Since last charge";
inline constexpr std::string_view trip_a_default_name = "Trip A";
inline constexpr std::string_view trip_b_default_name = "Trip B";

// The four fixed meters under their default names with zeros, the list
// "Trip A", "Trip B" with zeros, and `now` as "lastSampleUtc".
TripMetersFile default_trip_meters_file(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// `time` in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ" (the fraction cut to whole
// milliseconds, toward the past); empty when its year lies outside 0..9999,
// which this form cannot write.
std::string rfc3339_millis(std::chrono::sys_time<std::chrono::milliseconds> time);

struct LoadedTripMeters {
  bool found = false;  // the file was read and parsed
  TripMetersFile file;
  // Why a file that is there gave the defaults (of kind unavailable when
  // the read failed for a passing cause: EIO, EMFILE, ...); none otherwise.
  std::optional<common::Error> unreadable;
};

// The state in the file at `path`, or the default value (see above).
LoadedTripMeters load_from_disk(const std::string& path);

// At start: a trip-meter file that cannot be read is moved aside with an
// ERROR line (state_file_aside.h), so that the defaults it reads as are
// not silently saved over it, or left in place with an ERROR line when
// the read failed for a passing cause; a readable one is made the server
// user's alone (an earlier version wrote it 0644).
void prepare_trip_meters_file(const std::string& path);

// `text` read as the file under the strict rules; the error names what is
// wrong ("invalid type: string, expected struct MeterRec at tripA").
common::Result<TripMetersFile> parse_trip_meters(std::string_view text);

// The bytes of the file for `file`: pretty, keys in their fixed order, no
// final line feed. Fails when a number is not finite.
common::Result<std::string> serialize_trip_meters(const TripMetersFile& file);

// Creates the parent directories of `path` and replaces the file durably.
// The error's outermost message, which clients see, names no absolute
// path: "create_dir_all <directory's name>", "serialize trip_meters",
// "write <name>.tmp-XXXXXX" or "rename <name>.tmp-XXXXXX -> <name>" (the
// temporary file is unique per save); the message below it has the full
// paths.
common::Result<void> save_to_disk(const std::string& path, const TripMetersFile& file);

// The readers of single keys: a missing key (null `value`) and JSON null give
// the empty value; anything else must be of the key's kind. `where` names
// the key in the error.
common::Result<MeterRec> deserialize_meter_or_default(const nlohmann::json* value, std::string_view where);
common::Result<std::vector<MeterRec>> deserialize_trips_or_default(const nlohmann::json* value,
                                                                  std::string_view where);
common::Result<std::string> deserialize_last_sample_string(const nlohmann::json* value, std::string_view where);

// A copy of `meter` carrying `default_name` when its name is empty or only
// white space; any other name passes unchanged, untrimmed.
MeterRec meter_with_default_name(const MeterRec& meter, std::string_view default_name);

}  // namespace ostrane
