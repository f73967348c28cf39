// Child processes of the admin jobs: started with their standard output and
// standard error on pipes, and awaited on the runtime without blocking a
// thread.
//
// The child gets exactly descriptors 0, 1 and 2: its standard input is the
// server's, 1 and 2 are the write ends of two new pipes, and every other
// descriptor is closed at exec (the server's listening socket must never
// keep a port bound after the server is gone). Every signal is back at its
// default action and the signal mask is empty in the child, since the
// server ignores SIGPIPE. The program is looked up on PATH when its name
// has no "/"; the arguments go to it as they are, never through a shell.
//
// The exit is awaited through a pidfd readable on the runtime; where the
// kernel offers none, waitpid runs on the blocking pool. Either way the
// child is reaped once it ends, so no defunct process stays behind. The
// child is never signalled by this module.
//
// Thread safety: free functions; a SpawnedChild is owned by one task.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/file.h"
#include "ostrane/admin/job_command.h"

namespace ostrane::admin {

struct SpawnedChild {
  pid_t pid = -1;
  common::FileDescriptor pidfd;        // invalid when the kernel gave none
  common::FileDescriptor stdout_pipe;  // read end, non-blocking
  common::FileDescriptor stderr_pipe;  // read end, non-blocking
};

// How a child ended: its exit status, or -1 when a signal ended it.
struct ChildExit {
  bool exited_normally = false;
  int exit_code = -1;
};

// Starts `command`. Error: the operating system's text (e.g. "No such file
// or directory"), for the caller to put in its own context.
common::Result<SpawnedChild> spawn_child(const JobCommand& command);

// Waits until `child` has ended and reaps it. Error when the wait fails.
// Takes the pidfd out of `child`.
asio::awaitable<common::Result<ChildExit>> wait_for_exit(SpawnedChild& child);

}  // namespace ostrane::admin
