// Resident memory of the real server, idle and through floods a careless
// or hostile client could send within the request limits and the
// transport's limits on one connection, all against one server process:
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
//     held until the server has accepted or closed them, then closed.
// The floods of many connections have programs of their own beside this
// one (rapid_reset_memory, many_calls_memory, limits_memory,
// connection_lockout, cancel_pace, ping_flood_memory). For each step: the
// peak resident size during it and the resident size ten seconds after
// it, beside idle, and the Pings that failed of another client pinging
// every 50 ms on its own connection, opened before the floods. Targets:
// peak at most 256 MB, after at most idle + 64 MB, no failed Ping. Run by
// hand: build/bench/limits/input_flood_memory [--server-cpus=0,1] [step
// name prefix ...]; with --server-cpus only the server is pinned, so the
// flooding clients do not take its cores (taskset -c 2-7
// build/bench/limits/input_flood_memory --server-cpus=0,1).
#include <chrono>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/flood_client.h"
#include "ostrane/base/request_limits.h"
#include "proto/navigation.grpc.pb.h"
#include "proto/routing.grpc.pb.h"

namespace {

using namespace ostrane_bench;

void deadline(grpc::ClientContext& context) { context.set_deadline(std::chrono::system_clock::now() + 60s); }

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

std::string idle_connections(const FloodServer& server) {
  const size_t before = server.descriptors();
  std::vector<std::unique_ptr<ostrane_test::RawHttp2Connection>> held;
  for (int i = 0; i < 5000; ++i) held.push_back(std::make_unique<ostrane_test::RawHttp2Connection>(server.port()));
  const std::string note = settle(server, before, held);
  held.clear();
  return note + ", then closed";
}

}  // namespace

int main(int argc, char** argv) {
  FloodBench bench(argc, argv);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(bench.port()), grpc::InsecureChannelCredentials());
  auto routing = ::routing::RoutingService::NewStub(channel);
  auto telemetry = ::navigation::TelemetryLogService::NewStub(channel);
  const std::vector<Step> steps = {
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
      {"20,000 open streams", [&] { return open_streams(bench.port()); }},
      {"100 MB CONTINUATION flood", [&] { return continuation_flood(bench.port()); }},
      {"Pings, stdout stalled", [&] { return stalled_pings(bench.port(), bench.output()); }},
      {"1,000 maximal plans", [&] { return maximal_plans(bench.port()); }},
      {"5,000 idle connections", [&] { return idle_connections(bench.server()); }},
  };
  return bench.run(steps);
}
