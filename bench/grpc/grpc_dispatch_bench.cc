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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/percentiles.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/runtime/runtime.h"
#include "proto/navigation.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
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

struct Figures {
  double calls_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  uint64_t failures = 0;
};

// Keeps `in_flight` calls running on each of the 8 connections for
// `seconds` (after a short warm-up) and measures them.
class LoadClient {
 public:
  LoadClient(int port, int in_flight) : in_flight_(in_flight) {
    for (int i = 0; i < connections; ++i) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one TCP connection per channel
      args.SetInt("ostrane.bench.connection", i);
      stubs_.push_back(::navigation::PingService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
    }
    request_.set_message("bench");
  }

  Figures run(double seconds) {
    measure_from_ = Clock::now() + std::chrono::milliseconds(500);
    stop_at_ = measure_from_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int c = 0; c < connections; ++c) {
      for (int i = 0; i < in_flight_; ++i) start_call(c);
    }
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_ == 0; });
    Figures f;
    const double measured_s = std::chrono::duration<double>(stop_at_ - measure_from_).count();
    f.calls_per_s = latencies_us_.size() / measured_s;
    const ostrane_bench::Percentiles latency_us = ostrane_bench::percentiles(latencies_us_);
    f.p50_ms = latency_us.p50 / 1000.0;
    f.p99_ms = latency_us.p99 / 1000.0;
    f.failures = failures_;
    return f;
  }

 private:
  struct Call {
    grpc::ClientContext context;
    ::navigation::PingResponse response;
    Clock::time_point started;
  };

  void start_call(int connection) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    auto* call = new Call();
    call->started = Clock::now();
    stubs_[connection]->async()->Ping(&call->context, &request_, &call->response,
                                      [this, call, connection](grpc::Status status) {
                                        finish_call(call, connection, status.ok());
                                      });
  }

  void finish_call(Call* call, int connection, bool ok) {
    const auto now = Clock::now();
    const auto started = call->started;
    delete call;
    bool again = now < stop_at_;
    {
      std::lock_guard lock(mu_);
      if (!ok) ++failures_;
      if (ok && started >= measure_from_ && now <= stop_at_) {
        latencies_us_.push_back(std::chrono::duration<double, std::micro>(now - started).count());
      }
      --running_;
    }
    if (again) {
      start_call(connection);
    } else {
      std::lock_guard lock(mu_);
      if (running_ == 0) done_.notify_all();
    }
  }

  const int in_flight_;
  std::vector<std::unique_ptr<::navigation::PingService::Stub>> stubs_;
  ::navigation::PingRequest request_;
  Clock::time_point measure_from_;
  Clock::time_point stop_at_;
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;                    // guarded by mu_
  uint64_t failures_ = 0;              // guarded by mu_
  std::vector<double> latencies_us_;   // guarded by mu_
};

Figures measure(int port, double seconds, int in_flight) { return LoadClient(port, in_flight).run(seconds); }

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
