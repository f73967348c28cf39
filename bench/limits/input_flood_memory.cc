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
//     held until the server has accepted them, then closed.
// For each step: the peak resident size during it and the resident size
// ten seconds after it, beside idle. Targets: peak at most 256 MB, after at
// most idle + 64 MB. Run by hand: build/bench/limits/input_flood_memory
// (pinned: taskset -c 0,1 build/bench/limits/input_flood_memory).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/process_stats.h"
#include "ostrane/base/request_limits.h"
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
  Server(const std::string& dir, int stdout_fd) : dir_(dir), port_(ostrane_bench::free_loopback_port()) {
    const std::string bind = "127.0.0.1:" + std::to_string(port_);
    for (const char* sub : {"admin", "telemetry", "tiles", "state"}) std::filesystem::create_directories(dir + "/" + sub);
    pid_ = ::fork();
    if (pid_ == 0) {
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

std::string idle_connections(const Server& server) {
  const size_t before = server.descriptors();
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> held;
  for (int i = 0; i < 5000; ++i) held.push_back(std::make_unique<ostrane_test::RawHttp2Connection>(server.port()));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (server.descriptors() < before + 5000 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
  const size_t accepted = server.descriptors() - before;
  held.clear();
  return std::to_string(accepted) + " accepted, then closed";
}

}  // namespace

int main() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  char dir_template[] = "/tmp/ostrane-flood-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  OutputPipe out;
  Server server(dir, out.write_fd());
  if (!ostrane_bench::wait_for_port(server.port(), 30s)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);
  const double idle = server.rss_mb();
  std::printf("idle %.1f MB\n", idle);
  std::printf("%-28s %9s %9s %9s  %s\n", "step", "peak MB", "after MB", "+idle MB", "note");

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
  };
  bool within = true;
  for (const Step& step : steps) {
    server.reset_peak();
    const std::string note = step.run();
    const double peak = server.peak_mb();
    std::this_thread::sleep_for(settle_time);
    const double after = server.rss_mb();
    within = within && peak <= 256 && after <= idle + 64;
    std::printf("%-28s %9.1f %9.1f %+9.1f  %s\n", step.name, peak, after, after - idle, note.c_str());
    std::fflush(stdout);
  }
  std::printf("%s\n", within ? "within the targets" : "OVER a target");
  out.detach();
  std::filesystem::remove_all(dir);
  return 0;
}
