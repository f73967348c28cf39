// Whether a file named like a session is a recording: the check start-up
// recovery applies to a session file a power cut left unindexed, before it
// indexes the session from the file's records. StreamSessionData and
// GetSessionSummary judge nothing: they give every whole record of a file.
//
// Surprises: only what the recorder sets itself, the same way at every
// tick, is judged: its flag bytes and reserved bytes. Every value it copies
// from the bridge or the GPS (NaN, infinities, a latitude of 95) is taken
// as written. Nothing compares a record's time with the present or a fixed
// date, because the car's clock may read 1970 or step back in the middle of
// a drive. The one time test compares two reads of the same clock taken
// moments apart: the id's second and the first record's time. Later records
// may step back or forward by any amount. A record of 96 zero bytes is
// never one the recorder writes (its sample flags say a vehicle was there,
// or the absent vehicle's values are not zero): it is what a power cut
// leaves at a file's end, and reading stops at the first one.
//
// Thread safety: pure functions, and a blocking reader over a descriptor.
// Ownership: values only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

// Whether the recorder can have written `sample`: flag bytes that hold only
// what the recorder sets (no bit it never writes, the reserved bytes 0,
// charging and vehicle flags only with a vehicle snapshot); every other
// value is taken as it is.
bool record_well_formed(const TlmSample& sample);

// Whether the 96 bytes of `sample` are all zero.
bool record_all_zero(const TlmSample& sample);

// Whether a first record read at `first_record_unix_ms` belongs to the
// session whose id is the UTC second `id_second`: both come from the
// session's start (telemetry_file_names.h), whatever the clock said then.
bool first_record_agrees_with_id(int64_t first_record_unix_ms, int64_t id_second);

// Reads the file open at `fd` of the session whose id is the second
// `id_second`, `chunk_records` records at a time, and calls `on_sample`
// with each record of its recording: none when the first record is not
// well formed or does not agree with the id, else every record up to the
// first one that is not well formed or is all zeros, where reading stops
// (so a sparse tail of zeros costs one chunk, whatever its length). False
// when a read fails. Blocking.
bool for_each_recorded_sample(int fd, int64_t id_second, size_t chunk_records,
                              const std::function<void(const TlmSample&)>& on_sample);

}  // namespace ostrane
