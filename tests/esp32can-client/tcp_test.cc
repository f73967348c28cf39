// The bridge's command client against a scripted bridge on loopback: the
// exact frames it writes, how it judges replies, the read timeouts around
// the long commands, the reply cap, and a bridge that goes away.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "esp32can-client/tcp.h"
#include "esp32can-client/testing/record_writer.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/free_port.h"
#include "tests/support/full_listener.h"
#include "tests/support/time_scale.h"

namespace esp32can_client {
namespace {

using namespace std::chrono_literals;
using ostrane_test::FakeBridge;
using ostrane_test::FullListener;
using ostrane_test::hex_bytes;
using ostrane_test::reply_step;
using ostrane_test::scaled;
using Clock = std::chrono::steady_clock;

std::string as_string(const testing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string https_url(size_t length) {
  std::string url = "https://";
  while (url.size() < length) url.push_back(static_cast<char>('a' + url.size() % 26));
  return url;
}

// The outcome of a command as text: "ok" or the error's display form.
template <class T>
std::string outcome(const TcpResult<T>& result) {
  return result.ok() ? "ok" : result.error().text();
}

std::chrono::milliseconds read_timeout(const Esp32CanTcpClient& client) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(::getsockopt(client.test_native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// The kernel keeps timeouts in clock ticks, so 250 ms may read back as 252.
constexpr auto after_connect_timeout = 250ms;
constexpr auto timeout_rounding = 10ms;

// The scripted bridge answers from a thread of its own, which a busy
// machine may hold for longer than the bridge's 250 ms: a test that expects
// an answer waits this long for it instead.
TcpTimeouts patient(TcpTimeouts timeouts = {}) {
  timeouts.after_connect_read = scaled(10s);
  return timeouts;
}

Esp32CanTcpClient connect_to(const FakeBridge& bridge, const TcpTimeouts& timeouts = patient()) {
  auto client = Esp32CanTcpClient::connect(bridge.address(), timeouts);
  EXPECT_TRUE(client.ok()) << outcome(client);
  EXPECT_GE(read_timeout(client.value()), timeouts.after_connect_read);
  EXPECT_LE(read_timeout(client.value()), timeouts.after_connect_read + timeout_rounding);
  return std::move(client).value();
}

TEST(TcpClientTest, CommandsWriteTheirExactFramesAndTakeAnAck) {
  const std::string url20 = https_url(20);
  const std::string url384 = https_url(384);
  struct Case {
    const char* name;
    std::function<TcpResult<void>(Esp32CanTcpClient&)> command;
    std::string want_frame;
  };
  const std::vector<Case> cases = {
      {"reset_trip 3", [](auto& c) { return c.reset_trip(3); }, hex_bytes("06 03")},
      {"set_time_ms", [](auto& c) { return c.set_time_ms(1'700'000'000'000); },
       hex_bytes("0a 00 68 e5 cf 8b 01 00 00")},
      {"reset_power_peaks", [](auto& c) { return c.reset_power_peaks(); }, hex_bytes("0b")},
      {"start_https_ota 20 bytes", [&](auto& c) { return c.start_https_ota(url20); }, hex_bytes("0c 14 00") + url20},
      {"start_https_ota 384 bytes", [&](auto& c) { return c.start_https_ota(url384); },
       hex_bytes("0c 80 01") + url384},
      {"start_https_ota trailing blanks kept", [](auto& c) { return c.start_https_ota("https://x  "); },
       hex_bytes("0c 0b 00") + "https://x  "},
      {"start_https_ota bare prefix", [](auto& c) { return c.start_https_ota("https://"); },
       hex_bytes("0c 08 00") + "https://"},
  };
  for (const Case& c : cases) {
    FakeBridge bridge({reply_step("aa")});
    Esp32CanTcpClient client = connect_to(bridge);
    EXPECT_EQ(outcome(c.command(client)), "ok") << c.name;
    EXPECT_EQ(bridge.received(0), c.want_frame) << c.name;
  }
}

TEST(TcpClientTest, AcknowledgementReplies) {
  struct Case {
    const char* name;
    FakeBridge::Step step;
    std::string want;
    Esp32CanClientError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"ack", reply_step("aa"), "ok", Esp32CanClientError::Kind::io},
      {"nak", reply_step("ff"), "server returned NAK", Esp32CanClientError::Kind::nak},
      {"two bytes", reply_step("aa aa"), "protocol error: expected 1-byte ACK/NAK", Esp32CanClientError::Kind::protocol},
      {"other byte", reply_step("00"), "protocol error: unexpected ACK/NAK value", Esp32CanClientError::Kind::protocol},
      {"closed without reply", {{}, FakeBridge::After::close}, "protocol error: empty TCP response",
       Esp32CanClientError::Kind::protocol},
      {"ack after a pause", {{{"\xaa", 100ms}}, FakeBridge::After::close}, "ok",
       Esp32CanClientError::Kind::io},
      {"silent", {{}, FakeBridge::After::next_command}, "timeout waiting for TCP response",
       Esp32CanClientError::Kind::timeout},
  };
  for (const Case& c : cases) {
    FakeBridge bridge({c.step});
    // The bridge's own 250 ms where the test waits for it to pass.
    const bool times_out = c.want == "timeout waiting for TCP response";
    Esp32CanTcpClient client = connect_to(bridge, times_out ? TcpTimeouts{} : patient());
    const auto start = Clock::now();
    const TcpResult<void> result = client.reset_power_peaks();
    const auto took = Clock::now() - start;
    EXPECT_EQ(outcome(result), c.want) << c.name;
    if (!result.ok()) {
      EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    }
    if (times_out) {
      EXPECT_GE(took, after_connect_timeout - timeout_rounding) << c.name;
      EXPECT_LT(took, scaled(3s)) << c.name;
    }
  }
}

TEST(TcpClientTest, PreflightRepliesAndTheTimeoutRestoredAfterwards) {
  const OtaUrlPreflightResult want{true, 200, 1'048'576, false, 0};
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"result", hex_bytes("aa 01 c8 01 80 80 40 00 00"), "ok"},
      {"result and extra bytes", hex_bytes("aa 01 c8 01 80 80 40 00 00 77 77"), "ok"},
      {"nak with bytes behind", hex_bytes("ff 01 02"), "server returned NAK"},
      {"other prefix", hex_bytes("00"), "protocol error: unexpected preflight response prefix"},
      {"truncated record", hex_bytes("aa 01 c8"), "record codec decode/encode error: end of input"},
  };
  for (const Case& c : cases) {
    FakeBridge bridge({{{{c.reply, 0ms}}, FakeBridge::After::close}});
    Esp32CanTcpClient client = connect_to(bridge);
    const auto before = read_timeout(client);
    const TcpResult<OtaUrlPreflightResult> result = client.preflight_https_ota_url("https://fw.example/a.bin");
    EXPECT_EQ(outcome(result), c.want) << c.name;
    if (result.ok()) {
      EXPECT_EQ(result.value(), want) << c.name;
    }
    EXPECT_EQ(bridge.received(0), hex_bytes("0d 18 00") + "https://fw.example/a.bin") << c.name;
    EXPECT_EQ(read_timeout(client), before) << c.name;
  }
}

TEST(TcpClientTest, RefusedFirmwareAddressesSendNothing) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"HTTPS://fw.example/a.bin", "protocol error: OTA URL must start with https://"},
      {" https://fw.example/a.bin", "protocol error: OTA URL must start with https://"},
      {"https:/", "protocol error: OTA URL must start with https://"},
      {"http://fw.example/a.bin", "protocol error: OTA URL must start with https://"},
      {https_url(385), "protocol error: OTA URL exceeds max length"},
  };
  FakeBridge bridge({reply_step("aa")});
  Esp32CanTcpClient client = connect_to(bridge);
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(client.start_https_ota(c.url)), c.want) << c.url;
    EXPECT_EQ(outcome(client.preflight_https_ota_url(c.url)), c.want) << c.url;
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bridge.received(0), "");
}

