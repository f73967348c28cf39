#include "ostrane/telemetry/session_record_check.h"

#include <algorithm>

#include "ostrane/telemetry/telemetry_file_names.h"
#include "ostrane/telemetry/telemetry_files.h"

namespace ostrane {
namespace {

constexpr uint8_t recorder_sample_flags = tlm_flag_new_fix | tlm_flag_vehicle | tlm_flag_charging;
// build_record sets five vehicle flags: driving and the four slow flags.
constexpr uint8_t recorder_vehicle_flags = 0x1f;

}  // namespace

bool record_well_formed(const TlmSample& sample) {
  if ((sample.sample_flags & ~recorder_sample_flags) != 0 || (sample.vehicle_flags & ~recorder_vehicle_flags) != 0 ||
      sample.reserved_93 != 0 || sample.reserved_95 != 0) {
    return false;
  }
  const bool vehicle = (sample.sample_flags & tlm_flag_vehicle) != 0;
  return vehicle || ((sample.sample_flags & tlm_flag_charging) == 0 && sample.vehicle_flags == 0);
}

bool record_all_zero(const TlmSample& sample) {
  // A time or a flag is not zero, and a real record has one: it skips the
  // look at the bytes, which alone tells -0.0 from 0.
  if (sample.unix_ms != 0 || sample.sample_flags != 0) return false;
  const TlmRecordBytes bytes = encode_tlm_sample(sample);
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

bool first_record_agrees_with_id(int64_t first_record_unix_ms, int64_t id_second) {
  // The start read the clock in its own second or up to
  // max_session_id_attempts - 1 seconds before the id's second; the first
  // record's read is at most max_start_to_first_record_ms from the start's.
  const int64_t earliest_ms = (id_second - (max_session_id_attempts - 1)) * 1000 - max_start_to_first_record_ms;
  const int64_t latest_ms = (id_second + 1) * 1000 + max_start_to_first_record_ms;
  return first_record_unix_ms >= earliest_ms && first_record_unix_ms < latest_ms;
}

bool for_each_recorded_sample(int fd, int64_t id_second, size_t chunk_records,
                              const std::function<void(const TlmSample&)>& on_sample) {
  bool first = true;
  return for_each_tlm_sample(fd, chunk_records, [&](const TlmSample& sample) {
           if (!record_well_formed(sample) || record_all_zero(sample)) return false;
           if (first && !first_record_agrees_with_id(sample.unix_ms, id_second)) return false;
           first = false;
           on_sample(sample);
           return true;
         })
      .has_value();
}

}  // namespace ostrane
