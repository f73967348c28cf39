// What the flood benchmarks of bench/limits share: the real server as a
// child process (its standard output a pipe that is drained or left full,
// optionally pinned to some cores), raw HTTP/2 connections as a flooding
// client opens them, a client that pings every 50 ms beside the flood and
// counts what fails, and the run of named steps, each reported with the
// server's peak resident size during it and its size ten seconds after.
//
// Header-only; one FloodBench per program, made in main before any thread.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/process_stats.h"
#include "bench/support/spawned_server.h"
#include "proto/navigation.grpc.pb.h"
#include "tests/support/raw_http2.h"
#include "tests/support/temp_dir.h"

namespace ostrane_bench {

using namespace std::chrono_literals;
namespace h2 = ostrane_test::h2;

// The server's standard output: a pipe this program drains, or leaves full.
class OutputPipe {
 public:
  OutputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        if (stalled_.load()) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        if (::read(read_fd_, buffer, sizeof buffer) <= 0) return;
      }
    });
  }
  int write_fd() const { return write_fd_; }
  void stall(bool on) { stalled_.store(on); }
  void detach() { reader_.detach(); }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> stalled_{false};
  std::thread reader_;
};

class FloodServer {
 public:
  // `cpus`: the cores the server runs on; empty for any. Its log at INFO,
  // without colour, is written to `stdout_fd`.
  FloodServer(const std::string& dir, int stdout_fd, const std::vector<int>& cpus) : port_(free_loopback_port()) {
    for (const char* sub : {"admin", "telemetry", "tiles", "state"}) std::filesystem::create_directories(dir + "/" + sub);
    pid_ = spawn_server({.binary = OSTRANE_BINARY,
                         .dir = dir,
                         .port = port_,
                         .env = {{"OSTRANE_LOG", "info"}, {"NO_COLOR", "1"}},
                         .stdout_fd = stdout_fd,
                         .cpus = cpus,
                         .edge_only = false});
  }
  ~FloodServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  double rss_mb() const { return status_kib(pid_, "VmRSS") / 1024.0; }
  double peak_mb() const { return status_kib(pid_, "VmHWM") / 1024.0; }
  // Starts a new peak: the kernel's high-water mark is set to the current size.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }
  size_t descriptors() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// How many of `held` the server has closed so far.
inline size_t closed_by_server(std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>>& held) {
  size_t closed = 0;
  for (auto& c : held) {
    c->read_available(0ms);
    c->clear_frames();
    closed += !c->open();
  }
  return closed;
}

// Waits until the server has taken every connection of `held`, as an open
// descriptor or by closing it, or until nothing has changed for 3 s.
// Returns the note: how many it holds, how many it closed.
inline std::string settle(const FloodServer& server, size_t before,
                   std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>>& held) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  auto last_change = std::chrono::steady_clock::now();
  size_t last = 0;
  for (;;) {
    const size_t taken = server.descriptors() - before + closed_by_server(held);
    const auto now = std::chrono::steady_clock::now();
    if (taken != last) last_change = now;
    last = taken;
    if (taken >= held.size() || now - last_change > 3s || now > end) break;
    std::this_thread::sleep_for(100ms);
  }
  const size_t closed = closed_by_server(held);
  return std::to_string(held.size() - closed) + " held, " + std::to_string(closed) + " closed by the server";
}

// Opens a connection and acknowledges the server's settings, as a real
// client does (the server limits streams opened before that more tightly).
inline std::unique_ptr<ostrane_test::RawHttp2Connection> acknowledged_connection(int port) {
  auto c = std::make_unique<ostrane_test::RawHttp2Connection>(port);
  if (!c->connected()) return c;
  c->read_until([&] { return c->find_type(h2::settings) != nullptr; }, 2000ms);
  c->acknowledge_settings();
  c->clear_frames();
  return c;
}

// A channel with a connection of its own (its own subchannel, so no
// back-off of an earlier failed attempt applies).
inline std::shared_ptr<grpc::Channel> own_channel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// A call's status as the reports print it: "code message".
inline std::string status_text(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " " + status.error_message();
}

// Pings counted: how many were sent and failed, the slowest, and the first
// failure's status.
struct PingTally {
  uint64_t sent = 0;
  uint64_t failed = 0;
  int64_t slowest_ms = 0;
  std::string first_error;

  void count(const grpc::Status& status, int64_t ms) {
    ++sent;
    slowest_ms = std::max(slowest_ms, ms);
    if (!status.ok()) {
      ++failed;
      if (first_error.empty()) first_error = status_text(status);
    }
  }
};

// One Ping of `message` on `stub` that ends `deadline` after it starts at
// the latest; its status and how long it took.
struct TimedPing {
  grpc::Status status;
  int64_t ms;
};
inline TimedPing timed_ping(::navigation::PingService::Stub& stub, const std::string& message,
                            std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  ::navigation::PingRequest request;
  request.set_message(message);
  ::navigation::PingResponse reply;
  const auto start = std::chrono::steady_clock::now();
  grpc::Status status = stub.Ping(&context, request, &reply);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {std::move(status), took.count()};
}

