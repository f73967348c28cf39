// Process-wide rules of the server: SIGPIPE is ignored (a peer that goes
// away is an error value, never a signal), the soft descriptor limit is
// raised to the hard one, and every exit flushes the console and ends the
// process with _Exit, so background threads are never joined and no static
// destructor runs under them.
//
// Thread safety: exit_process() may be called from any thread.
#pragma once

namespace common::process {

// Ignores SIGPIPE for the whole process. Children started later must reset
// it to the default.
void ignore_sigpipe();

// Raises the soft limit on open descriptors to the hard limit: every
// connection, session file and stream reader holds one, and the usual soft
// limit of 1,024 is far below what the hard limit allows. Best effort: a
// limit that cannot be raised stays as it was.
void raise_descriptor_limit();

// Flushes standard output and standard error, then ends the process with
// `status` without running destructors.
[[noreturn]] void exit_process(int status);

}  // namespace common::process
