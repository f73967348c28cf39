/*
 * Pins down the wire format of the TQF1, TQR1, TQP1 and TQL1 datagrams, the environment settings
 * that control sending, and the UDP send itself. Frames are compared with golden hex strings or
 * read back at fixed byte offsets, so moving a field breaks these tests. Settings are set through
 * scoped environment variables and then read with the real accessors. The send tests bind a
 * loopback receiver first, run the send on a runtime until it finishes, and only then read the
 * datagram from the socket.
 */
#include "ostrane/navigation/tamro_udp_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrane/runtime/runtime.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace ostrane {
namespace {

// Two lowercase digits per byte, zero-padded, so byte n of a frame is found at characters 2n and
// 2n + 1 of the golden strings.
std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Copies with memcpy because frame fields are packed at odd offsets such as 57 and 65, where
// dereferencing a cast pointer would be misaligned. The caller must make sure that offset +
// sizeof(T) lies within the frame.
template <class T>
T read_le(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));  // the test hosts are little-endian
  return value;
}

// The golden bytes were produced independently with Python's
// struct.pack("<...") over the same values.
TEST(TamroUdpProtocolTest, FramesByteForByte) {
  FastFrame fast;
  // Too large for 32 bits (the maximum there is 4294967295), so a timestamp cut to 32 bits would
  // change the frame.
  fast.unix_ms = 1700000000123;
  fast.latitude = 52.52;
  fast.longitude = 13.405;
  fast.seq = 7;
  fast.speed_kmh = 36.5f;
  fast.heading_deg = 270.25f;
  fast.pack_power_kw = -12.5f;
  fast.soc_percent = 81.5f;
  fast.pack_aux_value = 3.75f;

  RouteFrame route;
  // Five values make two whole points, latitude before longitude. The fifth has no partner, so
  // neither the point count nor the frame length may include it.
  route.points = {52.5, 13.25, 52.75, 13.5, 99.0};  // the trailing odd value is not written
  route.job_id = 42;
  route.route_distance_m = 1234.5;
  route.route_duration_s = 600.0;
  route.charge_minutes = 12.25;
  route.eta_unix_ms = 1700000600123;
  route.route_version = 3;
  route.failed = 1;
  route.progress_index = 5;
  route.nav_state = 4;

  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    std::string want;
  };
  const Case cases[] = {
      {"TQF1", encode_fast_v1(fast),
       "5451463101070000007b68e5cf8b0100"
       "00c3f5285c8f424a408fc2f5285ccf2a"
       "400000124200208743000048c10000a3"
       "420000704000000000"},
      {"TQR1", encode_route_v1(route),
       "5451523101030000002a000000000000"
       "00040000000100000000000000004a93"
       "400000000000c0824000000000008028"
       "403b90eecf8b01000005000000020000"
       "000000000000404a400000000000802a"
       "400000000000604a400000000000002b"
       "40"},
      {"TQP1", encode_planning_progress_v1(42, 500, 3, "Computing route\u2026"),
       "54515031012a00000000000000f40103"
       "0000001200436f6d707574696e672072"
       "6f757465e280a6"},
      {"TQL1", encode_diag_log_v1(42, 1700000000123, 2, "segment 0 \u2192 1"),
       "54514c31012a000000000000007b68e5"
       "cf8b010000020f007365676d656e7420"
       "3020e286922031"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.name;
  // Ties the published size constant to what the encoder really produces; a new field must change
  // both together.
  EXPECT_EQ(encode_fast_v1(fast).size(), fast_frame_bytes);
}

// Follows a route from the flat longitude-first polyline through route_frame_points, which skips
// to the progress index, caps the count and swaps to latitude first, and then through the encoder.
TEST(TamroUdpProtocolTest, RouteFrameCarriesAtMost128PointsFromProgressIndex) {
  // 300 route points as (longitude, latitude) pairs: point k is (k + 0.5, -k).
  std::vector<double> polyline;
  for (int k = 0; k < 300; ++k) {
    polyline.push_back(k + 0.5);
    polyline.push_back(-k);
  }
  // With 601 values the route still has 300 points, so index 299 yields one point and index 300
  // none.
  polyline.push_back(1e9);  // an incomplete pair is not a point

  struct Case {
    uint32_t progress_index;
    size_t want_bytes;
    uint32_t want_first;
    uint32_t want_n;
  };
  // A frame is 65 bytes plus 16 per point: from index 250 there are 300 - 250 = 50 points, hence
  // 65 + 50 * 16 = 865 bytes, and the full 128 points give 2113. Index 172 is the last start that
  // still fills a frame. At 300 or beyond the point list is empty, but the frame is still encoded.
  const Case cases[] = {
      {250, 865, 250, 50}, {0, 2113, 0, 128}, {172, 2113, 172, 128}, {299, 81, 299, 1}, {300, 65, 0, 0},
      {4'000'000'000u, 65, 0, 0},
  };
  for (const Case& c : cases) {
    RouteFrame frame;
    frame.progress_index = c.progress_index;
    frame.points = route_frame_points(polyline, c.progress_index);
    const std::vector<uint8_t> bytes = encode_route_v1(frame);
    // Stops the test on a wrong size, since the reads below rely on the points being there.
    ASSERT_EQ(bytes.size(), c.want_bytes) << c.progress_index;
    // The index is sent unchanged even when it lies past the end of the route and no points
    // follow.
    EXPECT_EQ(read_le<uint32_t>(bytes, 57), c.progress_index);
    EXPECT_EQ(read_le<uint32_t>(bytes, 61), c.want_n) << c.progress_index;
    for (uint32_t i = 0; i < c.want_n; ++i) {
      const double k = c.want_first + i;
      // Point 0 compares -0.0 with the 0 stored from the integer -k; the two are equal as doubles,
      // so it needs no special case.
      EXPECT_EQ(read_le<double>(bytes, 65 + 16 * i), -k) << "latitude first, point " << k;
      EXPECT_EQ(read_le<double>(bytes, 73 + 16 * i), k + 0.5) << "then longitude, point " << k;
    }
  }
  // More than 128 points handed to the encoder directly are cut too.
  RouteFrame big;
  // 200 whole points and one leftover value: the encoder applies the 128-point cap itself and does
  // not rely on route_frame_points having done so.
  big.points.assign(2 * 200 + 1, 1.0);
  EXPECT_EQ(encode_route_v1(big).size(), 2113u);
}

// The length field has to give the bytes left after the cut, not those passed in, and the cut may
// not split a UTF-8 character. Otherwise a reader would run past the frame or get invalid text.
TEST(TamroUdpProtocolTest, TextsAreCutAtACharacterBoundaryBeforeTheLength) {
  const std::string e_acute = "\xc3\xa9";  // two bytes
  struct Case {
    const char* name;
    std::string text;
    size_t want_progress;  // text bytes in TQP1 (limit 220)
  };
  // The lengths surround the limit of 220. With 219 letters plus a two-byte character, the limit
  // falls between its two bytes, so the whole character goes and 219 bytes remain, one fewer than
  // would fit.
  const Case cases[] = {
      {"219 bytes, character ends at 219", std::string(217, 'a') + e_acute, 219},
      {"220 bytes, character ends at 220", std::string(218, 'a') + e_acute, 220},
      {"221 bytes, character across 220/221", std::string(219, 'a') + e_acute, 219},
      {"222 bytes, character after the limit", std::string(220, 'a') + e_acute, 220},
      {"221 ASCII bytes", std::string(221, 'a'), 220},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> frame = encode_planning_progress_v1(1, 1, 0, c.text);
    // In TQP1 the 16-bit text length is at offset 19 and the text starts at 21, with nothing after
    // it.
    EXPECT_EQ(read_le<uint16_t>(frame, 19), c.want_progress) << c.name;
    ASSERT_EQ(frame.size(), 21 + c.want_progress) << c.name;
    EXPECT_EQ(std::string(frame.begin() + 21, frame.end()), c.text.substr(0, c.want_progress)) << c.name;
  }

  // The diagnostic frame cuts at 400 the same way.
  const std::vector<uint8_t> diag = encode_diag_log_v1(1, 0, 0, std::string(399, 'b') + e_acute);
  // 399 + 2 = 401 bytes, and the limit of 400 splits the last character, so 399 remain. Here the
  // length is at offset 22 and the text starts at 24.
  EXPECT_EQ(read_le<uint16_t>(diag, 22), 399);
  EXPECT_EQ(diag.size(), 24u + 399u);
  EXPECT_EQ(encode_diag_log_v1(1, 0, 0, std::string(401, 'b')).size(), 24u + 400u);

  // Longer characters, and a cut that reaches the start.
  const std::string euro = "\xe2\x82\xac";        // three bytes
  const std::string smile = "\xf0\x9f\x98\x80";   // four bytes
  // The string is 1 + 3 bytes long, so limits 3 and 2 both land inside the three-byte character
  // and the cut backs up to 1. A four-byte character with a limit of 3 leaves nothing.
  EXPECT_EQ(truncate_utf8("a" + euro, 3), "a");
  EXPECT_EQ(truncate_utf8("a" + euro, 2), "a");
  EXPECT_EQ(truncate_utf8(smile + "x", 4), smile);
  EXPECT_EQ(truncate_utf8(smile, 3), "");
  EXPECT_EQ(truncate_utf8(e_acute, 0), "");
}

using ostrane_test::ScopedEnv;

// Both rates read the same text but differ in default and range: 15 within 1 to 30 for fast, 4
// within 0.2 to 10 for route. Text that is not entirely a number, and NaN, give the default, while
// infinities and numbers too large for a double clamp to the nearer end. So "0.1" becomes 1 and
// 0.2, but " 20" becomes 15 and 4.
TEST(TamroUdpProtocolTest, RatesParseLikeAStandardFloatParserThenClamp) {
  struct Case {
    const char* value;  // nullptr: unset
    double want_fast;
    double want_route;
  };
  const Case cases[] = {
      {nullptr, 15, 4},
      {"100", 30, 10},
      {"50", 30, 10},
      {"0.5", 1, 0.5},
      {"0.1", 1, 0.2},
      {"20", 20, 10},
      {"+20", 20, 10},
      {" 20", 15, 4},
      {"20 ", 15, 4},
      {"", 15, 4},
      {"fast", 15, 4},
      {"nan", 15, 4},
      {"NaN", 15, 4},
      {"+inf", 30, 10},
      {"infinity", 30, 10},
      {"-inf", 1, 0.2},
      {"1e999", 30, 10},
      {"-1e999", 1, 0.2},
      {"1e-400", 1, 0.2},
      {"2.5e0", 2.5, 2.5},
      {"7.", 7, 7},
      {".5", 1, 0.5},
      {"+-5", 15, 4},
      {"++5", 15, 4},
      {"0x10", 15, 4},
      {"5hz", 15, 4},
      {"\xff", 15, 4},  // not UTF-8: unset
  };
  for (const Case& c : cases) {
    ScopedEnv fast("TAMRO_UDP_FAST_HZ", c.value);
    ScopedEnv route("TAMRO_UDP_ROUTE_HZ", c.value);
    const std::string name = c.value ? fmt::format("\"{}\"", c.value) : "unset";
    // The comparison is exact, and NaN equals nothing, so a NaN that got past the parser would
    // fail here.
    EXPECT_EQ(tamro_udp_fast_hz(), c.want_fast) << name;
    EXPECT_EQ(tamro_udp_route_hz(), c.want_route) << name;
  }
  // Created after the table has run, so that only the warning for "abc" is expected. Comparing the
  // whole list also checks that it is logged exactly once.
  ostrane_test::LogCapture logs("ostrane::settings", "warn");
  ScopedEnv fast("TAMRO_UDP_FAST_HZ", "abc");
  EXPECT_EQ(tamro_udp_fast_hz(), 15);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARN TAMRO_UDP_FAST_HZ=\"abc\" ignored: not a number; using the default 15"});
}

