// Unary Ping over loopback through the server's dispatch pipeline, against
// a minimal grpc++ callback server that answers Ping with the generated
// service, in the same run and under the same load: a callback client on
// 8 connections keeping a fixed number of calls in flight on each.
//
// Both servers answer "Pong: " and the message with the Unix time; neither
// prints (the console line would measure the terminal, not the pipeline).
// The pipeline's Ping row starts inline, as the server registers Ping; a
// third line shows the same row started on the runtime, as most handlers
// are. Prints calls per second and p50/p99 latency for each, and the ratio.
//
//   grpc_dispatch_bench [seconds per run, default 2] [calls in flight per connection, default 16]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/unary_load.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/runtime/runtime.h"
#include "proto/navigation.grpc.pb.h"

namespace {

constexpr int connections = 8;

::navigation::PingResponse pong(const ::navigation::PingRequest& request) {
  ::navigation::PingResponse response;
  response.set_message("Pong: " + request.message());
  response.set_timestamp(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return response;
}

class MinimalPingService final : public ::navigation::PingService::CallbackService {
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context, const ::navigation::PingRequest* request,
                                 ::navigation::PingResponse* response) override {
    *response = pong(*request);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

using Figures = ostrane_bench::LoadFigures;

// Keeps `in_flight` calls running on each of the 8 connections for
// `seconds` (after a short warm-up) and measures them.
Figures measure(int port, double seconds, int in_flight) {
  std::vector<std::unique_ptr<::navigation::PingService::Stub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one TCP connection per channel
    args.SetInt("ostrane.bench.connection", i);
    stubs.push_back(::navigation::PingService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
  }
  ::navigation::PingRequest request;
  request.set_message("bench");
  struct Call {
    grpc::ClientContext context;
    ::navigation::PingResponse response;
  };
  ostrane_bench::UnaryLoad load(connections, in_flight, [&](int connection, std::function<void(bool)> done) {
    auto* call = new Call();
    stubs[connection]->async()->Ping(&call->context, &request, &call->response,
                                     [call, done = std::move(done)](grpc::Status status) {
                                       delete call;
                                       done(status.ok());
                                     });
  });
  return load.run(seconds);
}

void print(const char* name, const Figures& f) {
  std::printf("%-24s %10.0f calls/s   p50 %6.3f ms   p99 %6.3f ms   failures %llu\n", name, f.calls_per_s, f.p50_ms,
              f.p99_ms, static_cast<unsigned long long>(f.failures));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int in_flight = argc > 2 ? std::atoi(argv[2]) : 16;

  ostrane::runtime::Runtime runtime;
  auto start_pipeline = [&runtime](ostrane::dispatch::HandlerStart start) {
    ostrane::dispatch::MethodTable table;
    table.add_unary<::navigation::PingRequest, ::navigation::PingResponse>(
        "/navigation.PingService/Ping",
        [](::navigation::PingRequest request)
            -> asio::awaitable<common::Result<::navigation::PingResponse, grpc::Status>> { co_return pong(request); },
        start);
    auto server = ostrane::dispatch::start_server("127.0.0.1:0", std::move(table), runtime.executor());
    if (!server.ok()) {
      std::fprintf(stderr, "%s\n", server.error().debug().c_str());
      std::exit(1);
    }
    return std::move(server.value());
  };
  // Ping is registered to start inline; most handlers start on the runtime.
  auto pipeline = start_pipeline(ostrane::dispatch::HandlerStart::inline_first);
  auto pipeline_on_runtime = start_pipeline(ostrane::dispatch::HandlerStart::on_runtime);

  MinimalPingService minimal_service;
  int minimal_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &minimal_port);
  builder.RegisterService(&minimal_service);
  auto minimal = builder.BuildAndStart();
  if (!minimal) {
    std::fprintf(stderr, "minimal server did not start\n");
    return 1;
  }

  std::printf("unary Ping, %d connections x %d calls in flight, %.1f s per run, runtime workers %u\n",
              connections, in_flight, seconds, runtime.worker_count());
  // Alternate the two servers and keep each one's better run, so that a
  // burst of load from elsewhere on the machine does not decide the ratio.
  Figures ours, ours_on_runtime, theirs;
  for (int round = 0; round < 3; ++round) {
    Figures a = measure(pipeline->port(), seconds, in_flight);
    Figures b = measure(minimal_port, seconds, in_flight);
    Figures c = measure(pipeline_on_runtime->port(), seconds, in_flight);
    if (a.calls_per_s > ours.calls_per_s) ours = a;
    if (b.calls_per_s > theirs.calls_per_s) theirs = b;
    if (c.calls_per_s > ours_on_runtime.calls_per_s) ours_on_runtime = c;
  }
  print("dispatch pipeline", ours);
  print("minimal grpc++ server", theirs);
  print("pipeline, runtime start", ours_on_runtime);
  std::printf("ratio (pipeline / minimal): %.2f (target >= 0.80); pipeline p99 %.3f ms (target < 10 ms)\n",
              theirs.calls_per_s > 0 ? ours.calls_per_s / theirs.calls_per_s : 0.0, ours.p99_ms);

  minimal->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  pipeline->shutdown();
  pipeline_on_runtime->shutdown();
  return 0;
}
