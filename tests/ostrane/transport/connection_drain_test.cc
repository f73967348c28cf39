// The graceful close of one connection, step by step on a clock the test
// sets: what is written, when the socket is shut, and how a client that
// answers, one that never reads, and grpc half-way through a frame change
// it.
#include "ostrane/transport/connection_drain.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/raw_http2.h"

namespace ostrane::transport {
namespace {

namespace h2 = ostrane_test::h2;
using ostrane_test::Http2Frame;
using ostrane_test::RawHttp2Connection;
using Shut = ConnectionDrain::Shut;
using Reason = ConnectionDrain::Reason;

uint32_t test_now_ms = 0;
uint32_t test_clock() { return test_now_ms; }

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, size_t payload_bytes) {
  return RawHttp2Connection::frame_bytes(type, flags, stream, std::string(payload_bytes, '\0'));
}

// A connection as the drain sees it: a guard fed from both sides, and what
// the drain writes, collected as the client would read it. grpc has
// written its SETTINGS, unless `greeted` is false.
struct Harness {
  TransportLoad load;
  ResetPool pool{test_now_ms};
  FrameGuard guard{load, pool, test_clock};
  ConnectionDrain drain;
  std::string written;
  size_t room = SIZE_MAX;  // bytes the socket takes

  explicit Harness(bool greeted = true) {
    if (greeted) server(frame(h2::settings, 0, 0, 0));
  }

