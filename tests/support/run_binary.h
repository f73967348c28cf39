// Runs the built server binary as a child process for integration tests:
// chosen arguments, environment additions and removals, captured standard
// output and error, exit status, and a time limit after which it is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <stdlib.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/time_scale.h"

namespace ostrane::testing {

struct RunOptions {
  std::vector<std::string> args;
  // Variables to set; a nullopt value removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  // Kill the child once its standard output holds this many lines (the
  // banner of a server that would go on serving).
  size_t stop_after_stdout_lines = 0;
  std::chrono::milliseconds time_limit{10'000};  // scaled
  // Standard output is a pipe, already full, that nobody reads: every write
  // to it blocks. `out` stays empty.
  bool stdout_stalled = false;
};

struct RunResult {
  int exit_status = -1;  // -1 when killed by the test
  bool killed = false;
  std::string out;
  std::string err;
};

inline size_t count_lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

inline RunResult run_binary(const std::string& path, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};

  // The environment: the test's own, minus the variables that change the
  // server's behaviour, plus the requested ones.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const char* name : {"OSTRANE_LOG", "NO_COLOR", "TILE_SERVER_URL", "BIND_ADDRESS", "GRAPH_FILE"}) env.erase(name);
  // Every path the server writes lies in a directory of this run, removed
  // afterwards; the vehicle ingest is off and gpsd is not looked for.
  char dir_template[] = "/tmp/ostrane-run-XXXXXX";
  const std::string run_dir = ::mkdtemp(dir_template) != nullptr ? dir_template : "/tmp";
  env["TILE_CACHE_DIR"] = run_dir + "/tiles";
  env["ADMIN_DATA_DIR"] = run_dir + "/admin";
  env["TELEMETRY_DIR"] = run_dir + "/telemetry";
  env["OSTRANE_STATE_DIR"] = run_dir + "/state";
  env["ESP32_UDP_ENABLED"] = "false";
  env["GPSD_HOST"] = "127.0.0.1:1";
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  if (options.stdout_stalled) {
    // Filled through a non-blocking write, then blocking again for the child.
    const int flags = fcntl(out_pipe[1], F_GETFL);
    fcntl(out_pipe[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(out_pipe[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(out_pipe[1], F_SETFL, flags);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + ostrane_test::scaled(options.time_limit);
  bool out_open = !options.stdout_stalled;
  bool err_open = true;
  while (out_open || err_open) {
    if (options.stop_after_stdout_lines > 0 && count_lines(result.out) >= options.stop_after_stdout_lines) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  if (out_open || err_open) {
    // Still running (or stopped on purpose): end it.
    kill(pid, SIGKILL);
    result.killed = true;
  }
  waitpid(pid, &status, 0);
  if (!result.killed && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (run_dir != "/tmp") {
    std::error_code ec;
    std::filesystem::remove_all(run_dir, ec);
  }
  return result;
}

}  // namespace ostrane::testing
