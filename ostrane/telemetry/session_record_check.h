// Which records a session file can hold: the one check that start-up
// recovery, StreamSessionData and GetSessionSummary apply to a session
// file, so that a file of other bytes named like a session (or a session
// whose tail was overwritten) yields only the records its recording wrote.
//
// Surprises: a record is judged against the file's own window, from a
// little before the second of its id (a session takes the id of a later
// second when its own is in use; a tick reads the clock just before a start
// takes its second) to a little after the file's last modification. An id
// of another shape (an older index may hold one) has no second: its window
// starts at the earliest time any record can have.
//
// Thread safety: pure functions, and a blocking reader over a descriptor.
// Ownership: values only.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

// The times, in Unix milliseconds, the records of one session file can have.
struct SessionRecordWindow {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

// The window of the file of session `session_id`, whose status is `file`.
SessionRecordWindow session_record_window(std::string_view session_id, const struct stat& file);

// Whether the recording can have written `sample` into a file of `window`:
// its time in the window and not before 2000, a new fix on the globe (so
// the distance to it is finite and not negative), its power finite (so is
// the energy).
bool record_possible(const TlmSample& sample, const SessionRecordWindow& window);

// for_each_tlm_sample over the file of session `session_id` open at `fd`,
// calling `on_sample` only up to the first record that is not possible:
// it ends what is readable of the file. The bytes read; none when the file
// cannot be read or its status taken. Blocking.
std::optional<uint64_t> for_each_possible_record(int fd, std::string_view session_id, size_t chunk_records,
                                                 const std::function<void(const TlmSample&)>& on_sample);

}  // namespace ostrane
