// The frame guard over byte streams cut anywhere: the rules hold whatever
// the read sizes, and frames it does not care about pass, payloads unread;
// resets are drawn from a bucket on a clock the test sets; PINGs and
// SETTINGS are owed until the server's acknowledgement is written; the
// calls and header blocks of all connections are counted together; what a
// connection is doing follows both directions.
#include "ostrane/transport/frame_guard.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/raw_http2.h"

namespace ostrane::transport {
namespace {

using ostrane_test::RawHttp2Connection;

// A frame whose `payload_bytes` bytes look like frame headers, should the
// follower read them.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, size_t payload_bytes) {
  return RawHttp2Connection::frame_bytes(type, flags, stream, std::string(payload_bytes, '\x09'));
}

TEST(FrameGuardTest, FollowsFramesAcrossAnyReadSizes) {
  namespace h2 = ostrane_test::h2;
  const std::string preface = RawHttp2Connection::preface_bytes();
  const std::string ack = frame(h2::settings, h2::ack, 0, 0);
  // The streams the limit allows before the acknowledgement, and one more.
  std::string many_streams;
  for (uint32_t i = 0; i <= max_open_calls; ++i) many_streams += frame(h2::headers, h2::end_headers, 1 + 2 * i, 40);
  const std::string within_limit = many_streams.substr(0, max_open_calls * 49);
  // Trailers: a second HEADERS on each stream already open.
  std::string trailers;
  for (uint32_t i = 0; i < max_open_calls; ++i) {
    trailers += frame(h2::headers, h2::end_headers | h2::end_stream, 1 + 2 * i, 10);
  }
  constexpr size_t quarter = max_header_block_bytes / 4;
  std::string long_block = frame(h2::headers, 0, 1, 40);
  for (int i = 0; i < 4; ++i) long_block += frame(h2::continuation, 0, 1, quarter);
  std::string block_at_limit = frame(h2::headers, 0, 1, quarter);
  for (int i = 0; i < 3; ++i) block_at_limit += frame(h2::continuation, 0, 1, quarter);
  block_at_limit += frame(h2::continuation, h2::end_headers, 1, 0);

  struct Case {
    const char* name;
    std::string bytes;
    bool want_ok;
  };
  const Case cases[] = {
      {"streams within the limit before the acknowledgement", preface + within_limit, true},
      {"a stream beyond the limit before the acknowledgement", preface + many_streams, false},
      {"trailers on open streams before the acknowledgement open none",
       preface + within_limit + trailers, true},
      {"streams beyond it after the acknowledgement (grpc's to count)", preface + ack + many_streams, true},
      {"a block at the limit, then a data frame larger than that", preface + ack + block_at_limit +
                                                                        frame(h2::data, 0, 1, 100'000),
       true},
      {"a block continued past the limit", preface + ack + long_block, false},
      {"a HEADERS frame inside a block", preface + ack + frame(h2::headers, 0, 1, 40) + frame(h2::headers, 0, 3, 40),
       false},
  };
  for (const Case& c : cases) {
    for (const size_t read_size : {size_t{1}, size_t{7}, size_t{4096}, c.bytes.size()}) {
      TransportLoad load;
      ResetPool pool(FrameGuard::steady_ms());
      FrameGuard guard(load, pool);
      bool ok = true;
      for (size_t at = 0; at < c.bytes.size() && ok; at += read_size) {
        const size_t n = std::min(read_size, c.bytes.size() - at);
        std::string read(c.bytes, at, n);
        ok = guard.client_bytes(reinterpret_cast<uint8_t*>(read.data()), n).verdict ==
             FrameGuard::Verdict::ok;
      }
      EXPECT_EQ(ok, c.want_ok) << c.name << ", reads of " << read_size;
    }
  }
}

// The test's clock, in milliseconds.
uint32_t test_now_ms = 0;
uint32_t test_clock() { return test_now_ms; }

FrameGuard::Verdict fed(FrameGuard& guard, std::string bytes) {
  size_t at = 0;
  for (;;) {
    const FrameGuard::Fed f = guard.client_bytes(reinterpret_cast<uint8_t*>(bytes.data()) + at, bytes.size() - at);
    at += f.bytes;
    if (f.verdict != FrameGuard::Verdict::ok || at == bytes.size()) return f.verdict;
  }
}

bool feed(FrameGuard& guard, const std::string& bytes) { return fed(guard, bytes) == FrameGuard::Verdict::ok; }

void written(FrameGuard& guard, const std::string& bytes) {
  guard.server_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

const std::string client_start = RawHttp2Connection::opening_bytes();

TEST(FrameGuardTest, ResetsPassAtAClientsPaceAndARapidResetIsCut) {
  namespace h2 = ostrane_test::h2;
  // Reset i arrives at times[i] ms; the connection must stay open through
  // all of them, or fail at a reset after the burst and by `fails_by`.
  struct Case {
    const char* name;
    std::vector<uint32_t> times;
    std::optional<size_t> fails_by;
  };
  // `count` rounds of `per_round` resets, `every_us` apart, from 5 s on.
  auto rounds = [](uint32_t count, uint32_t per_round, uint64_t every_us) {
    std::vector<uint32_t> times;
    for (uint32_t r = 0; r < count; ++r) times.insert(times.end(), per_round, uint32_t(5'000 + r * every_us / 1000));
    return times;
  };
  std::vector<uint32_t> burst_then_rate = rounds(1, reset_burst, 0);
  for (uint32_t i = 1; i <= 10 * resets_per_second; ++i) burst_then_rate.push_back(5'000 + (i * 1000 + resets_per_second - 1) / resets_per_second);
  // Half the burst the millisecond before the clock wraps, the rest after.
  std::vector<uint32_t> across_wrap(reset_burst + 1, 0);
  for (size_t i = 0; i < reset_burst / 2; ++i) across_wrap[i] = UINT32_MAX;
  const Case cases[] = {
      {"the burst at once", rounds(1, reset_burst, 0), std::nullopt},
      {"one more at once", rounds(1, reset_burst + 1, 0), reset_burst},
      {"a view dropping 24 calls ten times a second", rounds(10, 24, 100'000), std::nullopt},
      {"100 cancels a second for 10 s", rounds(1000, 1, 10'000), std::nullopt},
      {"the refill rate for 10 s after the burst", burst_then_rate, std::nullopt},
      {"a reset a millisecond", rounds(1000, 1, 1'000), 2 * reset_burst},
      {"a reset every 100 us", rounds(1000, 1, 100), reset_burst + 8},
      {"one more at once as the clock wraps", across_wrap, reset_burst},
      {"80 deadlines passing at once", rounds(1, 80, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    test_now_ms = c.times.front();
    TransportLoad load;
    ResetPool pool(test_now_ms);
    FrameGuard guard(load, pool, test_clock);
    ASSERT_TRUE(feed(guard, client_start));
    std::optional<size_t> failed_at;
    for (size_t i = 0; i < c.times.size() && !failed_at; ++i) {
      test_now_ms = c.times[i];
      // A stream opened and reset at once, the reset cut across two reads.
      const std::string reset = frame(h2::rst_stream, 0, 1 + 2 * uint32_t(i), 4);
      const bool ok = feed(guard, frame(h2::headers, h2::end_headers, 1 + 2 * uint32_t(i), 40)) &&
                      feed(guard, reset.substr(0, 5)) && feed(guard, reset.substr(5));
      if (!ok) failed_at = i;
    }
    if (!c.fails_by) {
      EXPECT_EQ(failed_at, std::nullopt) << c.name;
    } else {
      EXPECT_TRUE(failed_at && *failed_at >= reset_burst && *failed_at <= *c.fails_by)
          << c.name << ": failed at " << (failed_at ? std::to_string(*failed_at) : "none");
    }
  }
}

TEST(FrameGuardTest, WhileOthersEmptyTheServersPoolAConnectionKeepsItsShare) {
  namespace h2 = ostrane_test::h2;
  test_now_ms = 7'000;
  TransportLoad load;
  ResetPool pool(test_now_ms);
  for (uint32_t i = 0; i < reset_pool; ++i) ASSERT_TRUE(pool.take(test_now_ms));
  ASSERT_FALSE(pool.take(test_now_ms));
  FrameGuard guard(load, pool, test_clock);
  ASSERT_TRUE(feed(guard, client_start));
  auto reset = [&](uint32_t i) {
    return feed(guard, frame(h2::headers, h2::end_headers, 1 + 2 * i, 40) + frame(h2::rst_stream, 0, 1 + 2 * i, 4));
  };
  uint32_t i = 0;
  for (; i < reset_share; ++i) EXPECT_TRUE(reset(i)) << i;
  // A client's pace goes on from its own refill.
  for (; i < reset_share + 50; ++i) {
    test_now_ms += 10;
    EXPECT_TRUE(reset(i)) << i;
  }
  // A burst beyond the share, with the pool emptied again.
  while (pool.take(test_now_ms)) {
  }
  for (uint32_t k = 0; k < reset_share && reset(i); ++k, ++i) {
  }
  EXPECT_FALSE(reset(i));
}

TEST(FrameGuardTest, PingsAndSettingsAreOwedUntilTheirAcknowledgementIsWritten) {
  namespace h2 = ostrane_test::h2;
  for (const uint8_t type : {h2::ping, h2::settings}) {
    SCOPED_TRACE(type == h2::settings ? "SETTINGS" : "PING");
    const std::string asked = frame(type, 0, 0, type == h2::settings ? 6 : 8);
    const std::string acked = frame(type, h2::ack, 0, type == h2::settings ? 0 : 8);
    TransportLoad load;
    ResetPool pool(FrameGuard::steady_ms());
    FrameGuard guard(load, pool);
    ASSERT_TRUE(feed(guard, client_start));
    written(guard, frame(h2::settings, h2::ack, 0, 0));  // for the client's first SETTINGS
    // A client that reads: each answered before the next, far beyond the bound.
    for (uint32_t i = 0; i < 10 * max_replies_unwritten; ++i) {
      ASSERT_TRUE(feed(guard, asked)) << i;
      written(guard, acked);
    }
    // The client's own acknowledgements of the server's frames owe nothing.
    std::string acks;
    for (uint32_t i = 0; i < 2 * max_replies_unwritten; ++i) acks += acked;
    ASSERT_TRUE(feed(guard, acks));
    // One that does not read: the bound, then one more.
    std::string unread;
    for (uint32_t i = 0; i < max_replies_unwritten; ++i) unread += asked;
    ASSERT_TRUE(feed(guard, unread));
    written(guard, acked);  // one written: room for one more
    ASSERT_TRUE(feed(guard, asked));
    EXPECT_FALSE(feed(guard, asked));
  }
}

TEST(FrameGuardTest, StandingFollowsCallsBothWays) {
  namespace h2 = ostrane_test::h2;
  test_now_ms = 1'000;
  TransportLoad load;
  ResetPool pool(test_now_ms);
  FrameGuard guard(load, pool, test_clock);
  ASSERT_TRUE(feed(guard, client_start));
  EXPECT_EQ(guard.standing().calls_open, 0u);
  // A call whose request has not ended waits for the client, from its
  // HEADERS on, whatever comes after.
  test_now_ms = 1'100;
  ASSERT_TRUE(feed(guard, frame(h2::headers, h2::end_headers, 1, 40)));
  test_now_ms = 1'150;
  ASSERT_TRUE(feed(guard, frame(h2::data, 0, 1, 0)));
  Standing s = guard.standing();
  EXPECT_EQ(s.calls_open, 1u);
  EXPECT_EQ(s.calls_waiting, 1u);
  EXPECT_EQ(s.calls_in_progress, 0u);
  EXPECT_EQ(s.oldest_waiting_ms, 1'100u);
  EXPECT_EQ(s.last_activity_ms, 1'150u);
  // Its request ends: in progress, until the server's trailers.
  test_now_ms = 1'200;
  ASSERT_TRUE(feed(guard, frame(h2::data, h2::end_stream, 1, 12)));
  EXPECT_EQ(guard.standing().calls_in_progress, 1u);
  written(guard, frame(h2::headers, h2::end_headers, 1, 20) + frame(h2::data, 0, 1, 30));
  EXPECT_EQ(guard.standing().calls_in_progress, 1u);
  // The trailers, written in two parts: between them the output is mid-frame.
  const std::string trailers = frame(h2::headers, h2::end_headers | h2::end_stream, 1, 10);
  written(guard, trailers.substr(0, 5));
  EXPECT_FALSE(guard.server_at_frame_boundary());
  test_now_ms = 1'300;
  written(guard, trailers.substr(5));
  EXPECT_TRUE(guard.server_at_frame_boundary());
  s = guard.standing();
  EXPECT_EQ(s.calls_open, 0u);
  EXPECT_EQ(s.calls_completed, 1u);
  EXPECT_EQ(s.last_answered_ms, 1'300u);
  EXPECT_EQ(s.last_activity_ms, 1'300u);
  EXPECT_EQ(s.opened_ms, 1'000u);
  // A call the server refuses and one the client resets end without
  // completing; a unary call sent whole is in progress at once; the
  // oldest and newest waiting calls are told apart.
  test_now_ms = 1'400;
  ASSERT_TRUE(feed(guard, frame(h2::headers, h2::end_headers, 3, 40)));
  test_now_ms = 1'500;
  ASSERT_TRUE(feed(guard, frame(h2::headers, h2::end_headers, 5, 40) +
                              frame(h2::headers, h2::end_headers | h2::end_stream, 7, 40)));
  s = guard.standing();
  EXPECT_EQ(s.calls_in_progress, 1u);
  EXPECT_EQ(s.calls_waiting, 2u);
  EXPECT_EQ(s.oldest_waiting_ms, 1'400u);
  EXPECT_EQ(s.newest_waiting_ms, 1'500u);
  test_now_ms = 1'600;
  written(guard, frame(h2::rst_stream, 0, 3, 4) + frame(h2::headers, h2::end_headers | h2::end_stream, 7, 10));
  test_now_ms = 1'700;
  ASSERT_TRUE(feed(guard, frame(h2::rst_stream, 0, 5, 4)));
  s = guard.standing();
  EXPECT_EQ(s.calls_open, 0u);
  EXPECT_EQ(s.calls_completed, 2u);
  EXPECT_EQ(s.last_answered_ms, 1'600u);
  EXPECT_EQ(guard.last_client_stream(), 7u);
  // PINGs each way: the server's are counted, and the client's answers.
  written(guard, frame(h2::ping, 0, 0, 8) + frame(h2::ping, 0, 0, 8) + frame(h2::ping, h2::ack, 0, 8));
  ASSERT_TRUE(feed(guard, frame(h2::ping, h2::ack, 0, 8)));
  EXPECT_EQ(guard.server_pings(), 2u);
  EXPECT_EQ(guard.client_ping_acks(), 1u);
}

TEST(FrameGuardTest, CallsAndBlocksOfAllConnectionsAreCountedTogether) {
  namespace h2 = ostrane_test::h2;
  TransportLoad load;
  ResetPool pool(FrameGuard::steady_ms());
  // Connections of a few calls each, up to the server's bound.
  constexpr uint32_t per_connection = 16;
  static_assert(max_server_calls % per_connection == 0);
  std::vector<std::unique_ptr<FrameGuard>> guards;
  for (uint32_t n = 0; n < max_server_calls / per_connection; ++n) {
    guards.push_back(std::make_unique<FrameGuard>(load, pool));
    std::string calls = client_start;
    for (uint32_t i = 0; i < per_connection; ++i) calls += frame(h2::headers, h2::end_headers, 1 + 2 * i, 40);
    ASSERT_EQ(fed(*guards.back(), calls), FrameGuard::Verdict::ok) << n;
  }
  EXPECT_EQ(load.calls.load(), max_server_calls);
  // One call more, on a fresh connection: for the register to settle; the
  // bytes after it wait.
  FrameGuard asker(load, pool);
  ASSERT_TRUE(feed(asker, client_start));
  std::string two = frame(h2::headers, h2::end_headers, 1, 40) + frame(h2::headers, h2::end_headers, 3, 40);
  FrameGuard::Fed f = asker.client_bytes(reinterpret_cast<uint8_t*>(two.data()), two.size());
  EXPECT_EQ(f.verdict, FrameGuard::Verdict::over_calls);
  EXPECT_EQ(f.bytes, size_t{9});
  EXPECT_EQ(load.calls.load(), max_server_calls + 1);
  // Settled by closing it: the call grpc never reads leaves the count.
  asker.fail_over_calls();
  EXPECT_EQ(load.calls.load(), max_server_calls);
  EXPECT_EQ(asker.client_bytes(reinterpret_cast<uint8_t*>(two.data()) + 9, 1).verdict,
            FrameGuard::Verdict::broke_rule);
  // A connection gone takes its calls out, once; calls ended by the server
  // leave as they end.
  guards[0]->release_load();
  guards[0]->release_load();
  EXPECT_EQ(load.calls.load(), max_server_calls - per_connection);
  written(*guards[1], frame(h2::rst_stream, 0, 1, 4) + frame(h2::headers, h2::end_headers | h2::end_stream, 3, 10));
  EXPECT_EQ(load.calls.load(), max_server_calls - per_connection - 2);

  // Header blocks continued: the bound over all connections, then one
  // more closes its connection; a block ended makes room for another.
  std::vector<std::unique_ptr<FrameGuard>> blocks;
  for (uint32_t n = 0; n < max_blocks_in_progress; ++n) {
    blocks.push_back(std::make_unique<FrameGuard>(load, pool));
    ASSERT_TRUE(feed(*blocks.back(), client_start + frame(h2::headers, 0, 1, 40))) << n;
  }
  EXPECT_EQ(load.blocks.load(), max_blocks_in_progress);
  FrameGuard one_more(load, pool);
  EXPECT_FALSE(feed(one_more, client_start + frame(h2::headers, 0, 1, 40)));
  ASSERT_TRUE(feed(*blocks[0], frame(h2::continuation, h2::end_headers, 1, 10)));
  FrameGuard after(load, pool);
  EXPECT_TRUE(feed(after, client_start + frame(h2::headers, 0, 1, 40)));
  EXPECT_EQ(load.blocks.load(), max_blocks_in_progress);
}

// Streams above the last one a GOAWAY named are refused alone, whatever
// the read sizes: every frame of theirs reaches grpc on the even stream
// below (stream 1 on 2), which grpc skips, header block and all; the
// streams named go on untouched.
TEST(FrameGuardTest, StreamsAboveTheLastAGoawayNamedAreRefusedAlone) {
  namespace h2 = ostrane_test::h2;
  const std::string named = frame(h2::headers, h2::end_headers, 1, 40) + frame(h2::headers, h2::end_headers, 3, 40);
  // Frames of the streams named: their data, their trailers.
  const std::string going_on = frame(h2::data, h2::end_stream, 3, 10) + frame(h2::headers, h2::end_headers, 1, 10);
  // A stream opened by a block continued, its data and its reset; then
  // another.
  auto later = [](uint32_t first) {
    return frame(h2::headers, 0, first, 40) + frame(h2::continuation, h2::end_headers, first, 20) +
           frame(h2::data, h2::end_stream, first, 30) + frame(h2::rst_stream, 0, first, 4) +
           frame(h2::headers, h2::end_headers | h2::end_stream, first + 2, 40);
  };
  struct Case {
    const char* name;
    std::string before;  // before the GOAWAY
    std::string after;
    std::string want;  // what grpc reads of `after`
    std::vector<uint32_t> refused;
  };
  const Case cases[] = {
      {"above stream 3", named, going_on + later(5), going_on + frame(h2::headers, 0, 4, 40) +
                                                         frame(h2::continuation, h2::end_headers, 4, 20) +
                                                         frame(h2::data, h2::end_stream, 4, 30) +
                                                         frame(h2::rst_stream, 0, 4, 4) +
                                                         frame(h2::headers, h2::end_headers | h2::end_stream, 6, 40),
       {5, 7}},
      {"no stream named", "", later(1),
       frame(h2::headers, 0, 2, 40) + frame(h2::continuation, h2::end_headers, 2, 20) +
           frame(h2::data, h2::end_stream, 2, 30) + frame(h2::rst_stream, 0, 2, 4) +
           frame(h2::headers, h2::end_headers | h2::end_stream, 2, 40),
       {1, 3}},
  };
  for (const Case& k : cases) {
    for (const size_t read_size : {size_t{1}, size_t{7}, k.after.size()}) {
      SCOPED_TRACE(std::string(k.name) + ", reads of " + std::to_string(read_size));
      TransportLoad load;
      ResetPool pool(FrameGuard::steady_ms());
      FrameGuard guard(load, pool);
      ASSERT_TRUE(feed(guard, client_start + k.before));
      guard.refuse_streams_above(guard.last_client_stream());
      const uint32_t calls = load.calls.load();
      std::string read = k.after;
      for (size_t at = 0; at < read.size(); at += read_size) {
        const size_t n = std::min(read_size, read.size() - at);
        ASSERT_EQ(guard.client_bytes(reinterpret_cast<uint8_t*>(read.data() + at), n).verdict,
                  FrameGuard::Verdict::ok);
      }
      EXPECT_EQ(read, k.want);
      const std::span<const uint32_t> refused = guard.take_refused();
      EXPECT_EQ(std::vector<uint32_t>(refused.begin(), refused.end()), k.refused);
      EXPECT_TRUE(guard.take_refused().empty());
      EXPECT_EQ(load.calls.load(), calls);  // none of them a call
    }
  }
  // A client opens at most as many as it may have open before it reads
  // the GOAWAY: one more breaks a rule.
  TransportLoad load;
  ResetPool pool(FrameGuard::steady_ms());
  FrameGuard guard(load, pool);
  ASSERT_TRUE(feed(guard, client_start + named));
  guard.refuse_streams_above(guard.last_client_stream());
  std::string flood;
  for (uint32_t i = 0; i < max_open_calls; ++i) flood += frame(h2::headers, h2::end_headers, 5 + 2 * i, 40);
  EXPECT_TRUE(feed(guard, flood));
  EXPECT_EQ(guard.take_refused().size(), max_open_calls);
  EXPECT_FALSE(feed(guard, frame(h2::headers, h2::end_headers, 5 + 2 * max_open_calls, 40)));
}

}  // namespace
}  // namespace ostrane::transport
