#include "ostrane/admin/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrane/admin/admin_errors.h"
#include "ostrane/runtime/blocking_pool.h"

extern char** environ;

namespace ostrane::admin {
namespace {

// Owns the spawn attributes and file actions for one posix_spawnp call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 on success, else an errno value.
  int prepare(int stdout_fd, int stderr_fd) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO)) return rc;
    // Descriptors are opened close-on-exec throughout the server; closing
    // the rest here also covers any that a library opened without it.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct Pipe {
  common::FileDescriptor read_end;
  common::FileDescriptor write_end;
};

common::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno);
  Pipe pipe{common::FileDescriptor(fds[0]), common::FileDescriptor(fds[1])};
  if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return os_error(errno);
  return pipe;
}

ChildExit decode_wait_status(int status) {
  if (WIFEXITED(status)) return ChildExit{true, WEXITSTATUS(status)};
  return ChildExit{false, -1};
}

// waitpid on `pid`, resumed after interruptions; -1 with errno on failure.
int wait_pid(pid_t pid, int* status) {
  int rc;
  do {
    rc = ::waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

common::Result<SpawnedChild> spawn_child(const JobCommand& command) {
  // An argument cannot carry a NUL byte through exec: it would reach the
  // program cut short, so the job fails rather than run on another value.
  if (command.program.find('\0') != std::string::npos) return os_error(EINVAL).context("NUL byte in the program");
  for (const std::string& arg : command.args) {
    if (arg.find('\0') != std::string::npos) return os_error(EINVAL).context("NUL byte in an argument");
  }
  auto out = make_pipe();
  if (!out.ok()) return std::move(out).error();
  auto err = make_pipe();
  if (!err.ok()) return std::move(err).error();

  SpawnSetup setup;
  if (int rc = setup.prepare(out->write_end.get(), err->write_end.get())) return os_error(rc);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnedChild child;
  if (int rc = ::posix_spawnp(&child.pid, command.program.c_str(), setup.actions(), setup.attr(), argv.data(),
                              environ)) {
    return os_error(rc);
  }
  // The pid cannot be reused before we reap it, so the pidfd names this
  // child. Without one the wait falls back to waitpid on the blocking pool.
  const long pidfd = ::syscall(SYS_pidfd_open, child.pid, 0);
  if (pidfd >= 0) child.pidfd = common::FileDescriptor(static_cast<int>(pidfd));
  child.stdout_pipe = std::move(out->read_end);
  child.stderr_pipe = std::move(err->read_end);
  return child;  // the write ends close here: only the child holds them now
}

asio::awaitable<common::Result<ChildExit>> wait_for_exit(SpawnedChild& child) {
  const pid_t pid = child.pid;
  bool ended = false;
  if (child.pidfd.valid()) {
    asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, child.pidfd.release());
    std::error_code ec;
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    ended = !ec;  // readable: the child has ended and waitpid returns at once
  }
  int status = 0;
  int rc;
  int wait_errno = 0;
  if (ended) {
    rc = wait_pid(pid, &status);
    wait_errno = errno;
  } else {
    struct Outcome {
      int rc;
      int status;
      int error_number;
    };
    std::optional<Outcome> waited;
    try {
      waited = co_await runtime::run_blocking([pid] {
        Outcome o{};
        o.rc = wait_pid(pid, &o.status);
        o.error_number = errno;
        return o;
      });
    } catch (const std::system_error& e) {  // no blocking thread could take the wait
      waited.reset();
      wait_errno = e.code().value();
    }
    if (!waited) co_return os_error(wait_errno);
    const Outcome outcome = *waited;
    rc = outcome.rc;
    status = outcome.status;
    wait_errno = outcome.error_number;
  }
  if (rc < 0) co_return os_error(wait_errno);
  co_return decode_wait_status(status);
}

}  // namespace ostrane::admin
