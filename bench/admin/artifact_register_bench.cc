// Registering a large graph file through the real server.
//
// 1. The file's SHA-256 computed by the function the registration uses
//    (streamed in chunks) against `sha256sum` on the same file, alternately,
//    twice each, both from the page cache (a first sha256sum run warms it):
//    throughput and the ratio to sha256sum (target at least 0.8).
// 2. The durable copy alone (copy_file_range, fsync, rename): time.
// 3. RegisterGraphArtifact against a forked `ostrane` binary over gRPC: the
//    call's time (copy + digest of the copy + store write) and the server's
//    resident memory before, at its highest while the call runs (sampled
//    every 10 ms) and after (target: growth under 16 MiB).
// The file's bytes are pseudo-random: copy and digest do not depend on
// whether they form a valid graph.
//
// Usage: artifact_register_bench [size in GiB, default 2] [directory]

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/support/process_stats.h"
#include "bench/support/spawned_server.h"
#include "ostrane/admin/artifact_files.h"
#include "proto/admin.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

using ostrane_bench::seconds_since;

// The resident size of process `pid` in MiB (negative when unreadable).
double rss_mib(pid_t pid) { return double(ostrane_bench::status_kib(pid, "VmRSS")) / 1024.0; }

bool write_file(const std::string& path, uint64_t bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<uint64_t> block((8u << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t written = 0; written < bytes;) {
    for (uint64_t& word : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      word = x;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes - written, block.size() * 8));
    if (std::fwrite(block.data(), 1, n, out) != n) return std::fclose(out), false;
    written += n;
  }
  return std::fclose(out) == 0;
}

// Seconds that `sha256sum` takes over `path`, and its digest.
double time_sha256sum(const std::string& path, std::string& digest) {
  const auto start = Clock::now();
  std::FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
  char out[65] = {};
  const size_t n = pipe ? std::fread(out, 1, 64, pipe) : 0;
  if (pipe) ::pclose(pipe);
  digest.assign(out, n);
  return seconds_since(start);
}

pid_t start_server(const std::string& dir, int port) {
  return ostrane_bench::spawn_server({.binary = OSTRANE_BINARY, .dir = dir, .port = port});
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 2.0;
  const uint64_t bytes = static_cast<uint64_t>(gib * double(1ull << 30));
  std::string dir_template = std::string(argc > 2 ? argv[2] : "/tmp") + "/artifact_register_bench_XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr || bytes == 0) {
    std::fprintf(stderr, "usage: artifact_register_bench [GiB] [directory]\n");
    return 2;
  }
  const std::string dir = dir_template;
  const std::string source = dir + "/source.bin";
  std::printf("file: %.2f GiB (%llu bytes) in %s\n", gib, static_cast<unsigned long long>(bytes), dir.c_str());
  if (!write_file(source, bytes)) return std::fprintf(stderr, "cannot write %s\n", source.c_str()), 1;
  const double mib = double(bytes) / double(1 << 20);

  // 1. Digest throughput, page cache warmed by a first sha256sum run.
  std::string reference;
  time_sha256sum(source, reference);
  double best_ours = 1e9, best_theirs = 1e9;
  for (int round = 0; round < 2; ++round) {
    std::string theirs;
    const double t_theirs = time_sha256sum(source, theirs);
    const auto start = Clock::now();
    auto ours = ostrane::admin::compute_file_sha256_hex(source);
    const double t_ours = seconds_since(start);
    if (!ours.ok() || *ours != theirs) return std::fprintf(stderr, "digests differ\n"), 1;
    std::printf("round %d: registration's digest %.0f MiB/s, sha256sum %.0f MiB/s\n", round + 1, mib / t_ours,
                mib / t_theirs);
    best_ours = std::min(best_ours, t_ours);
    best_theirs = std::min(best_theirs, t_theirs);
  }
  std::printf("digest throughput: %.0f MiB/s against sha256sum %.0f MiB/s: ratio %.2f (target >= 0.80)\n",
              mib / best_ours, mib / best_theirs, best_theirs / best_ours);

  // 2. The durable copy alone.
  {
    const auto start = Clock::now();
    auto copied = ostrane::admin::copy_file_durably(source, dir + "/copy.bin");
    const double t = seconds_since(start);
    if (!copied.ok()) return std::fprintf(stderr, "copy: %s\n", copied.error().debug().c_str()), 1;
    std::printf("durable copy (copy_file_range, fsync, rename): %.2f s, %.0f MiB/s\n", t, mib / t);
    std::filesystem::remove(dir + "/copy.bin");
  }

  // 3. Registration through the server.
  const int port = ostrane_bench::free_loopback_port();
  const pid_t server = start_server(dir, port);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
    ::kill(server, SIGKILL);
    return std::fprintf(stderr, "server did not start\n"), 1;
  }
  auto stub = admin::AdminService::NewStub(channel);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let start-up settle
  const double rss_before = rss_mib(server);
  std::atomic<bool> done{false};
  double rss_max = rss_before;
  std::thread sampler([&] {
    while (!done.load()) {
      rss_max = std::max(rss_max, rss_mib(server));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  admin::RegisterGraphArtifactRequest request;
  request.set_artifact_id("bench");
  request.set_source_path(source);
  admin::RegisterGraphArtifactResponse reply;
  grpc::ClientContext ctx;
  const auto start = Clock::now();
  grpc::Status status = stub->RegisterGraphArtifact(&ctx, request, &reply);
  const double t = seconds_since(start);
  done = true;
  sampler.join();
  const double rss_after = rss_mib(server);
  admin::ListGraphArtifactsResponse listed;
  grpc::ClientContext list_ctx;
  stub->ListGraphArtifacts(&list_ctx, {}, &listed);
  const bool digest_ok = listed.artifacts_size() == 1 && listed.artifacts(0).checksum_sha256() == reference;
  std::printf("RegisterGraphArtifact: %s \"%s\", %.2f s (copy + digest of the copy), digest %s\n",
              status.ok() && reply.success() ? "ok" : "FAILED", reply.message().c_str(), t,
              digest_ok ? "equals sha256sum" : "DIFFERS");
  std::printf("server RSS: %.1f MiB before, %.1f MiB at most during, %.1f MiB after: growth %.1f MiB (target < 16)\n",
              rss_before, rss_max, rss_after, rss_max - rss_before);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
