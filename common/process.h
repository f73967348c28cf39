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

// Caps the C allocator at two arenas, the board's two cores. By default
// glibc gives up to eight arenas per core, so nearly every grpc and runtime
// thread gets one of its own, and an arena keeps the free space of the
// largest requests its thread ever decoded (a 4 MiB message parsed into
// hundreds of thousands of small strings): the server measured 40 to 70 MB
// above idle after floods of such requests, against about 15 to 20 MB with
// two arenas, where the freed space is reused by the next large request
// whichever thread takes it. A fixed mmap threshold kept more (the small
// blocks of a parsed message are what stays, not the large buffers).
// What the arenas still keep after a flood, allocator_trim.h gives back.
// Call it first in main, before any thread starts.
void limit_malloc_arenas();

// CPUs this process may run on (its affinity mask, so `taskset` or a
// cpuset counts), at least 1.
unsigned usable_cpu_count();

// Flushes standard output and standard error, then ends the process with
// `status` without running destructors.
[[noreturn]] void exit_process(int status);

}  // namespace common::process
