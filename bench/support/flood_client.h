// What the flood benchmarks of bench/limits share: the real server as a
// child process (its standard output a pipe that is drained or left full,
// optionally pinned to some cores), raw HTTP/2 connections as a flooding
// client opens them, and the run of named steps, each reported with the
// server's peak resident size during it, its size ten seconds after, and
// the Pings that failed of a client pinging beside (ping_clients.h).
//
// One FloodBench per program, made in main before any thread (the server
// is forked). Programs link the `flood_client` library.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ping_clients.h"
#include "tests/support/raw_http2.h"
#include "tests/support/temp_dir.h"

namespace ostrane_bench {

using namespace std::chrono_literals;
namespace h2 = ostrane_test::h2;
using RawConnections = std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>>;

// "0,1" as {0, 1}: the cores of a --server-cpus= argument.
std::vector<int> parse_cpus(const std::string& list);

// The server's standard output: a pipe this program drains or leaves full.
class OutputPipe {
 public:
  OutputPipe();
  int write_fd() const { return write_fd_; }
  void stall(bool on) { stalled_.store(on); }
  void detach() { reader_.detach(); }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> stalled_{false};
  std::thread reader_;
};

// The server: on `cpus` (empty for any), its log at INFO without colour
// written to `stdout_fd`.
class FloodServer {
 public:
  FloodServer(const std::string& dir, int stdout_fd, const std::vector<int>& cpus);
  ~FloodServer();
  int port() const { return port_; }
  double rss_mb() const;
  double peak_mb() const;
  void reset_peak() const;  // the kernel's high-water mark to the current size
  size_t descriptors() const;

 private:
  int port_;
  pid_t pid_ = -1;
};

// How many of `held` the server has closed so far.
size_t closed_by_server(RawConnections& held);
// Waits until the server has taken every connection of `held` (held open
// or closed), or nothing changed for 3 s: "<n> held, <m> closed by the server".
std::string settle(const FloodServer& server, size_t before, RawConnections& held);
// A connection with the server's settings acknowledged, as a real client's.
std::unique_ptr<ostrane_test::RawHttp2Connection> acknowledged_connection(int port);
// A flood of connections each holding `calls` open calls with
// `metadata_bytes` of metadata (as grpc counts them: name, value and 32
// bytes a field) and a header block of `block_bytes` in progress (none
// for 0).
struct HeldCalls {
  int calls;
  size_t metadata_bytes;
  size_t block_bytes;
};
std::string many_connections(const FloodServer& server, int count, const HeldCalls& held_calls);

struct Step {
  const char* name;
  std::function<std::string()> run;  // returns a note for the report
};

// One program's server, pinger and report (`idle`, then a line per step).
// Arguments: [--server-cpus=LIST] [step name prefix ...].
class FloodBench {
 public:
  FloodBench(int argc, char** argv);
  ~FloodBench();
  FloodServer& server() { return *server_; }
  OutputPipe& output() { return out_; }
  int port() const { return server_->port(); }
  void missed() { missed_ = true; }  // a step missed a target of its own
  // Runs the chosen steps; the exit status: 0 within the targets.
  int run(const std::vector<Step>& steps);

 private:
  std::vector<int> server_cpus_;
  std::vector<std::string> only_;
  ostrane_test::TempDir dir_{"ostrane-flood"};  // removed once the server is gone
  OutputPipe out_;
  std::unique_ptr<FloodServer> server_;
  std::unique_ptr<Pinger> pinger_;
  bool missed_ = false;
};

}  // namespace ostrane_bench
