// Resident memory of the real server, idle and after two floods a careless
// or hostile client could send within the 4 MiB request limit:
//   log flood: 200 LoadGraphFile calls with 3.9 MB paths, then 20,000 with
//     4,000-byte paths (each logs its path twice, at INFO and ERROR);
//   tag flood: 10 StartSession calls with 330,000 tags, then 10 sessions
//     started and stopped with 64 tags of 128 bytes.
// Prints VmRSS after each step and its growth over idle; the aim is less
// than 64 MB of growth. Run by hand: build/bench/limits/input_flood_memory
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "bench/support/process_stats.h"
#include "proto/navigation.grpc.pb.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/grpc_test_support.h"

namespace {

using ostrane::testing::ServerProcess;

long rss_kib(ServerProcess& server) { return ostrane_bench::status_kib(server.pid(), "VmRSS"); }

void deadline(grpc::ClientContext& context) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

}  // namespace

int main() {
  ServerProcess server(std::map<std::string, std::string>{{"OSTRANE_LOG", "info"}});
  if (!server.wait_ready()) {
    std::fprintf(stderr, "server did not start\n%s", server.stderr_text().c_str());
    return 1;
  }
  auto channel = ostrane::testing::loopback_channel(server.port());
  auto routing = ::routing::RoutingService::NewStub(channel);
  auto telemetry = ::navigation::TelemetryLogService::NewStub(channel);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = rss_kib(server);
  std::printf("idle                 %7.1f MB\n", idle / 1024.0);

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
  const long after_logs = rss_kib(server);
  std::printf("after the log flood  %7.1f MB  (+%.1f MB)\n", after_logs / 1024.0, (after_logs - idle) / 1024.0);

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
    for (int t = 0; t < 64; ++t) request.add_tags(std::string(128, 't'));
    ::navigation::TlmStartSessionResponse started;
    (void)telemetry->StartSession(&start_context, request, &started);
    grpc::ClientContext stop_context;
    deadline(stop_context);
    ::navigation::TlmStopSessionResponse stopped;
    (void)telemetry->StopSession(&stop_context, {}, &stopped);
  }
  const long after_tags = rss_kib(server);
  std::printf("after the tag flood  %7.1f MB  (+%.1f MB)\n", after_tags / 1024.0, (after_tags - idle) / 1024.0);
  return 0;
}
