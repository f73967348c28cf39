// A scripted stand-in for gpsd: a TCP server on 127.0.0.1 with a
// system-chosen port that runs a script for each connection it accepts, one
// connection at a time, in a thread of its own. When the script returns the
// server closes the connection (a clean close, as gpsd does).
//
// Thread safety: the script runs in the server's thread; the accessors may
// be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/time_scale.h"

namespace ostrane_test {

class FakeGpsdConnection {
 public:
  FakeGpsdConnection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // Up to `n` bytes, fewer when the client closes or `timeout` (scaled)
  // passes.
  std::string read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (out.size() < n && wait_readable(deadline)) {
      char buf[4096];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // Sends everything it can; false once the client has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // False once the server is being stopped.
  bool running() const { return !stop_; }

  // Waits until the client closes the connection (true) or `timeout`
  // (scaled) passes or the server stops (false); incoming bytes are dropped.
  bool wait_for_close(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (wait_readable(deadline)) {
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  // True when the socket is readable before `deadline` and the server runs.
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    while (!stop_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) > 0) return true;
    }
    return false;
  }

  int fd_;
  const std::atomic<bool>& stop_;
};

class FakeGpsd {
 public:
  // `script(connection, index)` serves the connection with that index (0
  // for the first).
  using Script = std::function<void(FakeGpsdConnection&, int)>;

  explicit FakeGpsd(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGpsd() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  FakeGpsd(const FakeGpsd&) = delete;
  FakeGpsd& operator=(const FakeGpsd&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits (scaled `timeout`) until `count` connections were accepted.
  bool wait_for_connections(size_t count, std::chrono::milliseconds timeout) const {
    return eventually([&] { return accepted().size() >= count; }, timeout);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int index = 0;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(accepted_.size());
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      FakeGpsdConnection connection(fd, stop_);
      script_(connection, index);
      ::close(fd);
    }
  }

  const Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace ostrane_test
