// A slow client closed for room at the connection cap with a call in
// progress, which sends more calls after the server's final GOAWAY (as a
// client that has not read it yet does), then catches up: what the server
// did with its call and with each later one, against the real server on
// `port`. Header-only; for tests and benchmarks.
//
// The cap is held from ostrane_test::second_address by the slow client,
// opened first, and connections that each keep a call in progress, so the
// slow client, idle longest, is the one a newcomer from 127.0.0.1 closes.
// A call stays in progress because its client's SETTINGS give every
// stream a flow-control window of 0: the server can write no reply until
// a WINDOW_UPDATE opens it. The first later call's header block adds a
// field to the HPACK dynamic table and the others name it by index, so
// only a server whose decoder took every block can read them.
//
// Thread safety: one scenario per thread; the server's connections are
// held only while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrane/transport/transport_limits.h"
#include "tests/support/cap_clients.h"
#include "tests/support/raw_http2.h"
#include "tests/support/second_address.h"
#include "tests/support/time_scale.h"

namespace ostrane_test {

struct SlowClientClosed {
  bool closed_for_room = false;  // the final GOAWAY came, naming its call
  bool newcomer_answered = false;
  bool answered = false;  // its call in progress got its reply, then trailers
  // How each later call ended, "stream <id>: RST_STREAM <code>;" (7:
  // REFUSED_STREAM), or "stream <id>: <frame type>;" for any other frame
  // the server wrote on it.
  std::string later;
  std::string frames;  // what the slow client read, for failure messages
};

// A raw connection from `source` whose calls wait for their windows; null
// when the server did not take it (the cap is reached).
inline std::unique_ptr<RawHttp2Connection> holding_replies(const char* source, int port) {
  auto c = std::make_unique<RawHttp2Connection>(RawHttp2Connection::Connected{connect_from(source, port)});
  if (!c->connected() || !taken(*c)) return nullptr;
  c->send_frame(h2::settings, 0, 0, std::string{0, char(h2::settings_initial_window_size), 0, 0, 0, 0});
  return c;
}

inline SlowClientClosed slow_client_closed_for_room(int port, uint32_t later_calls = 2) {
  using namespace std::chrono_literals;
  SlowClientClosed out;
  auto slow = holding_replies(second_address, port);
  if (!slow) return out;
  start_call(*slow, ping_path, true, 1);
  if (!read_by_server(*slow)) return out;
  std::vector<std::unique_ptr<RawHttp2Connection>> holders;
  for (size_t i = 0; i < ostrane::transport::max_connections; ++i) {
    auto c = holding_replies(second_address, port);
    if (!c) break;
    start_call(*c, ping_path, true, 1);
    read_by_server(*c);
    holders.push_back(std::move(c));
  }
  out.newcomer_answered = ping(own_connection(port), scaled(5s)).ok();
  // The first GOAWAY and a PING, left unanswered; the final GOAWAY half a
  // second later.
  slow->clear_frames();
  out.closed_for_room = slow->read_until(
      [&] {
        for (const auto& f : slow->frames()) {
          if (f.type == h2::goaway && f.u32_at(0) == 1) return true;
        }
        return false;
      },
      scaled(5s));
  std::string sent;
  for (uint32_t i = 0; i < later_calls; ++i) {
    const uint32_t stream = 3 + 2 * i;
    // A literal with incremental indexing (0x40) first; index 62 after it.
    const std::string field = i == 0 ? std::string{0x40, 6} + "x-slow" + std::string{3} + "one" : std::string{char(0xbe)};
    sent += RawHttp2Connection::frame_bytes(h2::headers, h2::end_headers, stream, grpc_request_block(ping_path) + field) +
            RawHttp2Connection::frame_bytes(h2::data, h2::end_stream, stream, std::string(5, '\0'));
  }
  // Then it catches up: the window of its call opens.
  sent += RawHttp2Connection::frame_bytes(h2::window_update, 0, 1, std::string{0, 0, char(0xff), char(0xff)});
  slow->send_bytes(sent);
  slow->read_until([&] { return answered(*slow, 1); }, scaled(5s));
  out.answered = slow->find(h2::data, 1) != nullptr && answered(*slow, 1);
  for (const auto& f : slow->frames()) {
    if (f.stream < 2 || f.stream > 2 + 2 * later_calls) continue;
    out.later += "stream " + std::to_string(f.stream) + ": " +
                 (f.type == h2::rst_stream ? "RST_STREAM " + std::to_string(f.u32_at(0)) : std::to_string(f.type)) + ";";
  }
  out.frames = slow->summary();
  return out;
}

}  // namespace ostrane_test
