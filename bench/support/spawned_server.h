// The real server binary as a benchmark's child process: a free loopback
// port, a temporary directory for every path the server writes, and the
// process started with its output sent to /dev/null (or its standard output
// to a descriptor given), optionally pinned to some cores.
//
// Header-only plain functions; call them before the benchmark starts
// threads of its own (spawn_server forks).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/grpc_client_errno.h"

namespace ostrane_bench {

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() { return ostrane_test::free_port(); }

struct ServerLaunch {
  std::string binary;
  std::string dir;  // state, telemetry, admin and tile directories go below it
  int port = 0;     // bound on 127.0.0.1
  std::vector<std::string> args{};                         // after --bind-address
  std::vector<std::pair<std::string, std::string>> env{};  // set after the defaults
  int stdout_fd = -1;       // the server's standard output; -1 for /dev/null
  std::vector<int> cpus{};  // the cores the server runs on; empty for any
  bool edge_only = true;    // sets OSTRANE_EDGE_ONLY=true; false leaves it as inherited
};

// Starts the server; returns its pid. Defaults: no vehicle ingest, no gpsd
// (USE_GPSD=false, GPSD_HOST on a closed port), no start-up graph. The child
// ends with status 126 when it cannot be pinned to `cpus`.
inline pid_t spawn_server(const ServerLaunch& launch) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!launch.cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : launch.cpus) CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
  }
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(launch.stdout_fd >= 0 ? launch.stdout_fd : null, 1);
  ::dup2(null, 2);
  const char* dirs[][2] = {{"ADMIN_DATA_DIR", "admin"},
                           {"TELEMETRY_DIR", "telemetry"},
                           {"TILE_CACHE_DIR", "tiles"},
                           {"OSTRANE_STATE_DIR", "state"}};
  for (const auto& [name, sub] : dirs) ::setenv(name, (launch.dir + "/" + sub).c_str(), 1);
  ::setenv("ESP32_UDP_ENABLED", "false", 1);
  ::setenv("USE_GPSD", "false", 1);
  ::setenv("GPSD_HOST", "127.0.0.1:1", 1);
  if (launch.edge_only) ::setenv("OSTRANE_EDGE_ONLY", "true", 1);
  for (const auto& [name, value] : launch.env) ::setenv(name.c_str(), value.c_str(), 1);
  const std::string bind = "127.0.0.1:" + std::to_string(launch.port);
  std::vector<std::string> argv_text{launch.binary, "--bind-address", bind};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(launch.binary.c_str(), argv.data());
  ::_exit(127);
}

// True once a TCP connect to 127.0.0.1:`port` succeeds; tries every
// `pause` until `limit` has passed.
inline bool wait_for_port(int port, std::chrono::steady_clock::duration limit,
                          std::chrono::microseconds pause = std::chrono::microseconds(500)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace ostrane_bench
