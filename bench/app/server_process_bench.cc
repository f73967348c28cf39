// The real server binary as the car runs it, in two parts:
//
// 1. Start to first route: the server is started with the Andorra graph
//    (every loop on, as in part 2) and a client calls
//    CalculateRouteByCoordinates across Andorra as soon as the port
//    accepts connections. Prints, per round and as min/median/max: time
//    from fork to the port accepting, to the first route's reply (target
//    0.2 s), and that call alone.
// 2. At rest with every loop on (head-unit frames at 15 and 4 Hz to two
//    loopback sockets, the 10 Hz recorder, the vehicle UDP ingest with no
//    datagrams, the gpsd reader retrying a closed port): after a settling
//    pause, the server's CPU over the period in percent of one core
//    (target at most 1 %), its wake-ups per second (context switches of
//    all its threads), its threads by name, and its resident memory.
//
// Run it pinned (`taskset -c 0,1 server_process_bench`) to see the car's
// two cores: the server inherits the CPU set, and its default worker count
// follows it.
//
// Usage: server_process_bench [idle seconds, default 60] [rounds, default 5] [--graph FILE]
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/process_stats.h"
#include "bench/support/spawned_server.h"
#include "proto/routing.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A UDP socket on 127.0.0.1 that nobody reads: the head unit's stand-in
// (datagrams sent to it are accepted, then dropped once its buffer fills).
int head_unit_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

int udp_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The car's configuration: every loop on. `ingest_host` keeps parallel
// runs of other benchmarks off this one's vehicle ports.
ostrane_bench::ServerLaunch car_launch(const std::string& dir, const std::string& graph, int fast_port,
                                       int route_port) {
  ostrane_bench::ServerLaunch launch;
  launch.binary = OSTRANE_BINARY;
  launch.dir = dir;
  launch.port = ostrane_bench::free_loopback_port();
  launch.args = {"--graph-file", graph};
  launch.env = {{"OSTRANE_EDGE_ONLY", "false"},
                {"ESP32_UDP_ENABLED", "true"},
                {"ESP32_UDP_BIND", "127.0.0.33:5555"},
                {"USE_GPSD", "true"},
                {"TAMRO_UDP_NAV_ENABLED", "1"},
                {"TAMRO_UDP_FAST_DEST", "127.0.0.1:" + std::to_string(fast_port)},
                {"TAMRO_UDP_ROUTE_DEST", "127.0.0.1:" + std::to_string(route_port)}};
  return launch;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---- 1. Start to first route ----

struct FirstRoute {
  double port_s = -1;   // fork to the port accepting
  double route_s = -1;  // fork to the route's reply
  double call_s = -1;   // the call alone
  bool ok = false;
};

FirstRoute first_route(const ostrane_bench::ServerLaunch& launch) {
  FirstRoute out;
  const auto t0 = Clock::now();
  const pid_t pid = ostrane_bench::spawn_server(launch);
  if (!ostrane_bench::wait_for_port(launch.port, std::chrono::seconds(30))) {
    stop(pid);
    return out;
  }
  out.port_s = ostrane_bench::seconds_since(t0);
  const auto c0 = Clock::now();
  auto stub = ::routing::RoutingService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(launch.port), grpc::InsecureChannelCredentials()));
  ::routing::CalculateRouteByCoordinatesRequest request;
  // Andorra la Vella to Encamp.
  auto* from = request.add_waypoints();
  from->set_latitude(42.5063);
  from->set_longitude(1.5218);
  auto* to = request.add_waypoints();
  to->set_latitude(42.5347);
  to->set_longitude(1.5806);
  // No profile: "ev-default", the car's own (car profiles are off by default).
  ::routing::CalculateRouteByCoordinatesResponse reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  const grpc::Status status = stub->CalculateRouteByCoordinates(&context, request, &reply);
  out.route_s = ostrane_bench::seconds_since(t0);
  out.call_s = ostrane_bench::seconds_since(c0);
  out.ok = status.ok() && reply.success();
  if (!out.ok) std::printf("  route failed: %s %s\n", status.error_message().c_str(), reply.message().c_str());
  stop(pid);
  return out;
}

