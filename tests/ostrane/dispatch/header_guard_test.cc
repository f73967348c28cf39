// The header guard's frame follower over byte streams cut anywhere: the
// rules hold whatever the read sizes, and frames it does not care about
// pass, payloads unread.
#include "ostrane/dispatch/header_guard.h"

#include <string>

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
  std::string long_block = frame(h2::headers, 0, 1, 40);
  for (int i = 0; i < 5; ++i) long_block += frame(h2::continuation, 0, 1, 16'384);
  std::string block_at_limit = frame(h2::headers, 0, 1, 16'384);
  for (int i = 0; i < 3; ++i) block_at_limit += frame(h2::continuation, 0, 1, 16'384);
  block_at_limit += frame(h2::continuation, h2::end_headers, 1, 0);

  struct Case {
    const char* name;
    std::string bytes;
    bool want_ok;
  };
  const Case cases[] = {
      {"streams within the limit before the acknowledgement", preface + many_streams.substr(0, 4 * 49), true},
      {"a stream beyond the limit before the acknowledgement", preface + many_streams, false},
      {"streams beyond it after the acknowledgement (grpc's to count)", preface + ack + many_streams, true},
      {"a block of exactly 64 KiB, then a data frame larger than that", preface + ack + block_at_limit +
                                                                             frame(h2::data, 0, 1, 100'000),
       true},
      {"a block continued past 64 KiB", preface + ack + long_block, false},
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

}  // namespace
}  // namespace ostrane::dispatch::header_guard
