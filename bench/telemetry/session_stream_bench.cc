// A 24-hour session (864,000 records, about 83 MB) served by a server
// process forked from this one, printing: StreamSessionData records per
// second to a loopback grpc++ client (target at least 200,000), the
// server's RSS growth during the stream, and GetSessionSummary time
// (target under 0.5 s).
//
//   session_stream_bench [records]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/forked_server.h"
#include "bench/support/process_stats.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/telemetry_log_service.h"
#include "ostrane/telemetry/telemetry_logger.h"
#include "ostrane/vehicle/esp32_telemetry.h"
#include "proto/navigation.grpc.pb.h"

namespace {

using namespace ostrane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* session_id = "20240101T000000";

[[noreturn]] void run_server(const std::string& dir, int port_fd) {
  auto* rt = new runtime::Runtime();  // lives until the process is killed
  TelemetryLoggerOptions options;
  options.dir = dir;
  auto logger = TelemetryLogger::create(std::make_shared<Esp32SnapshotSlot>(), std::make_shared<GpsStore>(), options);
  if (!logger.ok()) ::_exit(1);
  dispatch::MethodTable table;
  TelemetryLogServiceImpl::register_rows(std::make_shared<const TelemetryLogServiceImpl>(logger.value()), table);
  ostrane_bench::serve_forked_server(std::move(table), rt->executor(), port_fd);
}

using ostrane_bench::seconds_since;
using ostrane_bench::status_kib;

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 864'000;
  const fs::path dir = fs::temp_directory_path() / ("session-stream-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream out(dir / (std::string(session_id) + ".tlm"), std::ios::binary);
    TlmSample s;
    s.soc_percent = 80.0f;
    s.speed_kmh = 50.0f;
    s.pack_power_kw = 15.0f;
    s.sample_flags = tlm_flag_new_fix | tlm_flag_vehicle;
    for (long i = 0; i < records; ++i) {
      s.unix_ms = 1'700'000'000'000 + i * 100;
      s.gps_alt_m = float(i % 1000);
      const TlmRecordBytes b = encode_tlm_sample(s);
      out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
  }
  std::ofstream(dir / "sessions.json")
      << R"([{"session_id":")" << session_id
      << R"(","label":"day","start_unix_ms":1,"end_unix_ms":2,"sample_count":0,"distance_km":0,)"
      << R"("avg_wh_per_km":0,"is_charging_session":false}])";

  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return 1;
  const pid_t child = ::fork();  // before this process starts any thread
  if (child == 0) run_server(dir.string(), port_pipe[1]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::printf("the server did not start\n");
    return 1;
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  auto stub = ::navigation::TelemetryLogService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));

  const long rss_before_kb = status_kib(child, "VmRSS");
  {
    grpc::ClientContext context;
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(session_id);
    const auto t0 = Clock::now();
    auto reader = stub->StreamSessionData(&context, request);
    ::navigation::TlmRecord record;
    long n = 0;
    while (reader->Read(&record)) ++n;
    const grpc::Status status = reader->Finish();
    const double s = seconds_since(t0);
    std::printf("StreamSessionData: %ld records (status %d) in %.2f s = %.0f records/s (target >= 200,000)\n", n,
                int(status.error_code()), s, double(n) / s);
  }
  const long hwm_kb = status_kib(child, "VmHWM");
  std::printf("server RSS: %ld kB before the stream, peak %ld kB: growth at most %ld kB (file %.1f MB)\n",
              rss_before_kb, hwm_kb, hwm_kb - rss_before_kb, double(records) * 96 / 1e6);

  std::vector<double> summary_s;
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext context;
    ::navigation::TlmSessionIdRequest request;
    request.set_session_id(session_id);
    ::navigation::TlmSessionSummaryResponse reply;
    const auto t0 = Clock::now();
    const grpc::Status status = stub->GetSessionSummary(&context, request, &reply);
    summary_s.push_back(seconds_since(t0));
    if (!status.ok()) std::printf("summary failed: %s\n", status.error_message().c_str());
  }
  std::printf("GetSessionSummary: %.3f s, %.3f s, %.3f s (target < 0.5 s)\n", summary_s[0], summary_s[1],
              summary_s[2]);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