TEST(TcpClientTest, RecordQueriesCollectSplitRepliesAndRestoreTheTimeout) {
  VehicleState state;
  testing::fill_pattern(state, 7);
  const std::string bytes = as_string(testing::encode(state));
  EnergyState energy;
  testing::fill_pattern(energy, 3);
  // The full state in three pieces with short pauses, then the energy
  // record with a trailing byte, then the bridge closes. The state's reply
  // ends after one read timeout of silence: a short one here.
  FakeBridge bridge({{{{bytes.substr(0, 10), 0ms}, {bytes.substr(10, 100), 40ms}, {bytes.substr(110), 40ms}},
                       FakeBridge::After::next_command},
                      {{{as_string(testing::encode(energy)) + "\x01", 0ms}}, FakeBridge::After::close}});
  TcpTimeouts quick = patient();
  quick.record_query_read = scaled(500ms);
  Esp32CanTcpClient client = connect_to(bridge, quick);
  const auto before = read_timeout(client);
  TcpResult<VehicleState> got_state = client.full_state();
  ASSERT_TRUE(got_state.ok()) << outcome(got_state);
  EXPECT_EQ(got_state.value(), state);
  EXPECT_EQ(read_timeout(client), before);
  TcpResult<EnergyState> got_energy = client.get_energy();
  ASSERT_TRUE(got_energy.ok()) << outcome(got_energy);
  EXPECT_EQ(got_energy.value(), energy);
  EXPECT_EQ(read_timeout(client), before);
  EXPECT_EQ(bridge.received(0), hex_bytes("03 05"));

  // A failed query restores the timeout too: a refusal byte is no record.
  FakeBridge refusing({reply_step("ff")});
  Esp32CanTcpClient second = connect_to(refusing);
  EXPECT_EQ(outcome(second.get_energy()), "record codec decode/encode error: end of input");
  EXPECT_EQ(read_timeout(second), before);
}

