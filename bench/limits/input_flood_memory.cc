// Resident memory of the real server, idle and through floods a careless
// or hostile client could send within the request and transport limits,
// all against one server process:
//   log flood: 200 LoadGraphFile calls with 3.9 MB paths, then 20,000 with
//     4,000-byte paths (each logs its path twice, at INFO and ERROR);
//   tag flood: 10 StartSession calls with 330,000 tags, then 10 sessions
//     started and stopped with the most tags of the longest length allowed;
//   20,000 streams opened on one raw HTTP/2 connection (HEADERS without
//     END_STREAM, the server's settings never acknowledged);
//   a CONTINUATION flood: one header block continued with up to 100 MB;
//   40 Pings of 4 MB, then 10,000 of 4 KiB (the limit), with the server's
//     standard output a full pipe nobody reads;
//   1,000 maximal route plans sent (128-byte session id, the most
//     waypoints allowed with 256-byte labels, 4 KiB profile): as many are
//     stored as the stored-plan limit allows, the rest refused; then
//     cleared;
//   5,000 idle connections (HTTP/2 preface and settings, then nothing)
//     held until the server has accepted or closed them, then closed;
//   a rapid reset: HEADERS then RST_STREAM(CANCEL), stream after stream,
//     as fast as 3 connections can send them, 15 s on Ping and 15 s on a
//     method no service has (a connection the server closes is opened
//     again at once);
//   300 connections, each with 99 open calls with 15 KiB of metadata each
//     and one 48 KB header block in progress, held for 10 s, then closed;
//   the same at the server's limits: 300 connections, each with one call
//     fewer open than allowed, every header list and the header block in
//     progress at its limit.
// For each step: the peak resident size during it and the resident size
// ten seconds after it, beside idle, and the Pings that failed of another
// client pinging every 50 ms on its own connection, opened before the
// floods. Targets: peak at most 256 MB, after at most idle + 64 MB, no
// failed Ping. Run by hand: build/bench/limits/input_flood_memory
// [--server-cpus=0,1] [step name prefix ...]; with --server-cpus only the
// server is pinned, so the flooding clients do not take its cores
// (taskset -c 2-7 build/bench/limits/input_flood_memory --server-cpus=0,1).
#include <fcntl.h>
#include <sched.h>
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
#include "ostrane/base/request_limits.h"
#include "ostrane/dispatch/transport_limits.h"
#include "bench/support/spawned_server.h"
#include "proto/navigation.grpc.pb.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/raw_http2.h"

