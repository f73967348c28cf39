// A 24-hour session (864,000 records, about 83 MB) served by a server
// process forked from this one, printing: StreamSessionData records per
// second to a loopback grpc++ client (target at least 200,000), the
// server's RSS growth during the stream, and GetSessionSummary time
// (target under 0.5 s).
//
// The peer is a minimal grpc++ callback server in a second forked process:
// the generated service's write reactor reads the same file in the same
// chunks, converts each record the same way and writes it with the buffer
// hint while more of its chunk follows, the most a plain grpc++ server does
// for a stream of small messages. Streams to the two alternate, so load on
// the machine falls on both alike; the ratio is of the medians.
//
//   session_stream_bench [records] [rounds, default 3]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "common/file.h"
#include "ostrane/navigation/gps_store.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/telemetry_file_names.h"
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

// Records read from the file per read of the peer, as the service reads.
constexpr size_t peer_chunk_records = 2048;

class PeerStream final : public grpc::ServerWriteReactor<::navigation::TlmRecord> {
 public:
  explicit PeerStream(common::FileDescriptor file)
      : file_(std::move(file)), chunk_(peer_chunk_records * tlm_record_bytes) {
    write_next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    write_next();
  }
  void OnDone() override { delete this; }

 private:
  void write_next() {
    if (next_ == records_) {
      const ssize_t n = ::read(file_.get(), chunk_.data(), chunk_.size());
      records_ = n > 0 ? size_t(n) / tlm_record_bytes : 0;  // the benchmark's file holds whole records
      next_ = 0;
      if (records_ == 0) {
        Finish(grpc::Status::OK);
        return;
      }
    }
    record_ = tlm_record_message(decode_tlm_sample(chunk_.data() + next_ * tlm_record_bytes));
    ++next_;
    // Not on the first write: grpc 1.51 holds a hinted message that
    // carries the initial metadata until the stream ends.
    const bool hint = started_ && next_ < records_;
    started_ = true;
    StartWrite(&record_, hint ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
  }

  common::FileDescriptor file_;
  std::vector<uint8_t> chunk_;
  size_t records_ = 0;
  size_t next_ = 0;
  bool started_ = false;
  ::navigation::TlmRecord record_;
};

class PeerService final : public ::navigation::TelemetryLogService::CallbackService {
 public:
  explicit PeerService(std::string dir) : dir_(std::move(dir)) {}
  grpc::ServerWriteReactor<::navigation::TlmRecord>* StreamSessionData(
      grpc::CallbackServerContext*, const ::navigation::TlmSessionIdRequest* request) override {
    auto file = common::open_regular_file(*session_file_path(dir_, request->session_id()));
    if (!file.ok()) std::abort();
    return new PeerStream(std::move(file.value()));
  }

 private:
  std::string dir_;
};

[[noreturn]] void run_peer(const std::string& dir, int port_fd) {
  PeerService service(dir);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) ::_exit(1);
  (void)!::write(port_fd, &port, sizeof port);
  server->Wait();
  ::_exit(0);
}

// Forks a server process running `serve(port_fd)`; the port it listens on
// comes back through a pipe.
template <class Serve>
std::pair<pid_t, int> fork_server(Serve serve) {
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) std::exit(1);
  const pid_t child = ::fork();  // before this process starts any thread
  if (child == 0) serve(port_pipe[1]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
    std::printf("a server did not start\n");
    std::exit(1);
  }
  ::close(port_pipe[0]);
  ::close(port_pipe[1]);
  return {child, port};
}

std::unique_ptr<::navigation::TelemetryLogService::Stub> stub_for(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return ::navigation::TelemetryLogService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

// Streams the session once; records per second, or 0 when the stream did
// not deliver `records` records with OK.
double stream_once(::navigation::TelemetryLogService::Stub& stub, long records) {
  grpc::ClientContext context;
  ::navigation::TlmSessionIdRequest request;
  request.set_session_id(session_id);
  const auto t0 = Clock::now();
  auto reader = stub.StreamSessionData(&context, request);
  ::navigation::TlmRecord record;
  long n = 0;
  while (reader->Read(&record)) ++n;
  const grpc::Status status = reader->Finish();
  const double s = ostrane_bench::seconds_since(t0);
  if (!status.ok() || n != records) {
    std::printf("stream failed: %ld records, status %d %s\n", n, int(status.error_code()),
                status.error_message().c_str());
    return 0;
  }
  return double(n) / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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
    std::ofstream out(dir / session_file_name(session_id), std::ios::binary);
    TlmSample s;
    s.soc_percent = 80.0f;
    s.speed_kmh = 50.0f;
    s.pack_power_kw = 15.0f;
    s.sample_flags = tlm_flag_new_fix | tlm_flag_vehicle;
    for (long i = 0; i < records; ++i) {
      // From the id's second on: the server streams no record outside the
      // file's window.
      s.unix_ms = 1'704'067'200'000 + i * 100;
      s.gps_alt_m = float(i % 1000);
      const TlmRecordBytes b = encode_tlm_sample(s);
      out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
  }
  std::ofstream(dir / session_index_file_name)
      << R"([{"session_id":")" << session_id
      << R"(","label":"day","start_unix_ms":1,"end_unix_ms":2,"sample_count":0,"distance_km":0,)"
      << R"("avg_wh_per_km":0,"is_charging_session":false}])";

  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto [child, port] = fork_server([&](int fd) { run_server(dir.string(), fd); });
  const auto [peer, peer_port] = fork_server([&](int fd) { run_peer(dir.string(), fd); });
  auto stub = stub_for(port);
  auto peer_stub = stub_for(peer_port);

  const long rss_before_kb = status_kib(child, "VmRSS");
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(stream_once(*stub, records));
    theirs.push_back(stream_once(*peer_stub, records));
    std::printf("round %d: StreamSessionData %.0f records/s, minimal grpc++ server %.0f records/s\n", round + 1,
                ours.back(), theirs.back());
  }
  std::printf("StreamSessionData: %ld records, min %.0f, median %.0f records/s (target >= 200,000); "
              "minimal grpc++ server: min %.0f, median %.0f; ratio of medians %.2f\n",
              records, *std::min_element(ours.begin(), ours.end()), median(ours),
              *std::min_element(theirs.begin(), theirs.end()), median(theirs), median(ours) / median(theirs));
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

  for (const pid_t server : {child, peer}) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}
