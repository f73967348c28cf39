// A scripted stand-in for the vehicle bridge's command port: a TCP server
// on 127.0.0.1 with a system-chosen port that records every byte it
// receives and, for each command frame, plays one step of a script: reply
// bytes (optionally in chunks with pauses before them), then either wait
// for the next command or close. A connection whose script has run out
// stays open and silent until the client closes it or the server stops.
//
// Frames are cut by the command byte as the bridge does: 0x06 takes one
// argument byte, 0x0A eight, 0x0C and 0x0D a u16 LE length and that many
// bytes; any other byte stands alone.
//
//   FakeBridge bridge({reply_step("aa")});   // every connection: AA, then close
//   ... client sends 06 03 ...
//   EXPECT_EQ(bridge.received(0), "\x06\x03");
//
// Every connection runs in a thread of its own, so many clients may wait on
// the bridge at once. Thread safety: the accessors may be called from any
// thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrane_test {

// "aa 01 c8" -> the three bytes.
inline std::string hex_bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

class FakeBridge {
 public:
  struct Chunk {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
  };
  enum class After { next_command, close };
  // What the stand-in does once it has received one whole command frame.
  struct Step {
    std::vector<Chunk> reply;  // empty: silence
    After after = After::next_command;
  };
  using Script = std::vector<Step>;

  // One command frame as received, with the time its last byte came.
  struct Frame {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
  };

  // Connection i plays scripts[i]; later connections play the last one.
  struct PerConnection {
    std::vector<Script> scripts;
  };

  // Every connection plays `script`.
  explicit FakeBridge(Script script) : FakeBridge(PerConnection{{std::move(script)}}) {}
  explicit FakeBridge(PerConnection scripts) : scripts_(std::move(scripts.scripts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeBridge() { stop(); }

  // Closes the listener and every connection and joins the threads; the
  // port then refuses connections. Safe to call more than once.
  void stop() {
    if (stop_.exchange(true)) return;
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  size_t connection_count() const {
    std::lock_guard lock(mu_);
    return connections_.size();
  }
  // Every byte received on connection `i` (accept order), in order.
  std::string received(size_t i) const {
    std::lock_guard lock(mu_);
    if (i >= connections_.size()) return {};
    std::string all;
    for (const Frame& f : connections_[i]->frames) all += f.bytes;
    return all + connections_[i]->partial;
  }
  std::vector<Frame> frames(size_t i) const {
    std::lock_guard lock(mu_);
    if (i >= connections_.size()) return {};
    return connections_[i]->frames;
  }
  // When the client closed connection `i`, if it has.
  std::optional<std::chrono::steady_clock::time_point> closed_by_client_at(size_t i) const {
    std::lock_guard lock(mu_);
    if (i >= connections_.size()) return std::nullopt;
    return connections_[i]->closed_by_client_at;
  }

 private:
  struct Connection {
    std::vector<Frame> frames;
    std::string partial;  // bytes of a frame not yet complete
    std::optional<std::chrono::steady_clock::time_point> closed_by_client_at;
  };

  // The length of the frame starting `buffer`, or 0 while unknown.
  static size_t frame_length(const std::string& buffer) {
    if (buffer.empty()) return 0;
    const auto command = static_cast<uint8_t>(buffer[0]);
    if (command == 0x06) return 2;
    if (command == 0x0A) return 9;
    if (command == 0x0C || command == 0x0D) {
      if (buffer.size() < 3) return 0;
      return 3 + (static_cast<uint8_t>(buffer[1]) | static_cast<size_t>(static_cast<uint8_t>(buffer[2])) << 8);
    }
    return 1;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      const size_t index = connections_.size();
      connections_.push_back(std::make_unique<Connection>());
      const Script& script = scripts_[index < scripts_.size() ? index : scripts_.size() - 1];
      threads_.emplace_back([this, fd, index, script] { serve(fd, index, script); });
    }
  }

  // Waits up to `ms` for bytes; false once the server stops.
  bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  // Sends everything unless the client goes or the server stops first.
  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sleeps `pause` unless the server stops first.
  bool pause(std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < end) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !stop_;
  }

  void serve(int fd, size_t index, Script script) {
    size_t next_step = 0;
    std::string buffer;
    bool open = true;
    while (open && !stop_) {
      if (!wait_readable(fd, 20)) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::lock_guard lock(mu_);
        connections_[index]->closed_by_client_at = std::chrono::steady_clock::now();
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t len = frame_length(buffer); len > 0 && buffer.size() >= len; len = frame_length(buffer)) {
        const std::string frame = buffer.substr(0, len);
        buffer.erase(0, len);
        {
          std::lock_guard lock(mu_);
          connections_[index]->frames.push_back({frame, std::chrono::steady_clock::now()});
        }
        if (next_step >= script.size()) continue;  // out of script: silent
        const Step& step = script[next_step++];
        for (const Chunk& c : step.reply) {
          if (!pause(c.pause_before) || !send_all(fd, c.bytes)) break;
        }
        if (step.after == After::close) {
          open = false;
          break;
        }
      }
      std::lock_guard lock(mu_);
      connections_[index]->partial = buffer;
    }
    ::close(fd);
  }

  const std::vector<Script> scripts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> connections_;  // guarded by mu_
  std::vector<std::thread> threads_;                       // guarded by mu_
};

// A step replying `hex` in one piece.
inline FakeBridge::Step reply_step(std::string_view hex, FakeBridge::After after = FakeBridge::After::close) {
  return {{{hex_bytes(hex), std::chrono::milliseconds(0)}}, after};
}

}  // namespace ostrane_test