// Another client, on its own connection opened before the floods, that
// pings every 50 ms; counts the Pings that fail.
class Pinger {
 public:
  explicit Pinger(int port) : stub_(::navigation::PingService::NewStub(own_channel(port))) {
    ping();  // connects
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto next = std::chrono::steady_clock::now() + 50ms;
        ping();
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Pinger() {
    stop_.store(true);
    thread_.join();
  }
  struct Taken {
    uint64_t failed;
    std::string text;  // "Pings: <failed> of <sent> failed (...), slowest <ms> ms"
  };
  // The Pings since the last take.
  Taken take() {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    out << "Pings: " << tally_.failed << " of " << tally_.sent << " failed";
    if (tally_.failed > 0) out << " (first: " << tally_.first_error << ")";
    out << ", slowest " << tally_.slowest_ms << " ms";
    Taken taken{tally_.failed, out.str()};
    tally_ = {};
    return taken;
  }

 private:
  void ping() {
    const TimedPing ping = timed_ping(*stub_, "ping", 5s);
    std::lock_guard lock(mu_);
    tally_.count(ping.status, ping.ms);
  }

  std::unique_ptr<::navigation::PingService::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  PingTally tally_;  // guarded by mu_
  std::thread thread_;
};

inline std::vector<int> parse_cpus(const std::string& list) {
  std::vector<int> cpus;
  std::istringstream in(list);
  std::string cpu;
  while (std::getline(in, cpu, ',')) cpus.push_back(std::stoi(cpu));
  return cpus;
}

// One flood of connections that each hold `calls` open calls with
// `metadata_bytes` of metadata (as grpc counts them: name, value and 32
// bytes a field, pseudo-headers included) and a header block of
// `block_bytes` in progress.
struct HeldCalls {
  int calls;
  size_t metadata_bytes;
  size_t block_bytes;
};

inline std::string many_connections(const FloodServer& server, int count, const HeldCalls& held_calls) {
  const std::string path = "/navigation.PingService/Ping";
  const std::string request = ostrane_test::grpc_request_block(path);
  std::string metadata;
  size_t counted = 6 * 32 + 7 + 4 + 7 + 4 + 5 + path.size() + 10 + 9 + 12 + 16 + 2 + 8;  // the request's own
  for (int i = 10; counted + 8 + 32 < held_calls.metadata_bytes; ++i) {
    const size_t value = std::min<size_t>(1000, held_calls.metadata_bytes - counted - 8 - 32);
    metadata += ostrane_test::hpack_literal("x-pad-" + std::to_string(i), std::string(value, 'm'));
    counted += 8 + value + 32;
  }
  // A value declared a gigabyte long, of which the rest of the block arrives.
  std::string endless_start(1, '\0');
  ostrane_test::hpack_integer(endless_start, 0, 7, 5);
  endless_start += "x-pad";
  ostrane_test::hpack_integer(endless_start, 0, 7, size_t{1} << 30);

  const size_t before = server.descriptors();
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> held;
  for (int n = 0; n < count; ++n) {
    auto c = acknowledged_connection(server.port());
    std::string calls;
    uint32_t id = 1;
    for (int i = 0; i < held_calls.calls; ++i, id += 2) {
      calls += ostrane_test::RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, id, request + metadata);
    }
    const std::string first = request + endless_start;
    calls += ostrane_test::RawHttp2Connection::frame_bytes(h2::headers, 0, id, first);
    for (size_t sent = first.size(); sent < held_calls.block_bytes;) {
      const size_t part = std::min<size_t>(16'000, held_calls.block_bytes - sent);
      calls += ostrane_test::RawHttp2Connection::frame_bytes(h2::continuation, 0, id, std::string(part, 'v'));
      sent += part;
    }
    c->send_bytes(calls);
    c->clear_frames();
    held.push_back(std::move(c));
  }
  std::string note = settle(server, before, held);
  std::this_thread::sleep_for(10s);
  note += "; after 10 s " + std::to_string(held.size() - closed_by_server(held)) + " held";
  held.clear();
  return note + ", then closed";
}

struct Step {
  const char* name;
  std::function<std::string()> run;  // returns a note for the report
};

// The server and the pinger of one program, and its report: `idle`, then
// a line per step. Arguments: [--server-cpus=LIST] [step name prefix ...].
class FloodBench {
 public:
  FloodBench(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.rfind("--server-cpus=", 0) == 0) {
        server_cpus_ = parse_cpus(arg.substr(14));
      } else {
        only_.push_back(arg);
      }
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    server_ = std::make_unique<FloodServer>(dir_.path(), out_.write_fd(), server_cpus_);
  }
  ~FloodBench() {
    pinger_.reset();
    server_.reset();
    out_.detach();
  }
  FloodServer& server() { return *server_; }
  OutputPipe& output() { return out_; }
  int port() const { return server_->port(); }
  // A step missed a target of its own (the note says which).
  void missed() { missed_ = true; }

  // Runs the chosen steps; the exit status: 0 within the targets.
  int run(const std::vector<Step>& steps) {
    if (!wait_for_port(server_->port(), 30s)) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(3s);
    const double idle = server_->rss_mb();
    std::printf("idle %.1f MB\n", idle);
    std::printf("%-28s %9s %9s %9s  %s\n", "step", "peak MB", "after MB", "+idle MB", "note");
    pinger_ = std::make_unique<Pinger>(server_->port());
    bool within = true;
    for (const Step& step : steps) {
      const auto chosen = [&](const std::string& prefix) { return std::string(step.name).rfind(prefix, 0) == 0; };
      if (!only_.empty() && std::none_of(only_.begin(), only_.end(), chosen)) continue;
      pinger_->take();
      server_->reset_peak();
      const std::string note = step.run();
      const double peak = server_->peak_mb();
      std::this_thread::sleep_for(10s);
      const double after = server_->rss_mb();
      const Pinger::Taken pings = pinger_->take();
      within = within && peak <= 256 && after <= idle + 64 && pings.failed == 0;
      std::printf("%-28s %9.1f %9.1f %+9.1f  %s; %s\n", step.name, peak, after, after - idle, note.c_str(),
                  pings.text.c_str());
      std::fflush(stdout);
    }
    within = within && !missed_;
    std::printf("%s\n", within ? "within the targets" : "OVER a target");
    return within ? 0 : 3;
  }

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
