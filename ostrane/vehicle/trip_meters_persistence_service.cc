/*
 * Serves the calls that load and store the trip meters, converting between the protobuf messages
 * and the record kept in a JSON file. A load reads the file in a blocking job, then fills in
 * default names and turns the stored time text into milliseconds. A store checks the whole request
 * first, converts it, and only then writes in a blocking job, so a refused request leaves the file
 * alone. register_rows connects both calls to the method table.
 */
#include "ostrane/vehicle/trip_meters_persistence_service.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/date_time.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/base/state_dir.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/vehicle/trip_meters_store.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

using std::chrono::milliseconds;

constexpr const char* log_target = "ostrane::trip_meters_persistence_service";

std::string trip_meters_path() { return (std::filesystem::path(state_dir()) / "trip_meters.json").string(); }

::navigation::TripMeterDto meter_dto(const MeterRec& meter) {
  ::navigation::TripMeterDto dto;
  dto.set_name(meter.name);
  dto.set_distance_km(meter.distance_km);
  dto.set_driving_hours(meter.driving_hours);
  dto.set_energy_used_kwh(meter.energy_used_kwh);
  return dto;
}

MeterRec meter_rec(const ::navigation::TripMeterDto& dto) {
  return MeterRec{dto.name(), dto.distance_km(), dto.driving_hours(), dto.energy_used_kwh()};
}

// Milliseconds since the epoch of an RFC 3339 text, cut toward the past.
std::optional<int64_t> unix_ms_of(std::string_view text) {
  const std::optional<common::DateTime> parsed = common::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  // The nanoseconds are added on top of the whole seconds even before 1970: -1 s with 250000000 ns
  // gives -1000 + 250 = -750 ms.
  return parsed->utc_seconds.time_since_epoch().count() * 1000 + int64_t(parsed->nanosecond / 1'000'000);
}

// "lastSampleUtc" as milliseconds: 0 for an empty text or one that is no
// date-time. A fraction with junk before its "Z" ("…:20.123456xyZ") is read
// from its first three characters.
int64_t unix_ms_from_last_sample(std::string_view stored) {
  const std::string_view text = velmora_routing::trim_white_space(stored);
  if (text.empty()) return 0;
  if (const std::optional<int64_t> ms = unix_ms_of(text)) return *ms;
  const size_t dot = text.find('.');
  const size_t zulu = text.rfind('Z');
  // The repair needs at least four characters between the dot and the last "Z". With exactly three
  // the cut text would equal the one that just failed to parse, and with fewer the cut would take
  // in the "Z" itself.
  if (dot == std::string_view::npos || zulu == std::string_view::npos || zulu < dot || zulu - dot - 1 < 4) return 0;
  // Whatever follows the last "Z" is kept, so junk after it still makes the second parse fail and
  // gives 0.
  const std::string cut =
      std::string(text.substr(0, dot)) + "." + std::string(text.substr(dot + 1, 3)) + std::string(text.substr(zulu));
  return unix_ms_of(cut).value_or(0);
}

// Milliseconds as "lastSampleUtc"; 0 or below means now.
std::string last_sample_from_unix_ms(int64_t unix_ms) {
  // An unreadable stored time is reported as 0, so a client that sends such a state back unchanged
  // has it saved with the current time.
  if (unix_ms <= 0) return rfc3339_millis(std::chrono::floor<milliseconds>(std::chrono::system_clock::now()));
  return rfc3339_millis(std::chrono::sys_time<milliseconds>(milliseconds(unix_ms)));
}

::navigation::TripMetersStateDto state_dto(const TripMetersFile& file) {
  ::navigation::TripMetersStateDto state;
  *state.mutable_current_trip() = meter_dto(meter_with_default_name(file.current_trip, current_trip_default_name));
  *state.mutable_since_charging() =
      meter_dto(meter_with_default_name(file.since_charging, since_charging_default_name));
  *state.mutable_trip_a() = meter_dto(meter_with_default_name(file.trip_a, trip_a_default_name));
  *state.mutable_trip_b() = meter_dto(meter_with_default_name(file.trip_b, trip_b_default_name));
  // Unlike the four fixed meters, the counters keep their stored names as they are, without a
  // default.
  for (const MeterRec& meter : file.trip_counters) *state.add_trip_counters() = meter_dto(meter);
  state.set_last_sample_unix_ms(unix_ms_from_last_sample(file.last_sample_utc));
  return state;
}

// An absent fixed meter is stored with an empty name and zeros.
TripMetersFile stored_file(const ::navigation::TripMetersStateDto& state) {
  TripMetersFile file;
  // The presence tests leave an absent meter at the record's own defaults; state_dto passes its
  // name through meter_with_default_name on the next load.
  if (state.has_current_trip()) file.current_trip = meter_rec(state.current_trip());
  if (state.has_since_charging()) file.since_charging = meter_rec(state.since_charging());
  if (state.has_trip_a()) file.trip_a = meter_rec(state.trip_a());
  if (state.has_trip_b()) file.trip_b = meter_rec(state.trip_b());
  for (const auto& meter : state.trip_counters()) file.trip_counters.push_back(meter_rec(meter));
  file.last_sample_utc = last_sample_from_unix_ms(state.last_sample_unix_ms());
  return file;
}

}  // namespace

