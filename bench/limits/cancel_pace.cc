// Whether ordinary cancels and deadlines cost a client its connection.
// One client, on one connection beside its GPS stream (StreamGps, read
// throughout): a map view that opens 24 streams and cancels them, 10 rounds
// 0.1 s apart and then 5 s more of rounds with no break between them
// (240 cancels a second); then 80 streams with deadlines of 1 to 5 ms,
// started at once, expiring together. Targets: every cancelled call ends
// CANCELLED and every short one DEADLINE_EXCEEDED (none UNAVAILABLE), and
// the GPS stream lives on (it ends only when the program cancels it),
// beside the client pinging every 50 ms (bench/support/flood_client.h).
// Run by hand: taskset -c 2-7 build/bench/limits/cancel_pace --server-cpus=0,1.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/flood_client.h"

namespace {

using namespace ostrane_bench;

// Starts `count` StreamGps calls on `stub` and ends them: cancelled once all
// have started, or by `deadline` when one is given. Returns how many ended
// with each status code.
std::map<int, int> streams_ended(::navigation::GpsService::Stub& stub, int count,
                                 std::chrono::milliseconds deadline = std::chrono::milliseconds(0)) {
  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReader<::navigation::GpsUpdate>> reader;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < count; ++i) {
    auto call = std::make_unique<Call>();
    if (deadline.count() > 0) {
      call->context.set_deadline(std::chrono::system_clock::now() + deadline + std::chrono::milliseconds(i % 5));
    }
    call->reader = stub.PrepareAsyncStreamGps(&call->context, {}, &cq);
    call->reader->StartCall(call.get());
    calls.push_back(std::move(call));
  }
  void* tag;
  bool ok;
  for (int started = 0; started < count && cq.Next(&tag, &ok); ++started) {
  }
  if (deadline.count() == 0) {
    for (auto& call : calls) call->context.TryCancel();
  }
  for (auto& call : calls) call->reader->Finish(&call->status, call.get());
  for (int finished = 0; finished < count && cq.Next(&tag, &ok); ++finished) {
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  std::map<int, int> codes;
  for (auto& call : calls) ++codes[call->status.error_code()];
  return codes;
}

std::string codes_text(const std::map<int, int>& codes) {
  std::string text;
  for (const auto& [code, n] : codes) text += (text.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(code);
  return text;
}

// The GPS stream, read on a thread of its own until the program cancels it.
class GpsStream {
 public:
  explicit GpsStream(::navigation::GpsService::Stub& stub) {
    thread_ = std::thread([this, &stub] {
      auto reader = stub.StreamGps(&context_, {});
      ::navigation::GpsUpdate update;
      while (reader->Read(&update)) {
      }
      status_ = reader->Finish();
      ended_.store(true);
    });
  }
  // Whether it was still open; then cancels it.
  bool alive_then_end() {
    const bool alive = !ended_.load();
    context_.TryCancel();
    thread_.join();
    return alive;
  }
  std::string status() const { return std::to_string(status_.error_code()) + " " + status_.error_message(); }

 private:
  grpc::ClientContext context_;
  grpc::Status status_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

std::string step(FloodBench& bench, bool deadlines) {
  auto channel = own_channel(bench.port());
  auto stub = ::navigation::GpsService::NewStub(channel);
  GpsStream gps(*stub);
  std::this_thread::sleep_for(200ms);
  std::map<int, int> codes;
  const int expected = deadlines ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
  if (deadlines) {
    codes = streams_ended(*stub, 80, std::chrono::milliseconds(1));
  } else {
    const auto end = std::chrono::steady_clock::now() + 6s;
    for (auto next = std::chrono::steady_clock::now(); next < end; next += 100ms) {
      for (const auto& [code, n] : streams_ended(*stub, 24)) codes[code] += n;
      std::this_thread::sleep_until(next + 100ms);
    }
  }
  std::this_thread::sleep_for(500ms);
  const bool alive = gps.alive_then_end();
  const bool all_expected = codes.size() == 1 && codes.begin()->first == expected;
  if (!alive || !all_expected) bench.missed();
  return "calls ended: " + codes_text(codes) + "; GPS stream " +
         (alive ? "alive to the end" : "ended early: " + gps.status());
}

}  // namespace

int main(int argc, char** argv) {
  FloodBench bench(argc, argv);
  const std::vector<Step> steps = {
      {"cancels, 24 a round", [&] { return step(bench, false); }},
      {"80 deadlines at once", [&] { return step(bench, true); }},
  };
  return bench.run(steps);
}
