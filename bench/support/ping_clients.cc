/*
 * Sends Pings to a server on loopback and sums up how they went. timed_ping makes one blocking
 * call, PingTally folds its status and time into running figures, and Pinger repeats this on its
 * own thread. That thread and take() share one tally under a mutex.
 */
#include "bench/support/ping_clients.h"

#include <algorithm>
#include <sstream>

namespace ostrane_bench {

using namespace std::chrono_literals;

std::shared_ptr<grpc::Channel> own_channel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

std::string status_text(const grpc::Status& status) {
  return std::to_string(status.error_code()) + " " + status.error_message();
}

void PingTally::count(const grpc::Status& status, int64_t ms) {
  ++sent;
  // Failed calls count too, so a Ping that runs into a 5 s deadline shows as about 5000 ms.
  slowest_ms = std::max(slowest_ms, ms);
  if (!status.ok()) {
    ++failed;
    if (first_error.empty()) first_error = status_text(status);
  }
}

std::string PingTally::answered_text() const {
  return std::to_string(sent - failed) + " of " + std::to_string(sent) + " answered (slowest " +
         std::to_string(slowest_ms) + " ms" + (first_error.empty() ? "" : ", first failure: " + first_error) + ")";
}

TimedPing timed_ping(::navigation::PingService::Stub& stub, const std::string& message,
                     std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  ::navigation::PingRequest request;
  request.set_message(message);
  ::navigation::PingResponse reply;
  const auto start = std::chrono::steady_clock::now();
  grpc::Status status = stub.Ping(&context, request, &reply);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {std::move(status), took.count()};
}

Pinger::Pinger(int port) : stub_(::navigation::PingService::NewStub(own_channel(port))) {
  // Runs before the thread exists and is tallied, so the first take() includes the connection
  // time.
  ping();  // connects
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      // Set before the call: a 10 ms Ping is followed by 40 ms of sleep, a 70 ms one by none.
      const auto next = std::chrono::steady_clock::now() + 50ms;
      ping();
      std::this_thread::sleep_until(next);
    }
  });
}

Pinger::~Pinger() {
  stop_.store(true);
  // May wait for a Ping in progress, up to its 5 s deadline.
  thread_.join();
}

Pinger::Taken Pinger::take() {
  std::lock_guard lock(mu_);
  std::ostringstream out;
  out << "Pings: " << tally_.failed << " of " << tally_.sent << " failed";
  if (tally_.failed > 0) out << " (first: " << tally_.first_error << ")";
  out << ", slowest " << tally_.slowest_ms << " ms";
  Taken taken{tally_.failed, out.str(), tally_.slowest_ms};
  tally_ = {};
  return taken;
}

void Pinger::ping() {
  const TimedPing ping = timed_ping(*stub_, "ping", 5s);
  // Locked only after the call, so take() never waits for the network.
  std::lock_guard lock(mu_);
  tally_.count(ping.status, ping.ms);
}

}  // namespace ostrane_bench
