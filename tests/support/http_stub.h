// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the server's outgoing
// HTTP: fixed answers by request path, one connection per request
// ("Connection: close"), and a count of the requests each path received.
//
// An answer is the raw bytes sent back (status line, headers, body), so a
// test can send a body shorter than its Content-Length; a stalling answer
// sends its bytes and then keeps the connection open until the client hangs
// up (noted, see hangups()) or the stub stops. Paths without an answer get
// "404 Not Found".
//
// Thread safety: every member may be called from any thread; the stub's own
// threads end in stop() or the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace ostrane::testing {

class HttpStub {
 public:
  struct Answer {
    std::string bytes;
    bool stall = false;  // keep the connection open after the bytes
  };

  // "HTTP/1.1 <status_line>" with a Content-Length matching `body`.
  static Answer reply(const std::string& status_line, const std::string& body,
                      const std::string& extra_headers = "") {
    return {"HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body,
            false};
  }

  HttpStub() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = ostrane_test::bind_loopback(listener_);
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~HttpStub() { stop(); }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }

  // Requests received for `path` so far.
  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  // Clients that hung up on a stalling answer so far.
  int hangups() const { return hangups_.load(); }

  // Closes the listener (new connections are refused) and ends every
  // connection; waits for the stub's threads.
  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mu_);
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // "GET <path> HTTP/1.1"
    const size_t first = request.find(' ');
    const size_t second = first == std::string::npos ? first : request.find(' ', first + 1);
    const std::string path = second == std::string::npos ? "" : request.substr(first + 1, second - first - 1);
    Answer answer = reply("404 Not Found", "");
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
    while (answer.stall && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        ++hangups_;
        break;
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hangups_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::map<std::string, int> hits_;        // guarded by mu_
  std::vector<std::thread> handlers_;      // guarded by mu_
};

}  // namespace ostrane::testing