TEST(TcpClientTest, AReplyEndsAtTheCap) {
  VehicleState state;
  std::string reply = as_string(testing::encode(state));
  reply.resize(2 * 1024 * 1024, '\x07');
  // The bridge sends 2 MiB at once and then stays open: the reply ends at
  // 1 MiB instead of waiting for the bridge to fall silent.
  FakeBridge bridge({{{{reply, 0ms}}, FakeBridge::After::next_command}});
  TcpTimeouts long_silence = patient();
  long_silence.record_query_read = scaled(20s);
  Esp32CanTcpClient client = connect_to(bridge, long_silence);
  const auto start = Clock::now();
  TcpResult<VehicleState> got = client.full_state();
  ASSERT_TRUE(got.ok()) << outcome(got);
  EXPECT_EQ(got.value(), state);
  // Waiting for silence would take the whole read timeout.
  EXPECT_LT(Clock::now() - start, long_silence.record_query_read);

  FakeBridge raw({{{{reply, 0ms}}, FakeBridge::After::next_command}});
  Esp32CanTcpClient reader = connect_to(raw);
  // Both reads here must end at the cap, not at a pause: a loaded machine
  // may hold the bridge's thread for longer than the 250 ms after connect.
  const timeval patient{30, 0};
  ASSERT_EQ(::setsockopt(reader.test_native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient), 0);
  ASSERT_EQ(outcome(reader.reset_power_peaks()), "protocol error: expected 1-byte ACK/NAK");
  TcpResult<std::vector<uint8_t>> rest = reader.read_response_blob();
  ASSERT_TRUE(rest.ok()) << outcome(rest);
  EXPECT_EQ(rest.value().size(), max_reply_bytes);  // the second half, capped again
}

