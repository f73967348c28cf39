/*
 * Turns the trip-meter state into JSON text and back, and carries that text to and from disk. A
 * load goes from bytes to a value tree to `TripMetersFile`, each stage under its own size limit,
 * and the first fault found ends it. The small readers return a Result that names the faulty key,
 * and only `load_from_disk` turns such an error into default values plus a reason. A save runs the
 * other way under one lock: numbers checked, tree built, text made, file replaced. The position of
 * a key in the array form is tied to the order of the tables in the readers, so both change
 * together.
 */
#include "ostrane/vehicle/trip_meters_store.h"

#include <cmath>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/file.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "ostrane/base/json_text.h"
#include "ostrane/base/state_file_aside.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// From the file's row of the memory budget (trip_meters_store.h).
constexpr size_t max_file_bytes = limits::state_file_limit(trip_meters_bytes_at_limits);
// Given to the parser apart from the limit on the file's bytes: many short values take little
// text, yet each needs a node of its own in the tree.
constexpr size_t max_tree_bytes = limits::state_file_limit(trip_meters_tree_bytes_at_limits);

// Saves are made one at a time, so that the save that takes the lock last
// is the one that stays.
std::mutex& save_mutex() {
  // The language initialises a local static once, even when two threads make the first save
  // together.
  static std::mutex* mu = new std::mutex();  // never destroyed: pool threads may outlive static destruction
  return *mu;
}

// "tripA" and "name" give "tripA.name"; with an empty parent, as at the root, the key stands
// alone.
std::string key_path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// The value of `key` in the object form, or element `index` of the array
// form; null when it is missing.
const json* member(const json& record, std::string_view key, size_t index) {
  // An array may be shorter than the record: an index past its end counts as a missing key. The
  // pointer returned points into `record`, which must outlive its use.
  if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
  const auto it = record.find(std::string(key));
  return it == record.end() ? nullptr : &*it;
}

// A record given as an object, or as an array of at most `fields` values in
// key order.
common::Result<void> check_record(const json& value, std::string_view struct_name, size_t fields,
                                  std::string_view where) {
  // An object passes whatever keys it has. The readers look keys up by name, so one they do not
  // ask for is ignored here and is gone after the next save.
  if (value.is_object()) return common::Ok{};
  if (!value.is_array()) {
    return common::Error(common::json_type_error(value, fmt::format("struct {}", struct_name), where));
  }
  // Only a surplus is refused. `["Trip A", 12.5]` is a meter of 12.5 km with zero hours and
  // energy, while five elements under "tripA" give "invalid length 5, expected struct MeterRec
  // with 4 elements at tripA".
  if (value.size() > fields) {
    return common::Error(fmt::format("invalid length {}, expected struct {} with {} elements{}", value.size(),
                                     struct_name, fields, where.empty() ? "" : fmt::format(" at {}", where)));
  }
  return common::Ok{};
}

// A meter's number: missing is 0, null or any other kind is refused.
common::Result<double> read_number(const json* value, std::string_view where) {
  // A null pointer means that the key is missing. A JSON null arrives as a valid pointer to a null
  // value and so fails the kind check below. Integers pass it: 12 reads as 12.0.
  if (value == nullptr) return 0.0;
  if (!value->is_number()) return common::Error(common::json_type_error(*value, "a number", where));
  return value->get<double>();
}

