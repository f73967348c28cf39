// A UDP receiver for tests that stand in for the head unit: binds
// 127.0.0.1 on a system-chosen port and collects every datagram with its
// arrival time in a thread of its own until destroyed.
//
// Thread safety: the accessors may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/time_scale.h"

namespace ostrane_test {

struct Datagram {
  std::chrono::steady_clock::time_point arrived;
  std::vector<uint8_t> bytes;

  std::string_view magic() const {
    return bytes.size() >= 4 ? std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) : std::string_view();
  }
  // The little-endian value of type T at `offset` (host order is little-endian here).
  template <class T>
  T at(size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
  }
};

class UdpCollector {
 public:
  UdpCollector() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpCollector() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpCollector(const UdpCollector&) = delete;
  UdpCollector& operator=(const UdpCollector&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Datagram> all() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The datagrams whose magic is `magic`, in arrival order.
  std::vector<Datagram> with_magic(std::string_view magic) const {
    std::vector<Datagram> out;
    for (Datagram& d : all()) {
      if (d.magic() == magic) out.push_back(std::move(d));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    received_.clear();
  }
  // Waits until `done(all())` holds; false after `timeout` (scaled).
  bool wait_until(const std::function<bool(const std::vector<Datagram>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return ostrane_test::eventually([&] { return done(all()); }, timeout);
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      Datagram d{std::chrono::steady_clock::now(), std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
      std::lock_guard lock(mu_);
      received_.push_back(std::move(d));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Datagram> received_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace ostrane_test