asio::awaitable<common::Result<::navigation::GetTripMetersStateResponse, grpc::Status>>
TripMetersPersistenceServiceImpl::get_trip_meters_state(::navigation::GetTripMetersStateRequest) const {
  const std::string path = trip_meters_path();
  // The job borrows `path` by reference, which works because this coroutine stays suspended, with
  // its locals alive, until the job is done.
  auto loaded = co_await run_blocking_job([&path] { return load_from_disk(path); });
  if (!loaded.ok()) co_return std::move(loaded).error();
  ::navigation::GetTripMetersStateResponse reply;
  // A file that was not found is no gRPC error: success is false and the state is filled in all
  // the same.
  reply.set_success(loaded->found);
  *reply.mutable_state() = state_dto(loaded->file);
  co_return reply;
}

namespace {

// One meter's name and numbers, each reported as "<where>.<field>".
limits::Check check_meter(const std::string& where, const ::navigation::TripMeterDto& meter) {
  using namespace limits;
  // The first failing check ends the validation, so the caller learns of one bad field at a time.
  if (Check c = check_text(where + ".name", meter.name(), max_trip_counter_name_bytes); !c) return c;
  const std::pair<const char*, double> numbers[] = {{".distance_km", meter.distance_km()},
                                                    {".driving_hours", meter.driving_hours()},
                                                    {".energy_used_kwh", meter.energy_used_kwh()}};
  // The field names carry their own dot, so "trip_a" and ".distance_km" join to
  // "trip_a.distance_km".
  for (const auto& [field, value] : numbers) {
    if (Check c = check_finite(where + field, value); !c) return c;
  }
  return common::Ok{};
}

// The state goes into the trip-meter file, whose reader must take it back:
// names within their limit, every number finite (JSON holds no NaN).
limits::Check check_meters(const ::navigation::TripMetersStateDto& state) {
  using namespace limits;
  // The count comes first, so an overlong list is refused before its meters are walked.
  if (Check c = check_count("trip_counters", size_t(state.trip_counters_size()), max_trip_counters); !c) return c;
  // For an unset meter protobuf returns its default instance, so every pointer here is valid. The
  // pointers borrow from `state` and must not outlive it.
  const std::pair<const char*, const ::navigation::TripMeterDto*> fixed[] = {
      {"current_trip", &state.current_trip()},
      {"since_charging", &state.since_charging()},
      {"trip_a", &state.trip_a()},
      {"trip_b", &state.trip_b()}};
  for (const auto& [where, meter] : fixed) {
    if (Check c = check_meter(where, *meter); !c) return c;
  }
  for (const ::navigation::TripMeterDto& meter : state.trip_counters()) {
    // Every counter is reported under the same name, without its index.
    if (Check c = check_meter("trip_counters", meter); !c) return c;
  }
  return common::Ok{};
}

}  // namespace

asio::awaitable<common::Result<::navigation::SetTripMetersStateResponse, grpc::Status>>
TripMetersPersistenceServiceImpl::set_trip_meters_state(::navigation::SetTripMetersStateRequest request) const {
  ::navigation::SetTripMetersStateResponse reply;
  // A missing state is answered with a normal reply whose success stays false, not with an error
  // status.
  if (!request.has_state()) {
    reply.set_message("missing state");
    co_return reply;
  }
  // This has to come before the conversion and the write, since neither of those steps looks at
  // limits or finiteness here.
  OSTRANE_CHECK_LIMIT(check_meters(request.state()));
  const TripMetersFile file = stored_file(request.state());
  const std::string path = trip_meters_path();
  auto saved = co_await run_blocking_job([&path, &file] { return save_to_disk(path, file); });
  // Two layers can fail: the blocking job itself, whose status is passed on as it is, and the save
  // inside it, whose error is turned into an internal status under this service's log target.
  if (!saved.ok()) co_return std::move(saved).error();
  if (!saved.value()) co_return internal(log_target, saved.value().error());
  reply.set_success(true);
  reply.set_message("saved");
  co_return reply;
}

void TripMetersPersistenceServiceImpl::prepare_state_file() { prepare_trip_meters_file(trip_meters_path()); }

void TripMetersPersistenceServiceImpl::register_rows(std::shared_ptr<const TripMetersPersistenceServiceImpl> service,
                                                     dispatch::MethodTable& table) {
  // The path has to match the package, service and method names of the proto definition, because
  // gRPC clients call by that text.
  table.add_unary<::navigation::GetTripMetersStateRequest, ::navigation::GetTripMetersStateResponse>(
      "/navigation.TripMetersPersistenceService/GetTripMetersState",
      [service](::navigation::GetTripMetersStateRequest request) {
        return service->get_trip_meters_state(std::move(request));
      });
  table.add_unary<::navigation::SetTripMetersStateRequest, ::navigation::SetTripMetersStateResponse>(
      "/navigation.TripMetersPersistenceService/SetTripMetersState",
      [service](::navigation::SetTripMetersStateRequest request) {
        return service->set_trip_meters_state(std::move(request));
      });
}

}  // namespace ostrane
