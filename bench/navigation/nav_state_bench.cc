// SetRoutePlan through the dispatch pipeline with as many plans already
// stored as the limit allows (250): 200 back-to-back calls from one client over loopback. Each call
// copies the whole navigation state and queues the file write on the
// blocking pool without waiting for it, so the reply should come well under
// a millisecond; queued copies that a newer one overtakes are skipped.
// Prints p50/p99/max reply latency beside GetRoutePlan's on the same
// connection (no copy, no write) and the handler called in-process, how
// many files were written for the 200 calls, and the time of one full write.
//
//   nav_state_bench [stored plans, default the limit] [calls, default 200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/percentiles.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/server.h"
#include "ostrane/navigation/nav_persistence.h"
#include "ostrane/navigation/navigation_session_service.h"
#include "ostrane/runtime/runtime.h"
#include "proto/routing.grpc.pb.h"
#include "tests/support/grpc_client_errno.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

::routing::SetRoutePlanRequest request_for(int i) {
  ::routing::SetRoutePlanRequest request;
  ::routing::RoutePlan* plan = request.mutable_plan();
  plan->set_session_id("session-" + std::to_string(i));
  plan->mutable_start()->set_latitude(47.0 + i * 1e-4);
  plan->mutable_start()->set_longitude(8.0 + i * 1e-4);
  plan->mutable_start()->set_label("Start " + std::to_string(i));
  plan->mutable_end()->set_latitude(46.0 - i * 1e-4);
  plan->mutable_end()->set_longitude(7.0 - i * 1e-4);
  plan->mutable_end()->set_label("End " + std::to_string(i));
  for (int w = 0; w < 3; ++w) {
    ::routing::RouteWaypoint* via = plan->add_waypoints();
    via->set_latitude(46.5 + w * 0.1);
    via->set_longitude(7.5 + w * 0.1);
    via->set_label("Via " + std::to_string(w));
  }
  plan->set_profile("ev-default");
  plan->set_ev_mode(true);
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const int stored = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(ostrane::limits::max_stored_plans);
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nav-state-bench-" + std::to_string(::getpid()));
  ::setenv("OSTRANE_STATE_DIR", dir.c_str(), 1);

  ostrane::runtime::Runtime runtime;
  const ostrane::RuntimeState state = ostrane::RuntimeState::create(nullptr);
  auto service = std::make_shared<const ostrane::NavigationSessionServiceImpl>(state);
  ostrane::dispatch::MethodTable table;
  ostrane::NavigationSessionServiceImpl::register_rows(service, table);
  auto server = ostrane::dispatch::start_server("127.0.0.1:0", std::move(table), runtime.executor());
  if (!server.ok()) fail(server.error().debug());
  auto stub = ::routing::NavigationSessionService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.value()->port()), grpc::InsecureChannelCredentials()));

  auto call = [&stub](const ::routing::SetRoutePlanRequest& request) {
    grpc::ClientContext context;
    ::routing::SetRoutePlanResponse response;
    const grpc::Status status = stub->SetRoutePlan(&context, request, &response);
    if (!status.ok() || !response.success()) fail("SetRoutePlan failed: " + status.error_message());
  };
  for (int i = 0; i < stored; ++i) call(request_for(i));
  ostrane::test_wait_for_navigation_writes();

  const uint64_t writes_before = ostrane::test_navigation_state_write_count();
  std::vector<double> latency_us;
  for (int i = 0; i < calls; ++i) {
    const auto request = request_for(i % stored);  // replaces a stored plan: the count stays
    const auto start = Clock::now();
    call(request);
    latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ostrane::test_wait_for_navigation_writes();
  const uint64_t writes = ostrane::test_navigation_state_write_count() - writes_before;

  // GetRoutePlan over the same connection: the transport's share.
  std::vector<double> get_us;
  for (int i = 0; i < calls; ++i) {
    ::routing::GetRoutePlanRequest request;
    request.set_session_id("session-" + std::to_string(i % stored));
    ::routing::GetRoutePlanResponse response;
    grpc::ClientContext context;
    const auto start = Clock::now();
    const grpc::Status status = stub->GetRoutePlan(&context, request, &response);
    get_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!status.ok() || !response.found()) fail("GetRoutePlan failed");
  }

  // The same calls straight into the handler: its share of the latency.
  std::vector<double> handler_us;
  for (int i = 0; i < calls; ++i) {
    const auto request = request_for(i % stored);
    const auto start = Clock::now();
    const auto reply = runtime.block_on(service->set_route_plan(request));
    handler_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply.ok()) fail("SetRoutePlan failed");
  }
  ostrane::test_wait_for_navigation_writes();

  const auto write_start = Clock::now();
  const auto written = ostrane::persist_navigation_state(state.session_plans->plans, state.destination->state);
  const double write_ms = std::chrono::duration<double, std::milli>(Clock::now() - write_start).count();
  if (!written.ok()) fail(written.error().debug());
  const auto file_bytes = std::filesystem::file_size(dir / "navigation_session.json");

  const ostrane_bench::Percentiles p = ostrane_bench::percentiles(latency_us);
  std::printf("SetRoutePlan with %d stored plans, %d calls back to back\n", stored, calls);
  std::printf("  reply latency: p50 %.0f us, p99 %.0f us, max %.0f us\n", p.p50, p.p99, p.max);
  const ostrane_bench::Percentiles g = ostrane_bench::percentiles(get_us);
  std::printf("  GetRoutePlan for comparison: p50 %.0f us, p99 %.0f us, max %.0f us\n", g.p50, g.p99, g.max);
  const ostrane_bench::Percentiles h = ostrane_bench::percentiles(handler_us);
  std::printf("  SetRoutePlan handler alone (runtime round trip included): p50 %.0f us, p99 %.0f us, max %.0f us\n", h.p50, h.p99, h.max);
  std::printf("  state files written: %llu of %d calls\n", static_cast<unsigned long long>(writes), calls);
  std::printf("  one full write: %.1f ms for %llu bytes\n", write_ms, static_cast<unsigned long long>(file_bytes));
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);
}