namespace {

using namespace std::chrono_literals;
namespace h2 = ostrane_test::h2;

constexpr auto settle_time = 10s;

void deadline(grpc::ClientContext& context) { context.set_deadline(std::chrono::system_clock::now() + 60s); }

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

class Server {
 public:
  // `cpus`: the cores the server runs on; empty for any.
  Server(const std::string& dir, int stdout_fd, const std::vector<int>& cpus)
      : dir_(dir), port_(ostrane_bench::free_loopback_port()) {
    const std::string bind = "127.0.0.1:" + std::to_string(port_);
    for (const char* sub : {"admin", "telemetry", "tiles", "state"}) std::filesystem::create_directories(dir + "/" + sub);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
      }
      ::dup2(stdout_fd, 1);
      ::setenv("OSTRANE_LOG", "info", 1);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("ADMIN_DATA_DIR", (dir + "/admin").c_str(), 1);
      ::setenv("TELEMETRY_DIR", (dir + "/telemetry").c_str(), 1);
      ::setenv("TILE_CACHE_DIR", (dir + "/tiles").c_str(), 1);
      ::setenv("OSTRANE_STATE_DIR", (dir + "/state").c_str(), 1);
      ::setenv("ESP32_UDP_ENABLED", "false", 1);
      ::setenv("USE_GPSD", "false", 1);
      ::setenv("GPSD_HOST", "127.0.0.1:1", 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(OSTRANE_BINARY, OSTRANE_BINARY, "--bind-address", bind.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  double rss_mb() const { return ostrane_bench::status_kib(pid_, "VmRSS") / 1024.0; }
  double peak_mb() const { return ostrane_bench::status_kib(pid_, "VmHWM") / 1024.0; }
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
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

struct Step {
  const char* name;
  std::function<std::string()> run;  // returns a note for the report
};

std::string open_streams(int port) {
  ostrane_test::RawHttp2Connection c(port);
  const std::string block = ostrane_test::grpc_request_block("/navigation.PingService/Ping");
  uint32_t sent = 0;
  for (; sent < 20'000 && c.send_frame(h2::headers, h2::end_headers, 1 + 2 * sent, block); ++sent) {
  }
  c.read_available(2000ms);
  size_t refused = 0;
  for (const auto& f : c.frames()) refused += f.type == h2::rst_stream;
  return std::to_string(sent) + " sent, " + std::to_string(refused) + " reset" + (c.open() ? "" : ", closed");
}

std::string continuation_flood(int port) {
  ostrane_test::RawHttp2Connection c(port);
  c.send_frame(h2::headers, 0, 1, ostrane_test::grpc_request_block("/navigation.PingService/Ping"));
  const std::string pad = ostrane_test::hpack_literal("x-pad", std::string(1000, 'p'));
  std::string payload;
  while (payload.size() + pad.size() <= 16'384) payload += pad;
  size_t sent = 0;
  while (sent < 100'000'000 && c.send_frame(h2::continuation, 0, 1, payload)) sent += payload.size();
  c.read_available(1000ms);
  return std::to_string(sent / 1000) + " kB sent" + (c.open() ? ", still open" : ", closed");
}

std::string stalled_pings(int port, OutputPipe& out) {
  out.stall(true);
  auto ping = ::navigation::PingService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                                     grpc::InsecureChannelCredentials()));
  int refused = 0;
  int answered = 0;
  auto call = [&](size_t bytes) {
    grpc::ClientContext context;
    deadline(context);
    ::navigation::PingRequest request;
    request.set_message(std::string(bytes, 'm'));
    ::navigation::PingResponse reply;
    (ping->Ping(&context, request, &reply).ok() ? answered : refused) += 1;
  };
  for (int i = 0; i < 40; ++i) call(4'000'000);
  for (int i = 0; i < 10'000; ++i) call(4096);
  out.stall(false);
  return std::to_string(answered) + " answered, " + std::to_string(refused) + " refused";
}

std::string maximal_plans(int port) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  auto sessions = ::routing::NavigationSessionService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  int stored = 0;
  auto waypoint = [](::routing::RouteWaypoint* w, int i) {
    w->set_latitude(47 + i * 1e-4);
    w->set_longitude(8);
    w->set_label(std::string(256, static_cast<char>('a' + i % 26)));
  };
  for (int i = 0; i < 1000; ++i) {
    std::string id = std::to_string(i);
    id.resize(128, 's');
    grpc::ClientContext context;
    deadline(context);
    ::routing::SetRoutePlanRequest request;
    auto* plan = request.mutable_plan();
    plan->set_session_id(id);
    waypoint(plan->mutable_start(), 0);
    waypoint(plan->mutable_end(), 1);
    for (size_t w = 0; w < ostrane::limits::max_plan_waypoints; ++w) waypoint(plan->add_waypoints(), static_cast<int>(w));
    plan->set_profile(std::string(4096, 'p'));
    ::routing::SetRoutePlanResponse reply;
    stored += sessions->SetRoutePlan(&context, request, &reply).ok() && reply.success();
  }
  for (int i = 0; i < 1000; ++i) {
    std::string id = std::to_string(i);
    id.resize(128, 's');
    grpc::ClientContext context;
    deadline(context);
    ::routing::ClearRoutePlanRequest request;
    request.set_session_id(id);
    ::routing::ClearRoutePlanResponse reply;
    (void)sessions->ClearRoutePlan(&context, request, &reply);
  }
  return std::to_string(stored) + " stored, then cleared";
}

// How many of `held` the server has closed so far.
size_t closed_by_server(std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>>& held) {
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
std::string settle(const Server& server, size_t before,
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

std::string idle_connections(const Server& server) {
  const size_t before = server.descriptors();
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> held;
  for (int i = 0; i < 5000; ++i) held.push_back(std::make_unique<ostrane_test::RawHttp2Connection>(server.port()));
  const std::string note = settle(server, before, held);
  held.clear();
  return note + ", then closed";
}

// Opens a connection and acknowledges the server's settings, as a real
// client does (the server limits streams opened before that more tightly).
std::unique_ptr<ostrane_test::RawHttp2Connection> acknowledged_connection(int port) {
  auto c = std::make_unique<ostrane_test::RawHttp2Connection>(port);
  if (!c->connected()) return c;
  c->read_until([&] { return c->find_type(h2::settings) != nullptr; }, 2000ms);
  c->acknowledge_settings();
  c->clear_frames();
  return c;
}

std::string rapid_reset(int port, const std::string& path, std::chrono::seconds duration) {
  constexpr int connections = 3;
  constexpr int pairs_per_send = 100;
  const std::string block = ostrane_test::grpc_request_block(path);
  const std::string cancel{0, 0, 0, static_cast<char>(h2::cancel)};
  std::atomic<uint64_t> resets{0};
  std::atomic<uint64_t> opened{0};
  const auto end = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        auto c = acknowledged_connection(port);
        if (!c->open()) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        opened.fetch_add(1);
        for (uint32_t id = 1; c->open() && std::chrono::steady_clock::now() < end && id < (1u << 30);) {
          std::string batch;
          for (int i = 0; i < pairs_per_send; ++i, id += 2) {
            batch += ostrane_test::RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, id, block);
            batch += ostrane_test::RawHttp2Connection::frame_bytes(h2::rst_stream, 0, id, cancel);
          }
          if (c->send_bytes(batch)) resets.fetch_add(pairs_per_send);
          c->clear_frames();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return std::to_string(resets.load()) + " resets written on " + std::to_string(opened.load()) + " connections";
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

std::string many_connections(const Server& server, int count, const HeldCalls& held_calls) {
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

// Another client, on its own connection opened before the floods, that
// pings every 50 ms; counts the Pings that fail.
class Pinger {
 public:
  explicit Pinger(int port) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub_ = ::navigation::PingService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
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
    out << "Pings: " << failed_ << " of " << sent_ << " failed";
    if (failed_ > 0) out << " (first: " << first_error_ << ")";
    out << ", slowest " << slowest_ms_ << " ms";
    Taken taken{failed_, out.str()};
    sent_ = failed_ = 0;
    slowest_ms_ = 0;
    first_error_.clear();
    return taken;
  }

 private:
  void ping() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    ::navigation::PingRequest request;
    request.set_message("ping");
    ::navigation::PingResponse reply;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = stub_->Ping(&context, request, &reply);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::lock_guard lock(mu_);
    ++sent_;
    slowest_ms_ = std::max<int64_t>(slowest_ms_, ms.count());
    if (!status.ok()) {
      ++failed_;
      if (first_error_.empty()) first_error_ = std::to_string(status.error_code()) + " " + status.error_message();
    }
  }

  std::unique_ptr<::navigation::PingService::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  uint64_t sent_ = 0;         // guarded by mu_
  uint64_t failed_ = 0;       // guarded by mu_
  int64_t slowest_ms_ = 0;    // guarded by mu_
  std::string first_error_;  // guarded by mu_
  std::thread thread_;
};

std::vector<int> parse_cpus(const std::string& list) {
  std::vector<int> cpus;
  std::istringstream in(list);
  std::string cpu;
  while (std::getline(in, cpu, ',')) cpus.push_back(std::stoi(cpu));
  return cpus;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> server_cpus;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--server-cpus=", 0) == 0) {
      server_cpus = parse_cpus(arg.substr(14));
    } else {
      only.push_back(arg);
    }
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  char dir_template[] = "/tmp/ostrane-flood-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  OutputPipe out;
  Server server(dir, out.write_fd(), server_cpus);
  if (!ostrane_bench::wait_for_port(server.port(), 30s)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);
  const double idle = server.rss_mb();
  std::printf("idle %.1f MB\n", idle);
  std::printf("%-28s %9s %9s %9s  %s\n", "step", "peak MB", "after MB", "+idle MB", "note");
  Pinger pinger(server.port());

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials());
  auto routing = ::routing::RoutingService::NewStub(channel);
  auto telemetry = ::navigation::TelemetryLogService::NewStub(channel);
  const Step steps[] = {
      {"log flood",
       [&] {
         auto load = [&](const std::string& path) {
           grpc::ClientContext context;
           deadline(context);
           ::routing::LoadGraphFileRequest request;
           request.set_graph_file_path(path);
           ::routing::LoadGraphFileResponse reply;
           (void)routing->LoadGraphFile(&context, request, &reply);
         };
         for (int i = 0; i < 200; ++i) load(std::string(3'900'000, 'p') + std::to_string(i));
         for (int i = 0; i < 20'000; ++i) load("/nonexistent/" + std::string(3'980, 'q') + std::to_string(i));
         return std::string();
       }},
      {"tag flood",
       [&] {
         for (int i = 0; i < 10; ++i) {
           grpc::ClientContext context;
           deadline(context);
           ::navigation::TlmStartSessionRequest request;
           for (int t = 0; t < 330'000; ++t) request.add_tags("tag");
           ::navigation::TlmStartSessionResponse reply;
           (void)telemetry->StartSession(&context, request, &reply);
         }
         for (int i = 0; i < 10; ++i) {
           grpc::ClientContext start_context;
           deadline(start_context);
           ::navigation::TlmStartSessionRequest request;
           request.set_label(std::string(256, 'l'));
           for (size_t t = 0; t < ostrane::limits::max_tags; ++t) {
             request.add_tags(std::string(ostrane::limits::max_tag_bytes, 't'));
           }
           ::navigation::TlmStartSessionResponse started;
           (void)telemetry->StartSession(&start_context, request, &started);
           grpc::ClientContext stop_context;
           deadline(stop_context);
           ::navigation::TlmStopSessionResponse stopped;
           (void)telemetry->StopSession(&stop_context, {}, &stopped);
         }
         return std::string();
       }},
      {"20,000 open streams", [&] { return open_streams(server.port()); }},
      {"100 MB CONTINUATION flood", [&] { return continuation_flood(server.port()); }},
      {"Pings, stdout stalled", [&] { return stalled_pings(server.port(), out); }},
      {"1,000 maximal plans", [&] { return maximal_plans(server.port()); }},
      {"5,000 idle connections", [&] { return idle_connections(server); }},
      {"rapid reset, 3 connections",
       [&] {
         return "Ping: " + rapid_reset(server.port(), "/navigation.PingService/Ping", 15s) +
                "; unknown method: " + rapid_reset(server.port(), "/nowhere.NoService/Nothing", 15s);
       }},
      {"300 connections, 99 calls",
       [&] { return many_connections(server, 300, {99, 15 << 10, 48'000}); }},
      {"300 connections at limits",
       [&] {
         namespace dispatch = ostrane::dispatch;
         return many_connections(server, 300, {int(dispatch::max_open_calls) - 1, dispatch::max_metadata_bytes,
                                               dispatch::max_header_block_bytes});
       }},
  };
  bool within = true;
  for (const Step& step : steps) {
    const auto chosen = [&](const std::string& prefix) { return std::string(step.name).rfind(prefix, 0) == 0; };
    if (!only.empty() && std::none_of(only.begin(), only.end(), chosen)) continue;
    pinger.take();
    server.reset_peak();
    const std::string note = step.run();
    const double peak = server.peak_mb();
    std::this_thread::sleep_for(settle_time);
    const double after = server.rss_mb();
    const Pinger::Taken pings = pinger.take();
    within = within && peak <= 256 && after <= idle + 64 && pings.failed == 0;
    std::printf("%-28s %9.1f %9.1f %+9.1f  %s; %s\n", step.name, peak, after, after - idle, note.c_str(),
                pings.text.c_str());
    std::fflush(stdout);
  }
  std::printf("%s\n", within ? "within the targets" : "OVER a target");
  out.detach();
  std::filesystem::remove_all(dir);
  return 0;
}
