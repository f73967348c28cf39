// Route work ends when nobody waits for it any more, seen from outside the
// real binary on a large street grid: a route over many far-apart waypoints,
// which would keep a core busy for many seconds, is given up (its deadline
// passes, its client cancels it, or its navigation is cancelled) and the
// server's CPU, read from /proc/<pid>/stat, falls back to idle soon after.
//
// The bounds are loose on purpose, for a loaded two-core machine: the
// server is allowed half a second to notice and stop, then must use less
// than a third of one core over the next second. Work that ran on would
// use a whole core there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrane/base/request_limits.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/short_calls.h"
#include "tests/support/graph_shorthand.h"
#include "tests/support/grpc_test_support.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

// The street grid the routes search (see street_grid).
constexpr int side = 400;

std::string write_grid(const ostrane_test::TempDir& dir) {
  const ostrane_test::GraphSpec spec = ostrane_test::street_grid(side);
  const std::string path = dir.file("grid.bin");
  auto written = velmora_routing::testing::write_graph_file(path, spec);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().debug());
  return path;
}

// User plus system CPU seconds of `pid` so far, or -1.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields counted here follow it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The server's CPU over one second, in parts of one core.
double cpu_over_one_second(pid_t pid) {
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(1s);
  return cpu_seconds(pid) - before;
}

// Opposite corners of the grid in turn: every leg crosses it.
template <class Waypoints>
void add_crossings(Waypoints& waypoints, int count) {
  const double far = 0.001 * (side - 1);
  for (int i = 0; i < count; ++i) {
    auto* w = waypoints.Add();
    w->set_latitude(47.0 + (i % 2 == 0 ? 0.0 : far));
    w->set_longitude(8.0 + (i % 2 == 0 ? 0.0 : far));
  }
}

class RouteWorkStopBinaryTest : public ::testing::Test {
 protected:
  // A vehicle whose battery lasts any route of the test: no leg needs a
  // charging stop (the server has no stations).
  std::string config_dir() const {
    const std::filesystem::path root = std::filesystem::path(dir_.path()) / "config";
    std::filesystem::create_directories(root / "vehicles");
    std::ofstream(root / "database.yaml") << "";
    std::ofstream(root / "navigation.yaml") << "route:\n  start: {latitude: 47, longitude: 8}\n"
                                                "  end: {latitude: 47.1, longitude: 8.1}\nvehicle: long_range\n";
    std::ofstream(root / "vehicles" / "long_range.yaml") << "battery_capacity_kwh: 1000000\n";
    return root.string();
  }

  void SetUp() override {
    const std::string grid = write_grid(dir_);
    server_ = std::make_unique<ServerProcess>(
        std::map<std::string, std::string>{}, testing::any_port,
        std::vector<std::string>{"--graph-file", grid, "--config-dir", config_dir()});
    ASSERT_TRUE(server_->wait_ready()) << server_->stderr_text();
    auto channel = testing::loopback_channel(server_->port());
    runtime_ = ::routing::RoutingRuntimeService::NewStub(channel);
    navigation_ = ::routing::CarNavigationOrchestratorService::NewStub(channel);
    // One short route first, so the graph is loaded and warm.
    ::routing::CalculateRouteV2Request warm;
    add_crossings(*warm.mutable_waypoints(), 2);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    ::routing::CalculateRouteV2Response reply;
    const grpc::Status status = runtime_->CalculateRouteV2(&context, warm, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // Half a second to stop, then the CPU of the next second.
  double cpu_after_giving_up() {
    std::this_thread::sleep_for(500ms);
    return cpu_over_one_second(server_->pid());
  }

  ostrane_test::TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<::routing::RoutingRuntimeService::Stub> runtime_;
  std::unique_ptr<::routing::CarNavigationOrchestratorService::Stub> navigation_;
};

constexpr double idle_bound = 0.33;  // of one core

TEST_F(RouteWorkStopBinaryTest, RouteGivenUpByItsClientStopsWorking) {
  struct Case {
    const char* name;
    bool client_cancels;  // else the deadline passes
  };
  const Case cases[] = {{"deadline passes", false}, {"client cancels", true}};
  for (const Case& c : cases) {
    ::routing::CalculateRouteV2Request request;
    add_crossings(*request.mutable_waypoints(), 1'000);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + (c.client_cancels ? 60s : 300ms));
    std::thread canceller;
    if (c.client_cancels) {
      canceller = std::thread([&context] {
        std::this_thread::sleep_for(300ms);
        context.TryCancel();
      });
    }
    ::routing::CalculateRouteV2Response reply;
    const grpc::Status status = runtime_->CalculateRouteV2(&context, request, &reply);
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(c.client_cancels ? status.error_code() == grpc::StatusCode::CANCELLED
                                 : ostrane_test::ends_expired_deadline(status))
        << c.name << ": status " << status.error_code() << " \"" << status.error_message() << "\"";
    EXPECT_LT(cpu_after_giving_up(), idle_bound) << c.name << ": the route went on after its client gave up";
  }
}

TEST_F(RouteWorkStopBinaryTest, CancelledNavigationStopsItsPlan) {
  ::routing::StartCarNavigationRequest start;
  start.set_session_id("far");
  add_crossings(*start.mutable_waypoints(), int(limits::max_plan_waypoints));  // the most a navigation may hold
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ::routing::StartCarNavigationResponse reply;
    const grpc::Status status = navigation_->StartCarNavigation(&context, start, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(reply.success()) << reply.message();
  }
  std::this_thread::sleep_for(300ms);  // the plan is under way
  {
    ::routing::CancelCarNavigationRequest cancel;
    cancel.set_session_id("far");
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ::routing::CancelCarNavigationResponse reply;
    const grpc::Status status = navigation_->CancelCarNavigation(&context, cancel, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(reply.success()) << reply.message();
  }
  EXPECT_LT(cpu_after_giving_up(), idle_bound) << "the cancelled navigation's plan went on";
}

}  // namespace
}  // namespace ostrane
