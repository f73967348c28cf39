// The header guard's frame follower over byte streams cut anywhere: the
// rules hold whatever the read sizes, and frames it does not care about
// pass, payloads unread; resets are counted over a sliding window of a
// clock the test sets.
#include "ostrane/dispatch/header_guard.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/raw_http2.h"

namespace ostrane::dispatch::header_guard {
namespace {

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, size_t payload_bytes) {
  const size_t n = payload_bytes;
  std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                  static_cast<char>(flags)};
  out += {static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
          static_cast<char>(stream)};
  // Payload bytes that look like frame headers, should the follower read them.
  return out + std::string(payload_bytes, '\x09');
}

TEST(HeaderGuardTest, FollowsFramesAcrossAnyReadSizes) {
  namespace h2 = ostrane_test::h2;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(h2::settings, 0, 0, 0);
  const std::string ack = frame(h2::settings, h2::ack, 0, 0);
  std::string many_streams;
  for (uint32_t i = 0; i < 5; ++i) many_streams += frame(h2::headers, h2::end_headers, 1 + 2 * i, 40);
  // Trailers: a second HEADERS on each stream already open.
  std::string trailers;
  for (uint32_t i = 0; i < 4; ++i) trailers += frame(h2::headers, h2::end_headers | h2::end_stream, 1 + 2 * i, 10);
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
      {"streams within the limit before the acknowledgement", preface + many_streams.substr(0, 4 * 49), true},
      {"a stream beyond the limit before the acknowledgement", preface + many_streams, false},
      {"trailers on open streams before the acknowledgement open none",
       preface + many_streams.substr(0, 4 * 49) + trailers, true},
      {"streams beyond it after the acknowledgement (grpc's to count)", preface + ack + many_streams, true},
      {"a block at the limit, then a data frame larger than that", preface + ack + block_at_limit +
                                                                        frame(h2::data, 0, 1, 100'000),
       true},
      {"a block continued past the limit", preface + ack + long_block, false},
  };
  for (const Case& c : cases) {
    for (const size_t read_size : {size_t{1}, size_t{7}, size_t{4096}, c.bytes.size()}) {
      FrameFollower follower(4);
      bool ok = true;
      for (size_t at = 0; at < c.bytes.size() && ok; at += read_size) {
        const size_t n = std::min(read_size, c.bytes.size() - at);
        ok = follower.feed(reinterpret_cast<const uint8_t*>(c.bytes.data() + at), n);
      }
      EXPECT_EQ(ok, c.want_ok) << c.name << ", reads of " << read_size;
    }
  }
}

// The test's clock, in milliseconds.
uint32_t test_now_ms = 0;
uint32_t test_clock() { return test_now_ms; }

TEST(HeaderGuardTest, ClosesAConnectionThatResetsMoreStreamsThanTheWindowAllows) {
  namespace h2 = ostrane_test::h2;
  const std::string start = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(h2::settings, 0, 0, 0) +
                            frame(h2::settings, h2::ack, 0, 0);
  // Reset i arrives at times[i] ms; the connection must stay open through
  // all of them, or fail exactly at the reset `fails_at`.
  struct Case {
    const char* name;
    std::vector<uint32_t> times;
    std::optional<size_t> fails_at;
  };
  std::vector<uint32_t> burst(max_resets_in_window + 1, 5'000);
  std::vector<uint32_t> paced;  // as many a window as allowed, window after window
  for (uint32_t w = 0; w < 5; ++w) {
    for (uint32_t i = 0; i < max_resets_in_window; ++i) paced.push_back(w * reset_window_ms + i);
  }
  std::vector<uint32_t> one_early = paced;
  one_early[max_resets_in_window] -= 1;  // the window's first reset comes 1 ms too soon
  std::vector<uint32_t> across_wrap(max_resets_in_window + 1, 0);
  for (size_t i = 0; i < across_wrap.size(); ++i) across_wrap[i] = UINT32_MAX - 10 + uint32_t(i);
  const Case cases[] = {
      {"the allowed number at once", std::vector<uint32_t>(max_resets_in_window, 5'000), std::nullopt},
      {"one more at once", burst, max_resets_in_window},
      {"the allowed number each window, for five windows", paced, std::nullopt},
      {"a window's first reset 1 ms early", one_early, max_resets_in_window},
      {"one more at once as the clock wraps", across_wrap, max_resets_in_window},
  };
  for (const Case& c : cases) {
    FrameFollower follower(4, test_clock);
    ASSERT_TRUE(follower.feed(reinterpret_cast<const uint8_t*>(start.data()), start.size()));
    std::optional<size_t> failed_at;
    for (size_t i = 0; i < c.times.size() && !failed_at; ++i) {
      test_now_ms = c.times[i];
      // A stream opened and reset at once, the reset cut across two reads.
      const std::string opened = frame(h2::headers, h2::end_headers, 1 + 2 * uint32_t(i), 40);
      const std::string reset = frame(h2::rst_stream, 0, 1 + 2 * uint32_t(i), 4);
      const bool ok = follower.feed(reinterpret_cast<const uint8_t*>(opened.data()), opened.size()) &&
                      follower.feed(reinterpret_cast<const uint8_t*>(reset.data()), 5) &&
                      follower.feed(reinterpret_cast<const uint8_t*>(reset.data() + 5), reset.size() - 5);
      if (!ok) failed_at = i;
    }
    EXPECT_EQ(failed_at, c.fails_at) << c.name;
  }
}

}  // namespace
}  // namespace ostrane::dispatch::header_guard