TEST(TcpClientTest, ConnectFailuresAndAClosedBridge) {
  const ostrane_test::ClosedPort refused;
  struct Case {
    std::string address;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"", "I/O error: invalid socket address"},
      {"127.0.0.1", "I/O error: invalid socket address"},
      {"127.0.0.1:http", "I/O error: invalid port value"},
      {"127.0.0.1:" + std::to_string(refused.port()), "I/O error: Connection refused"},
      {"no-such-host.invalid:5570", "I/O error: failed to lookup address information: "},
  };
  for (const Case& c : cases) {
    auto client = Esp32CanTcpClient::connect(c.address);
    ASSERT_FALSE(client.ok()) << c.address;
    EXPECT_EQ(client.error().kind(), Esp32CanClientError::Kind::io) << c.address;
    EXPECT_EQ(client.error().text().rfind(c.want_prefix, 0), 0u) << c.address << ": " << client.error().text();
  }

  // The socket is close-on-exec, and writes to a bridge that has gone are
  // errors: without MSG_NOSIGNAL the second write would kill this process
  // with SIGPIPE.
  FakeBridge closing({{{}, FakeBridge::After::close}});
  Esp32CanTcpClient client = connect_to(closing);
  EXPECT_NE(::fcntl(client.test_native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(outcome(client.reset_power_peaks()), "protocol error: empty TCP response");
  std::this_thread::sleep_for(50ms);
  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i) outcomes.push_back(outcome(client.set_time_ms(1)));
  EXPECT_EQ(outcomes.back().rfind("I/O error: ", 0), 0u) << outcomes.back();
}

TEST(TcpClientTest, WaitsEndWithinTheCallersLimitsOrWhenInterrupted) {
  TcpTimeouts short_limits;
  short_limits.connect = 200ms;
  short_limits.record_query_read = 200ms;

  FullListener full;
  auto start = Clock::now();
  auto unanswered = Esp32CanTcpClient::connect(full.address(), short_limits);
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().text().rfind("I/O error: Connection timed out", 0), 0u) << unanswered.error().text();
  EXPECT_LT(Clock::now() - start, scaled(3s));  // the kernel alone would retry for minutes

  FakeBridge silent(FakeBridge::Script{});
  auto client = Esp32CanTcpClient::connect(silent.address(), short_limits);
  ASSERT_TRUE(client.ok()) << outcome(client);
  start = Clock::now();
  EXPECT_EQ(outcome(client->full_state()), "timeout waiting for TCP response");
  EXPECT_LT(Clock::now() - start, std::min<Clock::duration>(scaled(3s), 4500ms));  // not the default 5 s
  EXPECT_GE(read_timeout(client.value()), after_connect_timeout);  // restored

  // The preflight would wait 135 s; another thread ends it.
  std::thread interrupter([&client] {
    std::this_thread::sleep_for(100ms);
    client->interrupt();
  });
  start = Clock::now();
  EXPECT_NE(outcome(client->preflight_https_ota_url("https://fw.example/a.bin")), "ok");
  EXPECT_LT(Clock::now() - start, scaled(3s));
  interrupter.join();
}

// Another thread's cancel ends a connect in its handshake at once, and a
// cancelled token ends every later connect before it starts. (A name
// lookup that never answers is cut short in esp32_command_binary_test.)
TEST(TcpClientTest, ACancelledConnectEndsAtOnce) {
  TcpTimeouts patient_connect;
  patient_connect.connect = 120s;
  FullListener full;
  ConnectCancel cancel;
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  const auto start = Clock::now();
  auto cancelled = Esp32CanTcpClient::connect(full.address(), patient_connect, &cancel);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "I/O error: Operation canceled (os error 125)");
  EXPECT_LT(Clock::now() - start, scaled(3s));

  FakeBridge bridge(FakeBridge::Script{});
  auto later = Esp32CanTcpClient::connect(bridge.address(), patient_connect, &cancel);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text(), "I/O error: Operation canceled (os error 125)");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bridge.connection_count(), 0u);
}

}  // namespace
}  // namespace esp32can_client
