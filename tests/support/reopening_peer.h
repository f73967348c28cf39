// A peer that keeps raw HTTP/2 connections to the server open from
// addresses of its own (one, or many taken in turn): each opened (the
// preface, the server's settings acknowledged) and set up as the caller
// says, then ticked every period; one the server closes is opened again
// at once, from the same address. Header-only.
//
// Thread safety: the connections are the peer's thread's alone; reopened()
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http2.h"
#include "tests/support/second_address.h"

namespace ostrane_test {

class ReopeningPeer {
 public:
  struct Actions {
    // On a connection just opened; the peer waits for what it waits for.
    std::function<void(RawHttp2Connection&)> opened = [](RawHttp2Connection&) {};
    // Every period, with how many ticks the connection had before.
    std::function<void(RawHttp2Connection&, uint32_t)> tick = [](RawHttp2Connection&, uint32_t) {};
  };

  // Connection i from sources[i % sources.size()].
  ReopeningPeer(std::vector<std::string> sources, int port, size_t count, std::chrono::milliseconds every,
                Actions actions)
      : thread_([this, sources = std::move(sources), port, count, every, actions = std::move(actions)] {
          std::vector<std::unique_ptr<RawHttp2Connection>> c(count);
          std::vector<uint32_t> ticks(count, 0);
          for (auto next = std::chrono::steady_clock::now(); !stop_.load(); next += every) {
            for (size_t i = 0; i < count && !stop_.load(); ++i) {
              if (c[i]) c[i]->read_available(std::chrono::milliseconds(0));
              if (!c[i] || !c[i]->open()) {
                reopened_ += c[i] != nullptr;
                const int fd = connect_from(sources[i % sources.size()].c_str(), port);
                c[i] = std::make_unique<RawHttp2Connection>(RawHttp2Connection::Connected{fd});
                if (!c[i]->connected()) continue;  // refused: again next round
                c[i]->send_frame(h2::settings, h2::ack, 0, "");
                actions.opened(*c[i]);
                ticks[i] = 0;
              }
              c[i]->clear_frames();
              actions.tick(*c[i], ticks[i]++);
            }
            std::this_thread::sleep_until(next + every);
          }
        }) {}
  ReopeningPeer(std::string source, int port, size_t count, std::chrono::milliseconds every, Actions actions)
      : ReopeningPeer(std::vector<std::string>{std::move(source)}, port, count, every, std::move(actions)) {}
  ~ReopeningPeer() {
    stop_.store(true);
    thread_.join();
  }
  ReopeningPeer(const ReopeningPeer&) = delete;
  ReopeningPeer& operator=(const ReopeningPeer&) = delete;

  // Connections the server closed, each opened again.
  size_t reopened() const { return reopened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace ostrane_test