// The switch ignores case but not surrounding spaces: "tRuE" turns it on, "true " does not. A
// destination made up only of white space counts as unset, while any other value is returned with
// its spaces untouched.
TEST(TamroUdpProtocolTest, SwitchAndDestinations) {
  struct SwitchCase {
    const char* value;
    bool want;
  };
  const SwitchCase switches[] = {
      {nullptr, false}, {"1", true},     {"on", true},   {"ON", true},     {"Yes", true},  {"TRUE", true},
      {"tRuE", true},   {"true ", false}, {" on", false}, {"y", false},     {"0", false},   {"enabled", false},
      {"", false},      {"\xff", false},
  };
  for (const SwitchCase& c : switches) {
    ScopedEnv env("TAMRO_UDP_NAV_ENABLED", c.value);
    EXPECT_EQ(tamro_udp_nav_enabled(), c.want) << (c.value ? c.value : "unset");
  }

  struct DestCase {
    const char* value;
    std::optional<std::string> want;
  };
  const DestCase dests[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\t\n", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},  // U+3000 IDEOGRAPHIC SPACE is white space too
      {" head-unit:5000", " head-unit:5000"},
      {"10.0.0.2:5000 ", "10.0.0.2:5000 "},
  };
  for (const DestCase& c : dests) {
    ScopedEnv fast("TAMRO_UDP_FAST_DEST", c.value);
    ScopedEnv route("TAMRO_UDP_ROUTE_DEST", c.value);
    EXPECT_EQ(tamro_udp_fast_dest(), c.want) << (c.value ? c.value : "unset");
    EXPECT_EQ(tamro_udp_route_dest(), c.want) << (c.value ? c.value : "unset");
  }
}