void print_range(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("  %-24s min %.3f s, median %.3f s, max %.3f s\n", name, v.front(), v[v.size() / 2], v.back());
}

// ---- 2. At rest ----

struct TaskFigures {
  std::map<std::string, int> threads_by_name;
  long context_switches = 0;
};

TaskFigures task_figures(pid_t pid) {
  TaskFigures out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++out.threads_by_name[name];
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        out.context_switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return out;
}

void at_rest(const ostrane_bench::ServerLaunch& launch, double seconds) {
  const pid_t pid = ostrane_bench::spawn_server(launch);
  if (!ostrane_bench::wait_for_port(launch.port, std::chrono::seconds(30))) {
    std::printf("at rest: the server did not start\n");
    stop(pid);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up's last work settles
  const double cpu0 = ostrane_bench::cpu_seconds(pid);
  const long switches0 = task_figures(pid).context_switches;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu1 = ostrane_bench::cpu_seconds(pid);
  const double wall = ostrane_bench::seconds_since(t0);
  const TaskFigures end = task_figures(pid);
  const long rss_kib = ostrane_bench::status_kib(pid, "VmRSS");
  stop(pid);

  int threads = 0;
  for (const auto& [name, n] : end.threads_by_name) threads += n;
  std::printf("at rest, every loop on, %.1f s:\n", wall);
  std::printf("  server CPU        %.3f %% of one core (target <= 1 %%)\n", 100.0 * (cpu1 - cpu0) / wall);
  std::printf("  wake-ups          %.1f per second (context switches of all threads)\n",
              double(end.context_switches - switches0) / wall);
  std::printf("  resident          %.1f MB\n", double(rss_kib) / 1024.0);
  std::printf("  threads           %d:", threads);
  for (const auto& [name, n] : end.threads_by_name) std::printf(" %s x%d,", name.c_str(), n);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  double idle_seconds = 60;
  int rounds = 5;
  std::string graph = std::string(OSTRANE_SHARED_DATA_DIR) + "/andorra-v2.bin";
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--graph" && i + 1 < argc) {
      graph = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() > 0) idle_seconds = std::atof(positional[0].c_str());
  if (positional.size() > 1) rounds = std::atoi(positional[1].c_str());
  if (!fs::exists(graph)) {
    std::fprintf(stderr, "no graph at %s (use --graph FILE)\n", graph.c_str());
    return 2;
  }
  std::string dir_template = (fs::temp_directory_path() / "server-process-bench-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return 1;
  const std::string dir = dir_template;
  const int fast = head_unit_socket();
  const int route = head_unit_socket();
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::printf("server: %s, graph %s, %d CPUs usable\n", OSTRANE_BINARY, graph.c_str(), CPU_COUNT(&set));

  std::vector<double> port_s, route_s, call_s;
  std::printf("start to first route (CalculateRouteByCoordinates, ev-default, about 8 km), %d rounds:\n", rounds);
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(dir + "/state");  // each start as the first
    const FirstRoute f = first_route(car_launch(dir, graph, udp_port(fast), udp_port(route)));
    std::printf("  round %d: port %.3f s, first route %.3f s (call %.3f s)%s\n", r + 1, f.port_s, f.route_s,
                f.call_s, f.ok ? "" : " FAILED");
    if (!f.ok) continue;
    port_s.push_back(f.port_s);
    route_s.push_back(f.route_s);
    call_s.push_back(f.call_s);
  }
  print_range("port accepting", port_s);
  print_range("first route (target 0.2)", route_s);
  print_range("the call alone", call_s);

  if (idle_seconds > 0) at_rest(car_launch(dir, graph, udp_port(fast), udp_port(route)), idle_seconds);
  fs::remove_all(dir);
  return 0;
}