  void client(std::string bytes) {
    ASSERT_EQ(guard.client_bytes(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()).verdict,
              FrameGuard::Verdict::ok);
  }
  void server(const std::string& bytes) {
    guard.server_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // flush() and step() as the register takes them.
  Shut act() {
    Shut shut = Shut::none;
    for (int round = 0; round < 3 && shut == Shut::none; ++round) {
      drain.flush(guard, [&](const uint8_t* bytes, size_t n) {
        const size_t took = std::min(n, room);
        room -= took;
        written.append(reinterpret_cast<const char*>(bytes), took);
        return long(took);
      });
      shut = drain.step(guard, test_now_ms);
    }
    return shut;
  }
  // The GOAWAYs, PINGs and RST_STREAMs written so far: "G<last stream>",
  // "P", "R<stream>/<code>".
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (size_t at = 0; at + 9 <= written.size();) {
      const size_t n = size_t(uint8_t(written[at])) << 16 | size_t(uint8_t(written[at + 1])) << 8 | uint8_t(written[at + 2]);
      Http2Frame f;
      f.payload = written.substr(at + 9, n);
      if (uint8_t(written[at + 3]) == h2::goaway) out.push_back("G" + std::to_string(f.u32_at(0)));
      if (uint8_t(written[at + 3]) == h2::ping) out.push_back("P");
      if (uint8_t(written[at + 3]) == h2::rst_stream) {
        out.push_back("R" + std::to_string(uint8_t(written[at + 8])) + "/" + std::to_string(f.u32_at(0)));
      }
      at += 9 + n;
    }
    return out;
  }
};

const std::string opening = RawHttp2Connection::opening_bytes();
using Frames = std::vector<std::string>;

// Begins the close of a connection that has had stream 1, and answers the
// PING: what the register is to shut then. The final GOAWAY is written.
Shut told_after_its_answer(Harness& c) {
  c.drain.begin(c.guard, test_now_ms, false, Reason::room);
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_EQ(c.frames(), (Frames{"G2147483647", "P"}));
  c.client(frame(h2::ping, h2::ack, 0, 8));
  const Shut shut = c.act();
  EXPECT_EQ(c.frames(), (Frames{"G2147483647", "P", "G1"}));
  return shut;
}

// A connection that has had no call answered and has none in progress a
// while after it opened, or that stalls a call, is told and cut at once;
// a client that may be starting a call now is asked first.
TEST(ConnectionDrainTest, HowACloseBeginsFollowsWhatTheConnectionHasDone) {
  struct Case {
    const char* name;
    std::string sent;  // before the close begins
    uint32_t age_ms;   // of the connection when it does
    bool unread;       // bytes of the client's not yet read
    Frames want;
    Shut shut;
    std::string rest;  // what a client that goes on sends before its next stream
  };
  const Frames asked = {"G2147483647", "P"};
  const Case cases[] = {
      {"nothing at all, a while", "", close_ack_wait_ms, false, {"G0"}, Shut::both, opening},
      {"a handshake only, a while", opening, close_ack_wait_ms, false, {"G0"}, Shut::both, ""},
      {"a handshake and a call still arriving, a while, never one answered",
       opening + frame(h2::headers, h2::end_headers, 1, 40), close_ack_wait_ms, false, {"G1"}, Shut::both, ""},
      {"a call whose request began a stall ago, one answered before",
       opening + frame(h2::headers, h2::end_headers | h2::end_stream, 1, 40) +
           frame(h2::headers, h2::end_headers, 3, 40),
       stalled_call_ms, false, {"G3"}, Shut::both, ""},
      {"silent since it connected just now", "", close_ack_wait_ms - 1, false, asked, Shut::none, ""},
      {"its first bytes not yet read", "", close_ack_wait_ms, true, asked, Shut::none, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test_now_ms = 1'000;
    Harness c;
    if (!k.sent.empty()) c.client(k.sent);
    test_now_ms += k.age_ms;
    c.drain.begin(c.guard, test_now_ms, k.unread, Reason::room);
    EXPECT_EQ(c.act(), k.shut);
    EXPECT_EQ(c.frames(), k.want);
    if (k.shut != Shut::both) continue;
    EXPECT_EQ(c.drain.deadline_ms(), std::nullopt);
    // A stream the client sent before it read the GOAWAY is refused: it
    // learns so from the end of the connection, and retries it elsewhere
    // as not processed.
    c.client(k.rest + frame(h2::headers, h2::end_headers, 5, 40));
    EXPECT_EQ(c.act(), Shut::none);
    EXPECT_EQ(c.frames(), k.want);
  }
}

TEST(ConnectionDrainTest, AnIdleClientThatAnswersIsToldFirstThenClosed) {
  test_now_ms = 1'500;
  Harness c;
  c.client(opening + frame(h2::headers, h2::end_headers | h2::end_stream, 1, 40));
  c.server(frame(h2::headers, h2::end_headers | h2::end_stream, 1, 10));
  EXPECT_EQ(told_after_its_answer(c), Shut::write);
  // Shut both ways once it has had time to close its end.
  test_now_ms += close_linger_ms - 1;
  EXPECT_EQ(c.act(), Shut::none);
  test_now_ms += 1;
  EXPECT_EQ(c.act(), Shut::both);
  EXPECT_EQ(c.drain.deadline_ms(), std::nullopt);
}

TEST(ConnectionDrainTest, CallsInProgressEndBeforeTheSocketIsShut) {
  test_now_ms = 2'000;
  Harness c;
  // A stream in progress, and a grpc PING of its own already out.
  c.client(opening + frame(h2::headers, h2::end_headers | h2::end_stream, 1, 40));
  c.server(frame(h2::ping, 0, 0, 8));
  c.drain.begin(c.guard, test_now_ms, false, Reason::room);
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_EQ(c.frames(), (Frames{"G2147483647", "P"}));
  // Streams the client opens before it reads the GOAWAY are taken.
  c.client(frame(h2::headers, h2::end_headers | h2::end_stream, 3, 40));
  // The answer to grpc's PING is not the answer to ours.
  c.client(frame(h2::ping, h2::ack, 0, 8));
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_EQ(c.frames().size(), 2u);
  // Ours: the final GOAWAY names the last stream opened.
  c.client(frame(h2::ping, h2::ack, 0, 8));
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_EQ(c.frames(), (Frames{"G2147483647", "P", "G3"}));
  // The calls end: then the socket is shut for writing.
  c.server(frame(h2::headers, h2::end_headers | h2::end_stream, 1, 10));
  EXPECT_EQ(c.act(), Shut::none);
  c.server(frame(h2::headers, h2::end_headers | h2::end_stream, 3, 10));
  EXPECT_EQ(c.act(), Shut::write);
}

// A client that has not answered in time gets the final GOAWAY. Closed
// for room, it may only be slow: its calls in progress keep the grace, and
// once they have ended it is shut as one that answered; with none, or
// closed for leaving its replies unread, it is cut at once.
TEST(ConnectionDrainTest, AClientThatDoesNotAnswerInTimeLosesNoCallOfItsOwnToTheClose) {
  struct Case {
    const char* name;
    Reason reason;
    bool in_progress;          // call 1 not yet answered when the wait ends
    uint32_t answered_after;   // ms after the wait ends; 0: never
    std::vector<Shut> shuts;   // at the wait's end, once call 1 is answered, a linger later
  };
  const Case cases[] = {
      {"for room, a call in progress", Reason::room, true, 300, {Shut::none, Shut::write, Shut::both}},
      {"for room, a call in progress past the grace", Reason::room, true, 0, {Shut::none, Shut::both}},
      {"for room, idle", Reason::room, false, 0, {Shut::both}},
      {"for its unread replies", Reason::unread_replies, true, 0, {Shut::both}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test_now_ms = 3'000;
    Harness c;
    c.client(opening + frame(h2::headers, h2::end_headers | h2::end_stream, 1, 40));
    if (!k.in_progress) c.server(frame(h2::headers, h2::end_headers | h2::end_stream, 1, 10));
    c.drain.begin(c.guard, test_now_ms, false, k.reason);
    EXPECT_EQ(c.act(), Shut::none);
    test_now_ms += close_ack_wait_ms - 1;
    EXPECT_EQ(c.act(), Shut::none);
    test_now_ms += 1;
    std::vector<Shut> shuts{c.act()};
    EXPECT_EQ(c.frames(), (Frames{"G2147483647", "P", "G1"}));
    if (shuts.back() == Shut::none) {
      if (k.answered_after != 0) {
        test_now_ms += k.answered_after;
        EXPECT_EQ(c.act(), Shut::none);
        c.server(frame(h2::headers, h2::end_headers | h2::end_stream, 1, 10));
        shuts.push_back(c.act());
        test_now_ms += close_linger_ms;
      } else {
        test_now_ms += close_grace_ms - 1;
        EXPECT_EQ(c.act(), Shut::none);
        test_now_ms += 1;
      }
      shuts.push_back(c.act());
    }
    EXPECT_EQ(shuts, k.shuts);
  }
}

// Streams the client opened before it read the final GOAWAY are refused
// one by one, after it; the calls it named still end before the socket is
// shut, and the refusals are written before that too.
TEST(ConnectionDrainTest, StreamsAboveTheFinalGoawayAreRefusedAndTheCallsBelowGoOn) {
  test_now_ms = 3'200;
  Harness c;
  c.client(opening + frame(h2::headers, h2::end_headers | h2::end_stream, 1, 40));
  EXPECT_EQ(told_after_its_answer(c), Shut::none);
  c.client(frame(h2::headers, h2::end_headers, 3, 40) + frame(h2::data, h2::end_stream, 3, 5) +
           frame(h2::headers, h2::end_headers | h2::end_stream, 5, 40));
  c.room = 0;
  EXPECT_EQ(c.act(), Shut::none);
  c.server(frame(h2::headers, h2::end_headers | h2::end_stream, 1, 10));
  // The call has ended, but the refusals are not out yet.
  EXPECT_EQ(c.act(), Shut::none);
  c.room = SIZE_MAX;
  EXPECT_EQ(c.act(), Shut::write);
  EXPECT_EQ(c.frames(), (Frames{"G2147483647", "P", "G1", "R3/7", "R5/7"}));
}

TEST(ConnectionDrainTest, AStreamGoingOnPastTheGraceIsCut) {
  test_now_ms = 3'500;
  Harness c;
  c.client(opening + frame(h2::headers, h2::end_headers | h2::end_stream, 1, 40));
  EXPECT_EQ(told_after_its_answer(c), Shut::none);
  test_now_ms += close_grace_ms - 1;
  EXPECT_EQ(c.act(), Shut::none);
  test_now_ms += 1;
  EXPECT_EQ(c.act(), Shut::write);
}

TEST(ConnectionDrainTest, OurFramesGoBetweenGrpcsAndHoldItOnceBegun) {
  test_now_ms = 4'000;
  Harness c;
  c.client(opening + frame(h2::headers, h2::end_headers | h2::end_stream, 1, 40));
  // grpc half-way through a frame: nothing of ours yet.
  const std::string reply = frame(h2::data, 0, 1, 100);
  c.server(reply.substr(0, 50));
  c.drain.begin(c.guard, test_now_ms, false, Reason::room);
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_TRUE(c.written.empty());
  EXPECT_FALSE(c.drain.mid_frame());
  c.server(reply.substr(50));
  // The socket takes 20 bytes: our GOAWAY is begun, and grpc must wait.
  c.room = 20;
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_EQ(c.written.size(), 20u);
  EXPECT_TRUE(c.drain.mid_frame());
  EXPECT_FALSE(c.guard.server_at_frame_boundary());
  c.room = SIZE_MAX;
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_FALSE(c.drain.mid_frame());
  EXPECT_EQ(c.frames(), (Frames{"G2147483647", "P"}));
}

// A newcomer closed before grpc has written its SETTINGS: the client
// would take a GOAWAY first for a broken server and back off.
TEST(ConnectionDrainTest, NothingOfOursGoesBeforeGrpcsSettings) {
  test_now_ms = 4'500;
  Harness c(false);
  c.client(RawHttp2Connection::preface_bytes());
  c.drain.begin(c.guard, test_now_ms, false, Reason::room);
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_TRUE(c.written.empty());
  c.server(frame(h2::settings, 0, 0, 6).substr(0, 12));
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_TRUE(c.written.empty());
  c.server(frame(h2::settings, 0, 0, 6).substr(12));
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_EQ(c.frames(), (Frames{"G2147483647", "P"}));
}

TEST(ConnectionDrainTest, EndNowWritesTheFinalGoawayOnly) {
  test_now_ms = 5'000;
  Harness c;
  c.client(opening + frame(h2::headers, h2::end_headers, 1, 40) + frame(h2::headers, h2::end_headers, 3, 40));
  c.drain.end_now(c.guard);
  EXPECT_EQ(c.act(), Shut::none);
  EXPECT_EQ(c.frames(), (Frames{"G3"}));
  EXPECT_TRUE(c.drain.closing());
  EXPECT_EQ(c.drain.deadline_ms(), std::nullopt);
}

}  // namespace
}  // namespace ostrane::transport
