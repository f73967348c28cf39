// Reading and writing the files of the telemetry directory (their bytes in
// telemetry_logger_format.h, their names in telemetry_file_names.h): a
// session file's records written one at a time and read in order, the
// session index and the setting written durably, and both loaded at start,
// where a file that cannot be read is moved aside or left for a later start
// (state_file_aside.h).
//
// Thread safety: free functions, blocking; callers keep one writer per
// file. Ownership: none kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

// Reads the session file open at `fd`, `chunk_records` records at a time,
// and calls `on_sample` with each whole record in order (a partial last
// record is ignored) until the file ends or `on_sample` returns false,
// where reading stops. The bytes read, or none when a read fails.
std::optional<uint64_t> for_each_tlm_sample(int fd, size_t chunk_records,
                                            const std::function<bool(const TlmSample&)>& on_sample);

// Writes `record` at `offset` of the session file open at `fd`, the end of
// the whole records it holds: 0, or the errno of the write that failed. A
// write cut short (a full disk) leaves bytes past `offset` that the next
// record written there replaces, so the records always follow one another.
int write_tlm_record(int fd, uint64_t offset, const TlmRecordBytes& record);

// Whether `os_errno` says the file system has no room (ENOSPC; EDQUOT, the
// user's quota).
bool is_out_of_space(int os_errno);

// The context of every failed index write.
inline constexpr const char* write_session_index_context = "write sessions.json";
// A failed index write: write_session_index_context over its cause, and
// whether the cause is want of room.
struct SessionIndexWriteFailure {
  common::Error error;
  bool out_of_space = false;
};
// Replaces the index in `dir` durably, its text written to the temporary
// file as it is made (never held whole).
common::Result<void, SessionIndexWriteFailure> write_session_index(const std::string& dir,
                                                                   const SessionIndex& sessions);

// The context of a failed write of the setting.
inline constexpr const char* write_telemetry_config_context = "write config.json";
// Replaces the setting in `dir` durably; the error
// write_telemetry_config_context over its cause.
common::Result<void> write_telemetry_config(const std::string& dir, bool auto_record_enabled);

struct LoadedSessionIndex {
  std::vector<SessionMeta> sessions;
  std::string left_unread;  // the passing cause of a read left for a later start; empty otherwise
};

// The index of `dir`: empty when it is missing, and also when it cannot be
// read as the server writes it (state_file.h), does not parse or is too
// large for its row of the budget (session_index_format.h): then it is
// moved aside (state_file_aside.h) so that start-up goes on and the next
// rewrite does not destroy it. A read that fails for a passing cause (EIO,
// EMFILE, ...) leaves it in place, says why in `left_unread` and gives no
// sessions. The file is parsed as it is read, one entry's tree at a time:
// neither its text nor its tree is held whole. Never fails.
LoadedSessionIndex load_session_index(const std::string& dir);
// The setting of `dir`; off whenever its file gives none. A file there that
// cannot be read or parsed is moved aside (state_file_aside.h).
bool load_telemetry_config(const std::string& dir);

}  // namespace ostrane
