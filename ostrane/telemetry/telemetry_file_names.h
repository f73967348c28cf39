// Every name in the telemetry directory: the session files, the session
// index "sessions.json", the setting "config.json" and the temporary
// siblings their durable rewrites make. A session's id is the UTC second
// its recording started, written as fifteen characters "YYYYMMDDTHHMMSS",
// and its file is the id with a fixed suffix. This module is the one place
// that builds and parses these names: the recorder names new files with
// it, start-up recovery finds unindexed ones with it, start-up closes only
// these files to other users, and the service turns a client's id into a
// path with it, so that changing a name here changes it for all at once
// (in the manner of LevelDB's db/filename.h).
//
// Surprises: a path is made for any id without "/" or a NUL byte (the
// service streams a file by the client's id, and the index may hold ids of
// another shape), but only a name as the recorder makes it parses back into
// an id and a second. session_id_second is as lenient as strptime within
// that shape (a 31st of February parses, as a day of March's second);
// session_id_of_file_name takes only a name session_id_at gives back.
//
// Thread safety: pure functions. Ownership: values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrane {

inline constexpr const char* session_index_file_name = "sessions.json";
inline constexpr const char* telemetry_config_file_name = "config.json";

// Whether `name` is one this server gives its own files in the telemetry
// directory: a session file as the recorder names it, the index, the
// setting, or a temporary sibling of the index or the setting. Start-up
// closes only such files to other users; anything else there keeps its mode.
bool is_telemetry_file_name(std::string_view name);

// A session takes the id of the second it started in or, while that one is
// in use, of one of the seconds after it: this many in all.
inline constexpr int max_session_id_attempts = 64;

// A session's first record is read from the clock at most this long before
// or after its start reads the second it takes its id from: the tick that
// writes it read the clock just before the start (an automatic start comes
// in that tick; a tick that was waiting for the recorder's lock writes
// after StartSession) or is the next tick, 100 ms later when the machine
// keeps up. The rest is room for a machine that stalls.
inline constexpr int64_t max_start_to_first_record_ms = 10'000;

// The id of a session started in the UTC second `unix_s`.
std::string session_id_at(int64_t unix_s);

// The UTC second of an id as session_id_at writes them; none for any other
// text.
std::optional<int64_t> session_id_second(std::string_view session_id);

// The file name (no directory) of session `session_id`.
std::string session_file_name(std::string_view session_id);

// The session id of file name `file_name` when it is the name of a file the
// recorder makes (session_file_name of an id that session_id_second takes);
// none otherwise: such a file is not a session.
std::optional<std::string> session_id_of_file_name(std::string_view file_name);

// The file of session `session_id` in `dir`; none for an id that would
// lead elsewhere (it contains "/" or a NUL byte, or is empty).
std::optional<std::string> session_file_path(std::string_view dir, std::string_view session_id);

}  // namespace ostrane
