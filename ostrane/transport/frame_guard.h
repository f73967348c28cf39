// The rules a client's HTTP/2 frames must keep, followed from the frame
// headers both ways (never a payload).
//
// The rules, against floods grpc 1.51's HTTP/2 reader lets through (every
// limit from transport_limits.h):
//   - a header block continued without end (HEADERS without END_HEADERS,
//     then CONTINUATION frames): grpc buffers a header value that is not
//     yet complete however long it is declared, and checks the header-list
//     limit only once the client has acknowledged the settings; a block
//     runs to at most max_header_block_bytes, and at most
//     max_blocks_in_progress are continued at once over all connections;
//   - streams opened before the client acknowledges the settings: grpc
//     applies the concurrent-stream limit only after that acknowledgement,
//     so the guard applies it before (to the streams neither side has
//     ended);
//   - streams opened and reset at once, over and over (a "rapid reset"):
//     resets are drawn from a ResetBudget (reset_budget.h);
//   - PING and SETTINGS frames sent without reading the replies: a client
//     may owe the server at most max_replies_unwritten of them;
//   - more than max_open_calls streams opened above the last one a GOAWAY
//     of ours named (a client opens none once it has read the GOAWAY).
// A client that breaks one loses the connection. Fewer streams above the
// GOAWAY's last are refused alone, the connection going on: their frames
// reach grpc rewritten to the even stream below, which grpc skips, header
// block decoded all the same; the close answers them (connection_drain.h).
//
// The calls open over all connections are counted in a TransportLoad the
// guards share; a call that takes them past max_server_calls is for the
// register to settle (Verdict::over_calls) before grpc reads it.
//
// Following the frames, the guard also tells what the connection does:
// its Standing for the connection cap (standing.h), and the PINGs each
// side has answered for the drain (connection_drain.h).
//
// Thread safety: none; the connection register locks a guard per
// connection (the TransportLoad is atomic). A test gives it its own clock.
// Ownership: the load and the pool must outlive the guard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ostrane/transport/frame_reader.h"
#include "ostrane/transport/reset_budget.h"
#include "ostrane/transport/standing.h"
#include "ostrane/transport/transport_limits.h"

namespace ostrane::transport {

// What the guards of all connections hold at once.
struct TransportLoad {
  std::atomic<uint32_t> calls{0};   // open calls
  std::atomic<uint32_t> blocks{0};  // header blocks continued, not yet ended
};

class FrameGuard {
 public:
  // A steady clock in milliseconds (times wrap; only differences count).
  using Clock = uint32_t (*)();
  static uint32_t steady_ms();

  FrameGuard(TransportLoad& load, ResetPool& pool, Clock now_ms = steady_ms);

  enum class Verdict {
    ok,          // every byte followed
    broke_rule,  // the connection must close (and so on for every call after)
    over_calls,  // a call took the server's count past max_server_calls
  };
  struct Fed {
    size_t bytes;  // followed, up to the frame the verdict is about
    Verdict verdict;
  };
  // Follows up to `n` more bytes the client sent, rewriting those of
  // refused streams in place.
  Fed client_bytes(uint8_t* bytes, size_t n);
  // Follows `n` more bytes written to the client (grpc's or our own).
  void server_bytes(const uint8_t* bytes, size_t n);
  // The connection must close: client_bytes() fails from now on. The
  // call whose Verdict::over_calls led to it is dropped from the load
  // first: grpc never reads it.
  void fail_over_calls();

  // Streams the client opens above `last` are refused from now on.
  void refuse_streams_above(uint32_t last) { refuse_above_ = last; }
  // The streams refused since the last call, each handed out once.
  std::span<const uint32_t> take_refused();
  // Takes this connection's calls and header block out of the load, once:
  // the connection is gone, or going and counted apart.
  void release_load();

  // True when the server's output is between frames, so a frame of our
  // own may be written.
  bool server_at_frame_boundary() const { return server_.at_boundary(); }
  // True once grpc has begun the server's side of the connection: its
  // first frame must be its SETTINGS, and a client takes anything else
  // for a broken server (a failed connect, retried only after a back-off).
  bool server_greeted() const { return server_greeted_; }
  // The highest stream the client has opened (for a GOAWAY).
  uint32_t last_client_stream() const { return last_stream_; }
  // PINGs (not acknowledgements) written to the client, and the client's
  // acknowledgements read: a client answers PINGs in order.
  uint32_t server_pings() const { return server_pings_; }
  uint32_t client_ping_acks() const { return client_ping_acks_; }

  Standing standing() const;

 private:
  struct Call {
    uint32_t stream;
    uint32_t opened_ms;
    bool request_ended;
  };
  bool client_frame(const FrameReader::Header& h, bool& over_calls);
  void server_frame(const FrameReader::Header& h);
  void open_call(uint32_t stream, bool ended, bool& over_calls);
  Call* find(uint32_t stream);
  void close(uint32_t stream);
  bool begin_block();
  void block_ended();

  TransportLoad& load_;
  const Clock now_ms_;
  ResetBudget resets_;
  FrameReader client_{24};  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  FrameReader server_{0};
  size_t block_bytes_ = 0;
  bool in_block_ = false;
  bool settings_acknowledged_ = false;
  bool server_greeted_ = false;
  bool failed_ = false;
  bool released_ = false;
  uint32_t last_stream_ = 0;  // the highest stream id opened
  uint32_t refuse_above_ = UINT32_MAX;
  uint32_t refused_[max_open_calls] = {};  // streams refused, in order
  uint32_t refused_count_ = 0, refused_taken_ = 0;  // of them, handed out
  uint32_t server_pings_ = 0, client_ping_acks_ = 0;
  // PINGs and SETTINGS received whose acknowledgement grpc has not written.
  uint32_t pings_owed_ = 0;
  uint32_t settings_owed_ = 0;
  // Open calls; beyond the array a call goes untracked (grpc refuses a
  // stream beyond max_open_calls once the settings are acknowledged, and
  // the guard before).
  Call calls_[2 * max_open_calls] = {};
  uint32_t calls_open_ = 0;
  Standing standing_;
};

}  // namespace ostrane::transport