// A UDP receiver on the loopback address of `family` with a system-chosen
// port; ok() is false when the family has no loopback here.
class Receiver {
 public:
  explicit Receiver(int family) {
    fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Big enough for either address family, and zeroed so that the port stays 0, which makes bind
    // pick a free one.
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      len = sizeof *addr;
    }
    // The order matters: getsockname overwrites the storage with the address actually bound, which
    // is where the chosen port is read from below. If socket or bind fails, the later calls are
    // skipped and the port stays 0.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&storage), len) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &len) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    // Without a receive timeout, a lost datagram would hang the test instead of failing it.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() {
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The next datagram, or nullopt after two seconds.
  std::optional<std::vector<uint8_t>> receive() {
    // Larger than any UDP payload, so recv cannot truncate a datagram and hide surplus bytes.
    std::vector<uint8_t> buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // Covers the timeout and any other socket error. An empty datagram has n == 0 and comes back
    // as an empty vector, not as nullopt.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

TEST(TamroUdpProtocolTest, SendReachesTheDestinationAndFailsSilently) {
  runtime::Runtime rt(2);
  Receiver receiver(AF_INET);
  ASSERT_TRUE(receiver.ok());
  const std::vector<uint8_t> datagram = encode_planning_progress_v1(9, 1, 0, "x");

  for (const std::string& dest : {fmt::format("localhost:{}", receiver.port()),
                                 fmt::format("127.0.0.1:{}", receiver.port())}) {
    // Sending before receiving works because the socket is already bound and the kernel queues the
    // datagram until receive() reads it.
    rt.block_on(send_udp_best_effort(dest, datagram));
    EXPECT_EQ(receiver.receive(), datagram) << dest;
  }

  // None of these reaches anyone, and none throws or blocks (no name server
  // is asked: each fails before a lookup).
  for (const char* dest : {"", "no-colon", "localhost:", "localhost:70000", "localhost:http", "localhost:-1"}) {
    // There is nothing to compare: the check is that the call returns and no exception escapes.
    // 70000 is above the highest port, 65535, and "http" shows that service names are not accepted
    // as ports.
    rt.block_on(send_udp_best_effort(dest, datagram));
  }
}

TEST(TamroUdpProtocolTest, AnIpv6OnlyDestinationGoesThroughAnIpv6Socket) {
  runtime::Runtime rt(2);
  Receiver receiver(AF_INET6);
  // A host without IPv6 loopback is a matter of environment, so the test is skipped here, whereas
  // the IPv4 test insists on its receiver.
  if (!receiver.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::vector<uint8_t> datagram = encode_diag_log_v1(1, 2, 3, "v6");
  // The brackets separate the colons of the address from the one before the port.
  rt.block_on(send_udp_best_effort(fmt::format("[::1]:{}", receiver.port()), datagram));
  EXPECT_EQ(receiver.receive(), datagram);
}

}  // namespace
}  // namespace ostrane
