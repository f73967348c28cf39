// Recovery of the sessions a power cut left out of the index: a session
// that was recording when the process ended has a file but no index entry,
// and would otherwise never be listed. The session store notes such files
// when it opens (find_orphaned_session_files); recover_orphaned_sessions
// reads them once the store serves calls and indexes each as a stopped
// session through the store's narrow recovery entry points.
//
// Surprises: a file is a recording when its first record agrees with its
// id (session_record_check.h); its records are read up to the first one
// the recorder cannot have written or a tail of zeros, whatever their
// times. Recovered sessions keep their files' order and stay before every
// session stopped while recovery runs, from the first one on.
//
// Thread safety: recover_orphaned_sessions runs once per store, on any
// executor; the file reads go to the blocking pool and the store's state is
// changed only under its lock. Ownership: it shares the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "ostrane/telemetry/telemetry_logger_format.h"

namespace ostrane {

class SessionStore;

// The ids of the session files in `dir` that no entry of `indexed` names,
// oldest first. Only regular files (a link is not followed) named exactly
// as the recorder names them are taken (telemetry_file_names.h). Reads the
// directory only.
std::vector<std::string> find_orphaned_session_files(const std::string& dir, const SessionIndex& indexed);

// Session `id` of `dir` rebuilt from its records as a stopped session: start
// and end are the first and last record's times, the label "Recovered" (the
// one given at the start is not kept on disk), a charging session when the
// first record says the car was charging. None, with a WARN, for a file
// that is not a regular one or not a recording: it stays unindexed.
std::optional<SessionMeta> recover_session(const std::string& dir, const std::string& id);

// Indexes the session files `store` found unindexed at open, reading them
// one at a time on the blocking pool, newest first, so that start-up never
// waits for hours of recorded drive. Each recovered session is listed as
// soon as its file is read (a slow file holds back none read before it);
// the index file is written in batches and once more at the end, which this
// waits for. Sessions are recovered only while the index holds fewer than
// limits::max_telemetry_sessions entries; the older files stay unindexed
// on disk (a WARN says how many). `test_before_read` (may be empty) runs on
// the blocking pool before each file is read, given its session id.
asio::awaitable<void> recover_orphaned_sessions(std::shared_ptr<SessionStore> store,
                                                std::function<void(const std::string&)> test_before_read = {});

}  // namespace ostrane
