// The dispatch pipeline's request check and parse (decode_request) against
// libprotobuf's plain ParseFromArray, in the same run, on an
// EstimateRouteTimesV2Request of about 1 MiB (116,500 nine-byte
// OpenStreetMap ids) and on a small one of 10 ids. Prints MB/s of each and the
// ratio of their times (target: the check plus parse takes at most twice
// the plain parse).
//
//   estimate_request_bench [rounds, default 200]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "ostrane/dispatch/message_codec.h"
#include "proto/routing.pb.h"

namespace {

std::string request_bytes(int ids) {
  ::routing::EstimateRouteTimesV2Request request;
  // Nineteen-digit ids, nine-byte varints: the largest a client may send
  // short of negative ones.
  for (int i = 0; i < ids; ++i) request.add_route_node_ids(int64_t(1'000'000'000'000'000'000) + int64_t(i) * 7919);
  return request.SerializeAsString();
}

template <class F>
double best_seconds(int rounds, F&& run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void measure(const char* name, const std::string& bytes, int rounds) {
  grpc::Slice slice(bytes.data(), bytes.size());
  const grpc::ByteBuffer buffer(&slice, 1);
  size_t sink = 0;
  const double checked = best_seconds(rounds, [&] {
    ::routing::EstimateRouteTimesV2Request request;
    auto decoded = ostrane::dispatch::decode_request(buffer, request);
    if (!decoded.ok()) std::abort();
    sink += size_t(request.route_node_ids_size());
  });
  const double plain = best_seconds(rounds, [&] {
    ::routing::EstimateRouteTimesV2Request request;
    if (!request.ParseFromArray(bytes.data(), int(bytes.size()))) std::abort();
    sink += size_t(request.route_node_ids_size());
  });
  const double mb = double(bytes.size()) / 1e6;
  std::printf("%-28s %9zu bytes  check+parse %8.1f MB/s (%8.1f us)  plain parse %8.1f MB/s (%8.1f us)  ratio %.2f%s\n",
              name, bytes.size(), mb / checked, checked * 1e6, mb / plain, plain * 1e6, checked / plain,
              sink == 0 ? " (no ids?)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  measure("116,500 ids (about 1 MiB)", request_bytes(116'500), rounds);
  measure("10 ids", request_bytes(10), rounds * 100);
  return 0;
}
