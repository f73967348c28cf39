// Whether ordinary cancels and deadlines cost a client its connection.
// One client, on one connection beside its GPS stream (StreamGps, read
// throughout): a map view that opens 24 streams and cancels them, a round
// every 0.1 s for 6 s (10 rounds, then 5 s more with no break: 240 cancels
// a second); then 80 streams with deadlines of 1 to 5 ms, started at once,
// expiring together. Targets: every cancelled call ends CANCELLED and every
// short one DEADLINE_EXCEEDED (or with the server's own CANCELLED "Timeout
// expired" when it comes first; none UNAVAILABLE), and
// the GPS stream lives on (it ends only when the program cancels it),
// beside the client pinging every 50 ms (bench/support/flood_client.h).
// Run by hand: taskset -c 2-7 build/bench/limits/cancel_pace --server-cpus=0,1.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/flood_client.h"
#include "tests/support/short_calls.h"

namespace {

using namespace ostrane_bench;

// How calls ended: a count for each status ("code message"), and how many
// ended otherwise than a cancel or a passed deadline should.
struct Ended {
  std::map<std::string, int> by_status;
  int unexpected = 0;
  void add(const Ended& more) {
    for (const auto& [status, n] : more.by_status) by_status[status] += n;
    unexpected += more.unexpected;
  }
  std::string text() const {
    std::string out;
    for (const auto& [status, n] : by_status) out += (out.empty() ? "" : ", ") + std::to_string(n) + " x " + status;
    return out;
  }
};

// Starts `count` StreamGps calls on `stub` and ends them: cancelled once all
// have started, or by `deadline` when one is given.
Ended streams_ended(::navigation::GpsService::Stub& stub, int count,
                    std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  Ended ended;
  for (const grpc::Status& status : ostrane_test::gps_streams_ended(stub, count, deadline)) {
    ++ended.by_status[status_text(status)];
    const bool expected =
        deadline ? ostrane_test::ends_expired_deadline(status) : status.error_code() == grpc::StatusCode::CANCELLED;
    ended.unexpected += !expected;
  }
  return ended;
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
  std::string status() const { return status_text(status_); }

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
  Ended ended;
  if (deadlines) {
    ended = streams_ended(*stub, 80, std::chrono::milliseconds(1));
  } else {
    const auto end = std::chrono::steady_clock::now() + 6s;
    for (auto next = std::chrono::steady_clock::now(); next < end; next += 100ms) {
      ended.add(streams_ended(*stub, 24));
      std::this_thread::sleep_until(next + 100ms);
    }
  }
  std::this_thread::sleep_for(500ms);
  const bool alive = gps.alive_then_end();
  if (!alive || ended.unexpected > 0) bench.missed();
  return "calls ended: " + ended.text() + "; GPS stream " +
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