// The shape is checked first, because `member` expects an object or an array. After that the name
// is element 0 of the array form and the numbers are elements 1 to 3.
common::Result<MeterRec> read_meter(const json& value, std::string_view where) {
  if (auto shape = check_record(value, "MeterRec", 4, where); !shape) return std::move(shape).error();
  MeterRec meter;
  // A missing name leaves the string empty and is no error; a null name is refused as not being a
  // string.
  if (const json* name = member(value, "name", 0)) {
    if (!name->is_string()) {
      return common::Error(common::json_type_error(*name, "a string", key_path(where, "name")));
    }
    meter.name = name->get<std::string>();
  }
  struct NumberField {
    const char* key;
    double MeterRec::*field;
  };
  // The order of this table is the order of the array form. Since the name holds index 0, entry
  // `i` is read from element `i + 1`: "drivingHours" has `i` = 1 and comes from element 2. A new
  // number belongs at the end, and the field count given to `check_record` has to grow with it.
  constexpr NumberField numbers[] = {{"distanceKm", &MeterRec::distance_km},
                                     {"drivingHours", &MeterRec::driving_hours},
                                     {"energyUsedKwh", &MeterRec::energy_used_kwh}};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    common::Result<double> number = read_number(member(value, numbers[i].key, i + 1), key_path(where, numbers[i].key));
    if (!number) return std::move(number).error();
    meter.*numbers[i].field = *number;
  }
  return meter;
}

// `ordered_json` keeps the order of insertion, where plain `json` would sort the keys. The order
// here is the one `read_meter` uses for the array form.
ordered_json meter_json(const MeterRec& meter) {
  ordered_json out = ordered_json::object();
  out["name"] = meter.name;
  out["distanceKm"] = meter.distance_km;
  out["drivingHours"] = meter.driving_hours;
  out["energyUsedKwh"] = meter.energy_used_kwh;
  return out;
}

// The first number of `meter` that JSON cannot hold, named by its key.
common::Result<void> require_finite(const MeterRec& meter, std::string_view where) {
  // A NaN distance in the third counter is reported as "tripCounters[2].distanceKm is nan, which
  // JSON cannot hold".
  const std::pair<const char*, double> numbers[] = {{"distanceKm", meter.distance_km},
                                                    {"drivingHours", meter.driving_hours},
                                                    {"energyUsedKwh", meter.energy_used_kwh}};
  for (const auto& [key, value] : numbers) {
    if (!std::isfinite(value)) {
      return common::Error(fmt::format("{} is {}, which JSON cannot hold", key_path(where, key), value));
    }
  }
  return common::Ok{};
}

}  // namespace

// The entries of `trip_counters` are meters of their own that merely share their names with
// `trip_a` and `trip_b`; a change to one does not reach the other.
TripMetersFile default_trip_meters_file(std::chrono::system_clock::time_point now) {
  TripMetersFile file;
  file.current_trip.name = current_trip_default_name;
  file.since_charging.name = since_charging_default_name;
  file.trip_a.name = trip_a_default_name;
  file.trip_b.name = trip_b_default_name;
  file.trip_counters = {MeterRec{std::string(trip_a_default_name)}, MeterRec{std::string(trip_b_default_name)}};
  file.last_sample_utc = rfc3339_millis(std::chrono::floor<std::chrono::milliseconds>(now));
  return file;
}

