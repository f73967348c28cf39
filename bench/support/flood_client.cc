/*
 * Measures how a spawned server's memory and responsiveness hold up while steps flood it. The
 * FloodBench constructor raises the descriptor limit and starts the server with its standard
 * output on the pipe; run() then waits for the port, takes an idle baseline and goes through the
 * chosen steps with a Pinger beside them. A flood such as many_connections notes the server's
 * descriptor count first, opens its connections, and lets settle() compare the growth with the
 * connections held. Readings come from /proc by pid, so they need the server process to be alive.
 */
#include "bench/support/flood_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench/support/process_stats.h"
#include "bench/support/spawned_server.h"

namespace ostrane_bench {

OutputPipe::OutputPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  reader_ = std::thread([this] {
    char buffer[65536];
    for (;;) {
      // While stalled the thread stops reading, so the pipe fills up and the server's writes to it
      // block. A read already waiting when stall(true) comes still takes one more chunk.
      if (stalled_.load()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (::read(read_fd_, buffer, sizeof buffer) <= 0) return;
    }
  });
}

FloodServer::FloodServer(const std::string& dir, int stdout_fd, const std::vector<int>& cpus)
    : port_(free_loopback_port()) {
  for (const char* sub : {"admin", "telemetry", "tiles", "state"}) std::filesystem::create_directories(dir + "/" + sub);
  pid_ = spawn_server({.binary = OSTRANE_BINARY,
                       .dir = dir,
                       .port = port_,
                       .env = {{"OSTRANE_LOG", "info"}, {"NO_COLOR", "1"}},
                       .stdout_fd = stdout_fd,
                       .cpus = cpus,
                       .edge_only = false});
}

FloodServer::~FloodServer() {
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

double FloodServer::rss_mb() const { return status_kib(pid_, "VmRSS") / 1024.0; }
// VmHWM only grows until it is reset, so reset_peak() has to come before the work being measured.
double FloodServer::peak_mb() const { return status_kib(pid_, "VmHWM") / 1024.0; }
void FloodServer::reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

size_t FloodServer::descriptors() const {
  size_t n = 0;
  std::error_code ec;
  // The error_code overloads keep a vanished process from throwing; a directory that can't be
  // opened counts as 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t closed_by_server(RawConnections& held) {
  size_t closed = 0;
  for (auto& c : held) {
    // A zero wait takes in only what has already arrived, which is how a close by the server comes
    // to be noticed; the frames are dropped so that they don't pile up here.
    c->read_available(0ms);
    c->clear_frames();
    closed += !c->open();
  }
  return closed;
}

std::string settle(const FloodServer& server, size_t before, RawConnections& held) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  auto last_change = std::chrono::steady_clock::now();
  size_t last = 0;
  for (;;) {
    // A connection the server closed no longer holds a descriptor there, so it is added back: 70
    // new descriptors and 30 closed make 100 taken.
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

std::unique_ptr<ostrane_test::RawHttp2Connection> acknowledged_connection(int port) {
  auto c = std::make_unique<ostrane_test::RawHttp2Connection>(port);
  if (!c->connected()) return c;
  c->read_until([&] { return c->find_type(h2::settings) != nullptr; }, 2000ms);
  c->acknowledge_settings();
  c->clear_frames();
  return c;
}

std::string many_connections(const FloodServer& server, int count, const HeldCalls& held_calls) {
  const std::string path = "/navigation.PingService/Ping";
  const std::string request = ostrane_test::grpc_request_block(path);
  std::string metadata;
  size_t counted = 6 * 32 + 7 + 4 + 7 + 4 + 5 + path.size() + 10 + 9 + 12 + 16 + 2 + 8;  // the request's own
  // Pads up to metadata_bytes exactly when room remains. For 8192 the count starts at 304, seven
  // fields of 1000 bytes add 1040 each to reach 7584, and an eighth of 568 ends at 8192. Starting
  // at 10 keeps the names at the 8 bytes counted, up to x-pad-99.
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
  RawConnections held;
  for (int n = 0; n < count; ++n) {
    auto c = acknowledged_connection(server.port());
    std::string calls;
    uint32_t id = 1;
    // Streams opened by a client have odd ids; after the loop, id is the next free one and serves
    // the unfinished block.
    for (int i = 0; i < held_calls.calls; ++i, id += 2) {
      calls += ostrane_test::RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, id, request + metadata);
    }
    const std::string first = request + endless_start;
    // Without end_headers the block stays open, and HTTP/2 allows nothing but its continuations to
    // follow on the connection, so it must come after the complete calls.
    if (held_calls.block_bytes > 0) calls += ostrane_test::RawHttp2Connection::frame_bytes(h2::headers, 0, id, first);
    for (size_t sent = first.size(); sent < held_calls.block_bytes;) {
      // Parts of 16,000 bytes stay below HTTP/2's default frame limit of 16,384.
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
  // Closing the connections before returning means that run()'s later reading shows what memory
  // the server keeps once the flood is gone.
  held.clear();
  return note + ", then closed";
}

// An empty list gives no cores, which leaves the server unpinned; an item that isn't a number
// makes std::stoi throw.
std::vector<int> parse_cpus(const std::string& list) {
  std::vector<int> cpus;
  std::istringstream in(list);
  std::string cpu;
  while (std::getline(in, cpu, ',')) cpus.push_back(std::stoi(cpu));
  return cpus;
}

FloodBench::FloodBench(int argc, char** argv) {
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
  // Every held connection costs a descriptor at both ends. The limit is raised before the server
  // is spawned because a child process inherits it.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  server_ = std::make_unique<FloodServer>(dir_.path(), out_.write_fd(), server_cpus_);
}

FloodBench::~FloodBench() {
  // The pinger goes first, while its server still runs. The reader is detached because this
  // process keeps the write end open, so its read sees no end of file, and destroying a joinable
  // thread would terminate the program.
  pinger_.reset();
  server_.reset();
  out_.detach();
}

int FloodBench::run(const std::vector<Step>& steps) {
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
    // With no prefixes given every step runs; otherwise one matching prefix is enough.
    if (!only_.empty() && std::none_of(only_.begin(), only_.end(), chosen)) continue;
    pinger_->take();
    server_->reset_peak();
    const std::string note = step.run();
    const double peak = server_->peak_mb();
    std::this_thread::sleep_for(10s);
    const double after = server_->rss_mb();
    const Pinger::Taken pings = pinger_->take();
    // One miss decides the final status, yet later steps still run. With 40 MB idle, a step may
    // leave at most 104 MB behind.
    within = within && peak <= 256 && after <= idle + 64 && pings.failed == 0;
    std::printf("%-28s %9.1f %9.1f %+9.1f  %s; %s\n", step.name, peak, after, after - idle, note.c_str(),
                pings.text.c_str());
    std::fflush(stdout);
  }
  // Read after the loop, since steps report their own misses through missed() while they run.
  within = within && !missed_;
  std::printf("%s\n", within ? "within the targets" : "OVER a target");
  return within ? 0 : 3;
}

}  // namespace ostrane_bench