std::string rfc3339_millis(std::chrono::sys_time<std::chrono::milliseconds> time) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day from going negative before 1970. One
  // millisecond before the epoch falls on day 1969-12-31 with 86,399,999 ms left over, and is
  // written "1969-12-31T23:59:59.999Z".
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  if (!date.ok() || int(date.year()) < 0 || int(date.year()) > 9999) return "";
  const hh_mm_ss<milliseconds> clock(time - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

// The empty meter has a blank name, not a default one; `meter_with_default_name` is the separate
// step that fills it in.
common::Result<MeterRec> deserialize_meter_or_default(const json* value, std::string_view where) {
  if (value == nullptr || value->is_null()) return MeterRec{};
  return read_meter(*value, where);
}

common::Result<std::vector<MeterRec>> deserialize_trips_or_default(const json* value, std::string_view where) {
  std::vector<MeterRec> meters;
  if (value == nullptr || value->is_null()) return meters;
  // Unlike a meter, the list has no object form. Its length is not checked here; the byte and tree
  // limits of the load are what bound it.
  if (!value->is_array()) return common::Error(common::json_type_error(*value, "a sequence", where));
  for (size_t i = 0; i < value->size(); ++i) {
    // A null entry is no meter: it makes the file unreadable.
    common::Result<MeterRec> meter = read_meter((*value)[i], fmt::format("{}[{}]", where, i));
    if (!meter) return std::move(meter).error();
    meters.push_back(std::move(meter).value());
  }
  return meters;
}

// The text is not checked to be a date: any string is kept as it stands.
common::Result<std::string> deserialize_last_sample_string(const json* value, std::string_view where) {
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return common::Error(common::json_type_error(*value, "a string", where));
  return value->get<std::string>();
}

// All or nothing: a fault in one meter rejects the whole file. Missing keys are no fault, so `{}`
// parses successfully into blank names, zeros and no counters, which differs from
// `default_trip_meters_file`.
common::Result<TripMetersFile> parse_trip_meters(std::string_view text) {
  common::Result<json> parsed = common::parse_json_strict(text, max_tree_bytes);
  if (!parsed) return std::move(parsed).error();
  const json& root = *parsed;
  if (auto shape = check_record(root, "TripMetersFile", 6, ""); !shape) return std::move(shape).error();

  TripMetersFile file;
  struct FixedMeter {
    const char* key;
    MeterRec TripMetersFile::*field;
  };
  // Entries sit at their array index, 0 to 3; the counters and the last sample follow as 4 and 5.
  // Inserting a key in the middle would shift the meaning of files in the array form.
  constexpr FixedMeter fixed[] = {{"currentTrip", &TripMetersFile::current_trip},
                                  {"sinceCharging", &TripMetersFile::since_charging},
                                  {"tripA", &TripMetersFile::trip_a},
                                  {"tripB", &TripMetersFile::trip_b}};
  for (size_t i = 0; i < std::size(fixed); ++i) {
    common::Result<MeterRec> meter = deserialize_meter_or_default(member(root, fixed[i].key, i), fixed[i].key);
    if (!meter) return std::move(meter).error();
    file.*fixed[i].field = std::move(meter).value();
  }
  common::Result<std::vector<MeterRec>> counters =
      deserialize_trips_or_default(member(root, "tripCounters", 4), "tripCounters");
  if (!counters) return std::move(counters).error();
  file.trip_counters = std::move(counters).value();
  common::Result<std::string> last_sample =
      deserialize_last_sample_string(member(root, "lastSampleUtc", 5), "lastSampleUtc");
  if (!last_sample) return std::move(last_sample).error();
  file.last_sample_utc = std::move(last_sample).value();
  return file;
}

common::Result<std::string> serialize_trip_meters(const TripMetersFile& file) {
  const std::pair<const char*, const MeterRec*> fixed[] = {{"currentTrip", &file.current_trip},
                                                           {"sinceCharging", &file.since_charging},
                                                           {"tripA", &file.trip_a},
                                                           {"tripB", &file.trip_b}};
  // Checked before the tree is built, because nlohmann writes NaN and infinities as null without
  // raising an error.
  for (const auto& [key, meter] : fixed) {
    if (auto finite = require_finite(*meter, key); !finite) return std::move(finite).error();
  }
  for (size_t i = 0; i < file.trip_counters.size(); ++i) {
    auto finite = require_finite(file.trip_counters[i], fmt::format("tripCounters[{}]", i));
    if (!finite) return std::move(finite).error();
  }
  ordered_json root = ordered_json::object();
  for (const auto& [key, meter] : fixed) root[key] = meter_json(*meter);
  ordered_json counters = ordered_json::array();
  for (const MeterRec& meter : file.trip_counters) counters.push_back(meter_json(meter));
  root["tripCounters"] = std::move(counters);
  root["lastSampleUtc"] = file.last_sample_utc;
  // A library exception becomes an ordinary error, so `save_to_disk` has one kind of failure to
  // handle. A string that is not valid UTF-8 is one cause, as nlohmann's strict writer throws on
  // it.
  try {
    return pretty_json_text(root);
  } catch (const nlohmann::json::exception& e) {
    return common::Error(json_exception_text(e));
  }
}

// `found` and `unreadable` together tell three cases apart: read and parsed (true, none), no file
// (false, none), and a file that could not be used (false, with the reason).
LoadedTripMeters load_from_disk(const std::string& path) {
  common::Result<std::optional<std::string>> text = read_state_file(path, max_file_bytes);
  if (!text) {
    LOG_WARN(trip_meters_log_target, fmt::format("trip_meters: read {}: {}", path, text.error().what()));
    // The error object itself is handed on, so its kind survives for `prepare_trip_meters_file`;
    // the log line has to come first, as the move empties it.
    return {false, default_trip_meters_file(), std::move(text).error()};
  }
  // No file is the normal state before the first save: nothing to say.
  if (!*text) return {false, default_trip_meters_file(), {}};
  common::Result<TripMetersFile> file = parse_trip_meters(**text);
  if (!file) {
    LOG_WARN(trip_meters_log_target, fmt::format("trip_meters: parse {}: {}", path, file.error().what()));
    return {false, default_trip_meters_file(), common::Error(file.error().what())};
  }
  return {true, std::move(file).value(), {}};
}

void prepare_trip_meters_file(const std::string& path) {
  const LoadedTripMeters loaded = load_from_disk(path);
  if (loaded.unreadable) {
    unreadable_state_file_at_start(path, "Trip meters", *loaded.unreadable, trip_meters_log_target);
    return;
  }
  // A missing file also gets here, with `found` false, and has no mode to change.
  if (loaded.found) common::make_private_file(path);
}

// The lock is held from the directory step to the end of the write, so a slow disk makes later
// saves wait. Each `context` call wraps the error once more, which makes the last one the
// outermost message.
common::Result<void> save_to_disk(const std::string& path, const TripMetersFile& file) {
  std::lock_guard lock(save_mutex());
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // The outermost message goes to clients: it names the file and the
  // directory by their own names; the full paths stay in the chain below.
  if (!parent.empty()) {
    // Skipped for a bare file name, whose parent path is empty.
    if (const int error_number = common::create_private_directories(parent.string()); error_number != 0) {
      return common::Error(common::FileError{common::FileError::Step::create, error_number}.message_with_errno())
          .context(parent.string())
          .context("create_dir_all " + parent.filename().string());
    }
  }
  // Made before the disk is touched for the file, so a number that cannot be written leaves the
  // stored content alone.
  common::Result<std::string> bytes = serialize_trip_meters(file);
  if (!bytes) return std::move(bytes).error().context("serialize trip_meters");

  // write_file_durably picks the sibling's unique name itself.
  const std::string temp_path = path + ".tmp-XXXXXX";
  const std::string name = std::filesystem::path(path).filename().string();
  // The byte limit is the same one `load_from_disk` reads with, so both sides agree on the largest
  // file.
  common::Result<void, common::FileError> written = common::write_file_durably_within(path, *bytes, max_file_bytes,
                                                                                  common::private_file_mode);
  if (!written) {
    common::Error cause(written.error().message_with_errno());
    // A rename failure names both ends; a failure at another step is reported as a write to the
    // temporary file.
    if (written.error().step == common::FileError::Step::rename) {
      return std::move(cause)
          .context(fmt::format("rename {} -> {}", temp_path, path))
          .context(fmt::format("rename {}.tmp-XXXXXX -> {}", name, name));
    }
    return std::move(cause).context("write " + temp_path).context("write " + name + ".tmp-XXXXXX");
  }
  return common::Ok{};
}

MeterRec meter_with_default_name(const MeterRec& meter, std::string_view default_name) {
  MeterRec out = meter;
  // The trimmed text serves only this test: "  " gets the default, while " Work " keeps its
  // spaces.
  if (velmora_routing::trim_white_space(meter.name).empty()) out.name = default_name;
  return out;
}

}  // namespace ostrane
